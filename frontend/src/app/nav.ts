// The pages of the side bar, in their three groups. A page's label is
// `app.nav.<id>`; its heading `app.tab.<id>.title` and `app.tab.<id>.sub`.

export const NAV_GROUPS = [
  { key: 'app.nav.workspace', pages: ['overview', 'chat', 'models', 'discover'] },
  { key: 'app.nav.tools', pages: ['batch', 'preheat', 'cache', 'monitoring', 'usage', 'perf'] },
  { key: 'app.nav.system', pages: ['apikeys', 'remote', 'settings', 'logs', 'about'] },
] as const;

export type PageId = (typeof NAV_GROUPS)[number]['pages'][number];

export const PAGE_IDS: readonly PageId[] = NAV_GROUPS.flatMap((group) => group.pages);

export const FIRST_PAGE: PageId = 'overview';

export const navLabelKey = (id: PageId) => `app.nav.${id}`;
export const titleKey = (id: PageId) => `app.tab.${id}.title`;
export const subtitleKey = (id: PageId) => `app.tab.${id}.sub`;

// Inside the desktop window on macOS the window buttons are drawn over the
// page: the side bar's top and the header become drag regions.
export function isMacWindow(bridgePresent: boolean, userAgent: string): boolean {
  return bridgePresent && userAgent.includes('Mac');
}
