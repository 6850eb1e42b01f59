// The side bar with the brand and the three page groups, the chosen page's
// heading, and the page itself.

import { type MouseEvent, useState } from 'react';
import {
  Activity,
  BarChart3,
  Boxes,
  Database,
  Flame,
  Gauge,
  Globe,
  Info,
  KeyRound,
  LayoutDashboard,
  Layers,
  type LucideIcon,
  MessageSquare,
  Moon,
  ScrollText,
  Search,
  Settings,
  Sun,
  SunMoon,
} from 'lucide-react';

import { client } from '../api/client';
import { hasBridge, invoke } from '../bridge';
import { type Locale, useI18n } from '../i18n';
import { type ThemeChoice, useTheme } from '../theme/theme';
import { LoadErrorDialog } from './LoadErrorDialog';
import { FIRST_PAGE, NAV_GROUPS, type PageId, isMacWindow, navLabelKey, subtitleKey, titleKey } from './nav';
import { pageComponents } from './pages';
import { storeCoreLocale } from './startup';
import { toast } from '../ui/toast';

const ICONS: Record<PageId, LucideIcon> = {
  overview: LayoutDashboard,
  chat: MessageSquare,
  models: Boxes,
  discover: Search,
  batch: Layers,
  preheat: Flame,
  cache: Database,
  monitoring: Activity,
  usage: BarChart3,
  perf: Gauge,
  apikeys: KeyRound,
  remote: Globe,
  settings: Settings,
  logs: ScrollText,
  about: Info,
};

const NEXT_THEME: Record<ThemeChoice, ThemeChoice> = { dark: 'light', light: 'system', system: 'dark' };
const THEME_ICONS: Record<ThemeChoice, LucideIcon> = { dark: Moon, light: Sun, system: SunMoon };

export function Shell() {
  const { t, locale, setLocale } = useI18n();
  const { theme, setTheme } = useTheme();
  const [page, setPage] = useState<PageId>(FIRST_PAGE);
  const mac = isMacWindow(hasBridge(), navigator.userAgent);
  // The language applies at once; the core's document keeps it for the next window.
  const switchLocale = (next: Locale) => {
    setLocale(next);
    void storeCoreLocale(client, next).then((held) => {
      if (!held) toast.warning(t('app.language.notStored'));
    });
  };
  // A press on the bare region (not on a control inside it) moves the window.
  const drag = mac
    ? {
        'data-drag-region': '',
        onMouseDown: (event: MouseEvent) => {
          if (event.button === 0 && event.target === event.currentTarget) {
            invoke('plugin:window|start_dragging').catch(() => undefined);
          }
        },
      }
    : {};
  const Page = pageComponents[page];
  const ThemeIcon = THEME_ICONS[theme];

  return (
    <div className={`app${mac ? ' mac' : ''}`}>
      <aside className="sidebar">
        <div className="sidebar-top" {...drag}>
          <img src="/vesmar-icon.svg" alt="" width={30} height={30} />
          <div>
            <div className="brand-name">Norvix</div>
            <div className="brand-sub">{t('app.brand.subtitle')}</div>
          </div>
        </div>
        <nav className="nav">
          {NAV_GROUPS.map((group) => (
            <div key={group.key}>
              <div className="nav-group">{t(group.key)}</div>
              {group.pages.map((id) => {
                const Icon = ICONS[id];
                return (
                  <button
                    key={id}
                    type="button"
                    className="nav-item"
                    data-page={id}
                    aria-current={page === id ? 'page' : undefined}
                    onClick={() => setPage(id)}
                  >
                    <Icon width={17} height={17} />
                    {t(navLabelKey(id))}
                  </button>
                );
              })}
            </div>
          ))}
        </nav>
        <div className="sidebar-foot">
          <button
            type="button"
            className="icon-btn"
            data-testid="theme-toggle"
            title={t('app.theme.toggle')}
            aria-label={t('app.theme.toggle')}
            onClick={() => setTheme(NEXT_THEME[theme])}
          >
            <ThemeIcon width={17} height={17} />
          </button>
          <span className="spacer" />
          <button
            type="button"
            className="btn btn-ghost"
            data-testid="language-toggle"
            onClick={() => switchLocale(locale === 'en' ? 'zh-CN' : 'en')}
          >
            {t('app.language.toggle')}
          </button>
        </div>
      </aside>
      <main className="main">
        <header className="page-head" {...drag}>
          <h1 className="page-title">{t(titleKey(page))}</h1>
          <p className="page-sub">{t(subtitleKey(page))}</p>
        </header>
        <div className="page">{Page ? <Page /> : null}</div>
      </main>
      <LoadErrorDialog />
    </div>
  );
}
