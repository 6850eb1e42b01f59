import { describe, expect, it } from 'vitest';

import { FIRST_QUERY, downloadRequest, firstSearchFallsBack, repositoryPageUrl, searchArgs, shortCount, tagPreview } from './search';

describe('searching the Hub', () => {
  it('opens with the first quick query', () => {
    expect(FIRST_QUERY).toBe('Qwen3.6-35B-A3B');
  });

  it.each([
    { name: 'a trimmed query with defaults', query: '  qwen  ', filters: {}, args: { query: 'qwen', limit: 20, language: null, tags: null } },
    { name: 'a language and tags', query: 'glm', filters: { language: 'zh' as const, tags: ['mlx'] }, args: { query: 'glm', limit: 20, language: 'zh', tags: ['mlx'] } },
    { name: 'empty tags as none', query: 'glm', filters: { tags: [] }, args: { query: 'glm', limit: 20, language: null, tags: null } },
    { name: 'an empty query', query: ' \t', filters: {}, args: null },
  ])('$name', ({ query, filters, args }) => {
    expect(searchArgs(query, filters)).toEqual(args);
  });

  it.each([
    { name: 'a failed search', answer: { success: false, error: 'offline' }, fallsBack: true },
    { name: 'no results', answer: { success: true, data: [] }, fallsBack: true },
    { name: 'an answer that is no list', answer: { success: true, data: null }, fallsBack: true },
    { name: 'results', answer: { success: true, data: [{ id: 'a/b' }] }, fallsBack: false },
  ])('$name falls back to trending: $fallsBack', ({ answer, fallsBack }) => {
    expect(firstSearchFallsBack(answer)).toBe(fallsBack);
  });
});

describe('result texts', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1_000, '1.0K'],
    [15_340, '15.3K'],
    [1_000_000, '1.0M'],
    [2_560_000, '2.6M'],
    [null, '0'],
  ])('count %j → %s', (n, text) => {
    expect(shortCount(n)).toBe(text);
  });

  it.each([
    { tags: ['a', 'b'], shown: ['a', 'b'], more: 0 },
    { tags: ['a', 'b', 'c', 'd', 'e', 'f', 'g'], shown: ['a', 'b', 'c', 'd', 'e'], more: 2 },
    { tags: null, shown: [], more: 0 },
  ])('tags $tags', ({ tags, shown, more }) => {
    expect(tagPreview(tags)).toEqual({ shown, more });
  });

  it.each([
    ['openai/gpt-oss-20b', 'mxfp4'],
    ['org/tiny-0.5b-mlx', 'q4_k_m'],
  ])('%s downloads as %s', (repo, quantization) => {
    expect(downloadRequest(repo)).toEqual({ modelId: repo, modelName: repo, repo: repo, quantization });
  });

  it('links the repository page on the mirror', () => {
    expect(repositoryPageUrl('https://hf-mirror.com/', 'org/tiny-0.5b-mlx')).toBe('https://hf-mirror.com/org/tiny-0.5b-mlx');
  });
});
