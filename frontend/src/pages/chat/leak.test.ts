import { describe, expect, it } from 'vitest';

import { cleanLeakedReasoning } from './leak';

describe('leak cleaning of replies', () => {
  it.each([
    { name: 'a clean reply is kept as it is', text: 'Paris is the capital.\n\nContext: tourism', cleaned: 'Paris is the capital.\n\nContext: tourism' },
    {
      name: 'a leak before a heading drops everything above the heading',
      text: 'Thinking Process:\n1. Analyze the request: capital\n# 答案\n巴黎。',
      cleaned: '# 答案\n巴黎。',
    },
    {
      name: 'a leak without a heading drops only the leaking lines',
      text: 'Thinking Process: short\n巴黎是首都。\nReply only in Simplified Chinese.\n就这样。',
      cleaned: '巴黎是首都。\n就这样。',
    },
    {
      name: 'anchored patterns match at the start of the text and of each line',
      text: 'User input: capital?\n巴黎。\nConstraints: be short\nDetermine content: fact',
      cleaned: '巴黎。',
    },
    { name: 'case does not matter', text: 'FAST/DIRECT CONCLUSION\n好的。', cleaned: '好的。' },
    { name: 'a channel marker is a leak', text: '<|channel>thought about it\n结论。', cleaned: '结论。' },
    { name: 'a reply that would become empty is kept', text: 'Thinking process: hmm', cleaned: 'Thinking process: hmm' },
    { name: 'drafting content needs a word boundary', text: 'Drafting contents matter.', cleaned: 'Drafting contents matter.' },
  ])('$name', ({ text, cleaned }) => {
    expect(cleanLeakedReasoning(text)).toBe(cleaned);
  });
});
