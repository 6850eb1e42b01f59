// Hub search on the discover page: the quick queries, the search arguments,
// when the trending list stands in for the first search, and the small texts
// of a result.

import { isRecord } from '../../api/json';
import { normalizeMirror } from '../../settings/document';
import { type MemoryCheck, memoryCheck } from './memory';

export const QUICK_QUERIES: ReadonlyArray<{ query: string; label: string }> = [
  { query: 'Qwen3.6-35B-A3B', label: 'Qwen3.6 35B A3B' },
  { query: 'Qwen3.5-9B', label: 'Qwen3.5 9B' },
  { query: 'GLM-4.7-Flash', label: 'GLM-4.7 Flash' },
  { query: 'step-3.5-flash', label: 'Step-3.5 Flash' },
  { query: 'Qwen3-Embedding-4B', label: 'Qwen3-Embedding-4B' },
  { query: 'gpt-oss-20b', label: 'GPT-OSS-20B' },
  { query: 'gemma-4-26b-a4b', label: 'Gemma 4 26B A4B' },
  { query: 'gemma-4-31b', label: 'Gemma 4 31B' },
];

// Searched as soon as the page opens.
export const FIRST_QUERY = QUICK_QUERIES[0].query;

export const SEARCH_LIMIT = 20;

export type SearchLanguage = 'zh' | 'en' | 'multilingual' | null;

// The arguments of `search_hf_models`, or null for an empty query (which
// does nothing).
export function searchArgs(
  query: string,
  filters: { language?: SearchLanguage; tags?: string[] | null } = {},
): { query: string; limit: number; language: SearchLanguage; tags: string[] | null } | null {
  const trimmed = query.trim();
  if (trimmed === '') return null;
  const tags = filters.tags && filters.tags.length > 0 ? filters.tags : null;
  return { query: trimmed, limit: SEARCH_LIMIT, language: filters.language ?? null, tags };
}

// The first search of the page gives way to the trending list when it fails
// or finds nothing.
export function firstSearchFallsBack(answer: { success: boolean; data?: unknown }): boolean {
  return !answer.success || !Array.isArray(answer.data) || answer.data.length === 0;
}

// Download and like counts: one decimal with K from a thousand, M from a million.
export function shortCount(n: number | null | undefined): string {
  const value = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return String(value);
}

const SHOWN_TAGS = 5;

// The tags shown on a result card and how many more there are ("+n").
export function tagPreview(tags: readonly string[] | null | undefined): { shown: string[]; more: number } {
  const all = tags ?? [];
  return { shown: all.slice(0, SHOWN_TAGS), more: Math.max(0, all.length - SHOWN_TAGS) };
}

export function downloadQuantization(repoId: string): string {
  return repoId.toLowerCase().includes('gpt-oss') ? 'mxfp4' : 'q4_k_m';
}

// The shell's download request for a result: the repository serves as id,
// name and repository.
export function downloadRequest(repoId: string): { modelId: string; modelName: string; repo: string; quantization: string } {
  return { modelId: repoId, modelName: repoId, repo: repoId, quantization: downloadQuantization(repoId) };
}

// The repository's page on the chosen mirror's site.
export function repositoryPageUrl(mirrorBaseUrl: string, repoId: string): string {
  return `${mirrorBaseUrl.replace(/\/+$/, '')}/${repoId}`;
}

const MIRROR_SITES: Record<string, string> = {
  'huggingface.co': 'https://huggingface.co',
  'HF-Mirror': 'https://hf-mirror.com',
  ModelScope: 'https://modelscope.cn/models',
};

// The web site of a mirror named in the settings (the default mirror's for
// any other name).
export function mirrorSiteUrl(mirror: string | null): string {
  return MIRROR_SITES[normalizeMirror(mirror)];
}

// A repository as a search, trending or detail answer gives it.
export interface HubRepo {
  id: string;
  author: string;
  description: string;
  tags: string[];
  downloads: number;
  likes: number;
  isPrivate: boolean;
  pipelineTag: string | null;
  lastModified: string;
  createdAt: string;
  memoryCheck: MemoryCheck | null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function hubRepo(raw: unknown): HubRepo | null {
  if (!isRecord(raw) || typeof raw.id !== 'string' || raw.id === '') return null;
  return {
    id: raw.id,
    author: text(raw.author),
    description: text(raw.description),
    tags: Array.isArray(raw.tags) ? raw.tags.filter((t): t is string => typeof t === 'string') : [],
    downloads: count(raw.downloads),
    likes: count(raw.likes),
    isPrivate: raw.private === true,
    pipelineTag: typeof raw.pipeline_tag === 'string' && raw.pipeline_tag !== '' ? raw.pipeline_tag : null,
    lastModified: text(raw.lastModified) || text(raw.last_modified),
    createdAt: text(raw.created_at) || text(raw.createdAt),
    memoryCheck: memoryCheck(raw.memory_check),
  };
}

export function hubRepos(raw: unknown): HubRepo[] {
  return Array.isArray(raw) ? raw.map(hubRepo).filter((r): r is HubRepo => r !== null) : [];
}

// The date part of an ISO time, or "—".
// The core answers "1970-01-01" for a date the Hub did not give: shown as unknown.
const NO_DATE = '1970-01-01';

export function dateText(iso: string): string {
  return /^\d{4}-\d{2}-\d{2}/.test(iso) && !iso.startsWith(NO_DATE) ? iso.slice(0, 10) : '—';
}
