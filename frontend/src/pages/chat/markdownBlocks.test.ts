import { describe, expect, it } from 'vitest';

import { settledBlocks } from './markdownBlocks';

describe('settled blocks of a growing reply', () => {
  it.each([
    { name: 'a paragraph after a blank line settles the one before', text: 'a\nb\n\nc\n', settled: ['a\nb'], tail: 'c\n' },
    { name: 'an unfinished last line settles nothing yet', text: 'a\n\n1', settled: [], tail: 'a\n\n1' },
    { name: 'blank lines inside a fence do not split it', text: '```\nx\n\ny\n```\n\nz\n', settled: ['```\nx\n\ny\n```'], tail: 'z\n' },
    { name: 'an open fence holds everything after it', text: '```js\nx\n\ny\n', settled: [], tail: '```js\nx\n\ny\n' },
    { name: 'a tilde fence closes only on tildes', text: '~~~\n```\n\nq\n~~~\n\nr\n', settled: ['~~~\n```\n\nq\n~~~'], tail: 'r\n' },
    { name: 'a shorter fence line does not close a longer fence', text: '````\n```\n\nq\n', settled: [], tail: '````\n```\n\nq\n' },
    { name: 'a list item after a blank line may make the list loose', text: '- a\n\n- b\n', settled: [], tail: '- a\n\n- b\n' },
    { name: 'an ordered item too', text: '1. a\n\n2) b\n', settled: [], tail: '1. a\n\n2) b\n' },
    { name: 'an indented line continues the item above', text: '- a\n\n  more\n', settled: [], tail: '- a\n\n  more\n' },
    { name: 'a heading, a table and a quote settle one by one', text: '# T\n\n| a |\n|---|\n| 1 |\n\n> q\n\nend\n', settled: ['# T', '| a |\n|---|\n| 1 |', '> q'], tail: 'end\n' },
  ])('$name', ({ text, settled, tail }) => {
    expect(settledBlocks(text)).toEqual({ settled, tail });
  });

  it('a settled block never changes as the reply grows', () => {
    const reply = '# Plan\n\nFirst *step*.\n\n```py\nx = 1\n\ny = 2\n```\n\n- one\n\n- two\n  more\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nDone.\n';
    let before: string[] = [];
    for (let end = 0; end <= reply.length; end++) {
      const { settled, tail } = settledBlocks(reply.slice(0, end));
      expect(settled.slice(0, before.length)).toEqual(before);
      expect([...settled, tail].join('\n\n').replace(/\s+/g, '')).toBe(reply.slice(0, end).replace(/\s+/g, ''));
      before = settled;
    }
    expect(before).toEqual(['# Plan', 'First *step*.', '```py\nx = 1\n\ny = 2\n```\n\n- one\n\n- two\n  more', '| a | b |\n|---|---|\n| 1 | 2 |']);
  });
});
