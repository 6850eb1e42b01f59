// A growing reply split where nothing written later can change what came
// before: at a blank line outside a code fence whose next line starts a new
// top-level block (not indented, not a list item that could make the list
// above a loose one). While a reply streams, each settled block is drawn once
// and only the tail is parsed again as deltas arrive.

export interface ReplyBlocks {
  settled: string[];
  tail: string;
}

const FENCE = /^\s*(`{3,}|~{3,})/;
const LIST_ITEM = /^([-+*]|\d{1,9}[.)])(\s|$)/;
const BLANK = /^\s*$/;

function closesFence(line: string, open: string): boolean {
  const match = /^\s*(`{3,}|~{3,})\s*$/.exec(line);
  return match !== null && match[1][0] === open[0] && match[1].length >= open.length;
}

export function settledBlocks(text: string): ReplyBlocks {
  const lines = text.split('\n');
  const settled: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let afterBlank = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
      continue;
    }
    if (BLANK.test(line)) {
      afterBlank = true;
      continue;
    }
    // The last line may still grow into something else; only a line that a
    // newline has ended, or text after it, shows what the next block is.
    if (afterBlank && i < lines.length - 1 && !/^\s/.test(line) && !LIST_ITEM.test(line)) {
      const block = lines.slice(start, i).join('\n').replace(/\s+$/, '');
      if (block !== '') settled.push(block);
      start = i;
    }
    afterBlank = false;
    const open = FENCE.exec(line);
    if (open) fence = open[1];
  }
  return { settled, tail: lines.slice(start).join('\n') };
}
