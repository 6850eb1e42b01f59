// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { BatchPage } from '../pages/batch/BatchPage';
import { CachePage } from '../pages/cache/CachePage';
import { MonitoringPage } from '../pages/monitoring/MonitoringPage';
import { PerfPage } from '../pages/perf/PerfPage';
import { PreheatPage } from '../pages/preheat/PreheatPage';
import { UsagePage } from '../pages/usage/UsagePage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  batch: BatchPage,
  preheat: PreheatPage,
  cache: CachePage,
  monitoring: MonitoringPage,
  usage: UsagePage,
  perf: PerfPage,
};
