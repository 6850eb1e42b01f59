// Test support for the workspace pages: a scripted core behind the command
// bridge (commands without a script fail as the dispatcher does for a command
// it does not have) and a shell whose flows record their calls.

import type { ReactElement } from 'react';
import { render } from '@testing-library/react';
import { vi } from 'vitest';

import type { DownloadTask, Model } from '../../api/records';
import { type WorkspaceShell, WorkspaceShellContext } from './workspaceShell';

type Script = (args: Record<string, unknown>) => unknown;

export interface CoreCall {
  cmd: string;
  args: Record<string, unknown>;
}

let scripts: Record<string, Script> = {};
export const coreCalls: CoreCall[] = [];

export function scriptCore(next: Record<string, Script>): void {
  scripts = next;
  coreCalls.length = 0;
}

export function callsOf(cmd: string): Array<Record<string, unknown>> {
  return coreCalls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

// Stands in for the bridge's `invoke`.
export async function invokeScripted(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  coreCalls.push({ cmd, args });
  const script = scripts[cmd];
  if (!script) throw new Error(`command not available: ${cmd}`);
  return script(args);
}

export function fakeShell(state: { localModels?: Model[]; downloadTasks?: DownloadTask[]; loadedModelIds?: string[]; chatModel?: string | null } = {}): WorkspaceShell {
  return {
    localModels: state.localModels ?? [],
    downloadTasks: state.downloadTasks ?? [],
    loadedModelIds: state.loadedModelIds ?? [],
    chatModel: state.chatModel ?? null,
    recommendations: null,
    modelsLibraryRoot: '/models',
    scanning: false,
    setChatModel: vi.fn(),
    rescan: vi.fn(async () => undefined),
    refreshLoadedModels: vi.fn(async () => undefined),
    loadModel: vi.fn(async () => undefined),
    requestDownload: vi.fn(async () => undefined),
    pauseDownload: vi.fn(async () => undefined),
    resumeDownload: vi.fn(async () => undefined),
    forceCancelDownload: vi.fn(async () => undefined),
    deleteModel: vi.fn(async () => undefined),
    unloadModel: vi.fn(async () => undefined),
    openPage: vi.fn(),
  };
}

export function renderWithShell(page: ReactElement, shell: WorkspaceShell) {
  return render(<WorkspaceShellContext.Provider value={shell}>{page}</WorkspaceShellContext.Provider>);
}
