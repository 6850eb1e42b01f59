// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { AboutPage } from '../pages/about/AboutPage';
import { ApiKeysPage } from '../pages/apikeys/ApiKeysPage';
import { BatchPage } from '../pages/batch/BatchPage';
import { CachePage } from '../pages/cache/CachePage';
import { ChatPage } from '../pages/chat/ChatPage';
import { DiscoverPage } from '../pages/discover/DiscoverPage';
import { LogsPage } from '../pages/logs/LogsPage';
import { ModelsPage } from '../pages/models/ModelsPage';
import { MonitoringPage } from '../pages/monitoring/MonitoringPage';
import { OverviewPage } from '../pages/overview/OverviewPage';
import { PerfPage } from '../pages/perf/PerfPage';
import { PreheatPage } from '../pages/preheat/PreheatPage';
import { RemotePage } from '../pages/remote/RemotePage';
import { SettingsPage } from '../settings/SettingsPage';
import { UsagePage } from '../pages/usage/UsagePage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  overview: OverviewPage,
  chat: ChatPage,
  models: ModelsPage,
  discover: DiscoverPage,
  batch: BatchPage,
  preheat: PreheatPage,
  cache: CachePage,
  monitoring: MonitoringPage,
  usage: UsagePage,
  perf: PerfPage,
  apikeys: ApiKeysPage,
  remote: RemotePage,
  settings: SettingsPage,
  logs: LogsPage,
  about: AboutPage,
};
