import { describe, expect, it } from 'vitest';

import { estimateRepoMemoryMb, fitsMemory, memoryWarning } from './memory';

describe('memory estimate of a repository', () => {
  it.each([
    ['org/tiny-0.5b-mlx', 1_000],
    ['Qwen/Qwen2.5-0.5B-Instruct', 1_000],
    ['meta-llama/Llama-3.1-70B-Instruct', 48_000],
    ['org/Mixtral-MoE-30B', 18_000],
    ['org/moe_32b_instruct', 18_000],
    ['Qwen/Qwen3.6-35B-A3B', 16_000],
    ['google/gemma-4-35b-a4b', 16_000],
    ['Qwen/Qwen3-30B-A3B', 22_000],
    ['meta-llama/Llama-4-Scout-17B-16E', 10_000],
    ['org/model-17b', 10_000],
    ['org/llama-7b', 5_500],
    ['mistralai/Mistral-7B-v0.3', 5_500],
    ['org/model_7b_chat', 5_500],
    ['org/tool-7bit', 10_000],
    ['openai/gpt-oss-20b', 14_000],
    ['openai/gpt-oss-120b', 78_000],
    // A dot is no letter or digit, so the 8b of 1.8b is a whole token and wins.
    ['Qwen/Qwen1.5-1.8B', 5_500],
    ['Qwen/Qwen2-1.5B', 2_200],
    ['stepfun/step-3.5b-flash', 3_200],
    ['Qwen/Qwen2.5-Coder-32B', 22_000],
    ['zai-org/GLM-4.7-Flash', 10_000],
    ['org/model-14b-7b-draft', 9_500],
  ])('%s → %d MB', (repo, mb) => {
    expect(estimateRepoMemoryMb(repo)).toBe(mb);
  });
});

describe('memory fit', () => {
  it.each([
    { available: null, estimate: 48_000, fits: true },
    { available: 0, estimate: 48_000, fits: true },
    { available: -5, estimate: 48_000, fits: true },
    { available: 10_000, estimate: 8_200, fits: true },
    { available: 10_000, estimate: 8_201, fits: false },
  ])('$estimate MB with $available MB available fits: $fits', ({ available, estimate, fits }) => {
    expect(fitsMemory(estimate, available)).toBe(fits);
  });

  it('warns with the need, the share a model may use and the available memory in GB', () => {
    expect(memoryWarning('meta-llama/Llama-3.1-70B-Instruct', 16_384)).toEqual({
      key: 'hf.memWarn',
      params: { need: '46.9', usable: '13.1', share: '82', avail: '16.0' },
    });
    // 10000 MB needed, 12186 MB available: 82 % of it is 9992.5 MB. Both are
    // about 9.8 GiB; the need reads above what may be used.
    expect(memoryWarning('zai-org/GLM-4.7-Flash', 12_186)).toEqual({
      key: 'hf.memWarn',
      params: { need: '9.8', usable: '9.7', share: '82', avail: '11.9' },
    });
    expect(memoryWarning('org/tiny-0.5b-mlx', 16_384)).toBeNull();
    expect(memoryWarning('meta-llama/Llama-3.1-70B-Instruct', null)).toBeNull();
  });
});
