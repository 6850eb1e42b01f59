// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { BatchPage } from '../pages/batch/BatchPage';
import { CachePage } from '../pages/cache/CachePage';
import { MonitoringPage } from '../pages/monitoring/MonitoringPage';
import { PerfPage } from '../pages/perf/PerfPage';
import { PreheatPage } from '../pages/preheat/PreheatPage';
import { UsagePage } from '../pages/usage/UsagePage';
import { SettingsPage } from '../settings/SettingsPage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  settings: SettingsPage,
  batch: BatchPage,
  preheat: PreheatPage,
  cache: CachePage,
  monitoring: MonitoringPage,
  usage: UsagePage,
  perf: PerfPage,
};
