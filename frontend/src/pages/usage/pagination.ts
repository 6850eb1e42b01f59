// Paging of the recent-turns table.

export const PAGE_SIZES = [10, 20, 50] as const;
export const DEFAULT_PAGE_SIZE = 20;

export interface PageView {
  /** 1-based page, kept within range when the list shrinks. */
  page: number;
  pageCount: number;
  /** Slice bounds into the list: [from, to). */
  from: number;
  to: number;
  hasPrevious: boolean;
  hasNext: boolean;
  /** Parameters of "第 {start}–{end} 条，共 {total} 条". */
  params: { start: number; end: number; total: number };
}

export function pageView(total: number, pageSize: number, page: number): PageView {
  const size = pageSize > 0 ? Math.trunc(pageSize) : DEFAULT_PAGE_SIZE;
  const count = Math.max(0, Math.trunc(total));
  const pageCount = Math.max(1, Math.ceil(count / size));
  const current = Math.min(pageCount, Math.max(1, Number.isFinite(page) ? Math.trunc(page) : 1));
  const from = (current - 1) * size;
  const to = Math.min(count, from + size);
  return {
    page: current,
    pageCount,
    from,
    to,
    hasPrevious: current > 1,
    hasNext: current < pageCount,
    params: { start: count === 0 ? 0 : from + 1, end: to, total: count },
  };
}
