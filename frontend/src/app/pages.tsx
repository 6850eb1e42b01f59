// The page components by page id. A page without one shows only its title
// and subtitle.

import type { ComponentType } from 'react';

import { DiscoverPage } from '../pages/discover/DiscoverPage';
import { ModelsPage } from '../pages/models/ModelsPage';
import type { PageId } from './nav';

export const pageComponents: Partial<Record<PageId, ComponentType>> = {
  models: ModelsPage,
  discover: DiscoverPage,
};
