// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { AboutPage } from '../pages/about/AboutPage';
import { ApiKeysPage } from '../pages/apikeys/ApiKeysPage';
import { LogsPage } from '../pages/logs/LogsPage';
import { RemotePage } from '../pages/remote/RemotePage';
import { SettingsPage } from '../settings/SettingsPage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  apikeys: ApiKeysPage,
  remote: RemotePage,
  settings: SettingsPage,
  logs: LogsPage,
  about: AboutPage,
};
