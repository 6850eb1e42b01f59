// Test support for the workspace pages: the page rendered inside the real
// shell state, on the scripted core of ./scriptedCore.

import type { ReactElement } from 'react';
import { render } from '@testing-library/react';

import { ShellProvider } from '../../app/ShellContext';
import { closeToast, currentToasts, toastText } from '../../ui/toast';

export { callsOf, coreCalls, scriptCore } from './scriptedCore';

export function renderInShell(page: ReactElement) {
  return render(<ShellProvider modelsLibraryRoot="/models">{page}</ShellProvider>);
}

export function toastTitles(): string[] {
  return currentToasts().map((t) => toastText(t.title));
}

export function clearToasts(): void {
  for (const t of currentToasts()) closeToast(t.id);
}
