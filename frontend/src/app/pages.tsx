// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { ChatPage } from '../pages/chat/ChatPage';
import { OverviewPage } from '../pages/overview/OverviewPage';
import { SettingsPage } from '../settings/SettingsPage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  overview: OverviewPage,
  chat: ChatPage,
  settings: SettingsPage,
};
