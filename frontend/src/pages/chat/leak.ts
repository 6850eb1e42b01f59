// Reasoning that a model lets slip into its reply ("Thinking Process:",
// prompt echoes, channel markers) is cut away before the reply is kept, and
// the same patterns clean the user's own system message.

export const LEAK_PATTERNS: readonly RegExp[] = [
  /thinking process\s*:/i,
  /analyze the request\s*:/i,
  /draft(?:ing)? the response\s*:/i,
  /final output generation\s*:/i,
  /reply (?:only )?in simplified chinese/i,
  /fast\/direct conclusion/i,
  /^user input\s*:/i,
  /^context\s*:/i,
  /^constraints\s*:/i,
  /^determine content\s*:/i,
  /^drafting content\b/i,
  /<\|channel>thought/i,
];

export function matchesLeak(text: string): boolean {
  return LEAK_PATTERNS.some((p) => p.test(text));
}

// A leaking reply that contains a heading keeps the heading and what follows;
// otherwise only the leaking lines go. A reply that would become empty is kept
// as it came.
export function cleanLeakedReasoning(text: string): string {
  if (!matchesLeak(text)) return text;
  const lines = text.split('\n');
  const heading = lines.findIndex((line) => line.startsWith('#'));
  const kept = heading >= 0 ? lines.slice(heading) : lines.filter((line) => !matchesLeak(line));
  const cleaned = kept.join('\n');
  return cleaned.trim() === '' ? text : cleaned;
}

// The user's system message, trimmed; when it carries leak patterns, the
// matching lines are dropped and the rest trimmed, without blank lines.
export function cleanSystemPrompt(text: string): string {
  const trimmed = text.trim();
  if (!matchesLeak(trimmed)) return trimmed;
  return trimmed
    .split('\n')
    .filter((line) => !matchesLeak(line))
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .join('\n');
}
