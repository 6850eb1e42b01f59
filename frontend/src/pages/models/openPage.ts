// Moves to another page of the side bar, as a click on its entry does.

import type { PageId } from '../../app/nav';

export function openPage(page: PageId): void {
  document.querySelector<HTMLButtonElement>(`.nav-item[data-page="${page}"]`)?.click();
}
