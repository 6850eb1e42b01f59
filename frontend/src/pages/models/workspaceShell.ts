// What the model and discover pages take from the application shell: its
// shared state and its model and download flows (the shell owns both, with
// their confirmations and notifications).

import { createContext, useContext } from 'react';

import type { DownloadTask, Model, SmartRecommendations } from '../../api/records';

export interface DownloadRequest {
  modelId: string;
  modelName?: string;
  hfRepo?: string;
  artifactFilename?: string;
  quantization?: string;
}

export interface WorkspaceShell {
  localModels: Model[];
  downloadTasks: DownloadTask[];
  loadedModelIds: string[];
  chatModel: string | null;
  recommendations: SmartRecommendations | null;
  modelsLibraryRoot: string | null;
  scanning: boolean;
  setChatModel(id: string | null): void;
  rescan(): Promise<void>;
  refreshLoadedModels(): Promise<void>;
  loadModel(id: string): Promise<void>;
  requestDownload(request: DownloadRequest): Promise<void>;
  pauseDownload(task: DownloadTask): Promise<void>;
  resumeDownload(task: DownloadTask): Promise<void>;
  forceCancelDownload(task: DownloadTask): Promise<void>;
  deleteModel(model: Model): Promise<void>;
  unloadModel(id: string): Promise<void>;
  openPage(page: 'discover' | 'apikeys'): void;
}

export const WorkspaceShellContext = createContext<WorkspaceShell | null>(null);

export function useWorkspaceShell(): WorkspaceShell {
  const shell = useContext(WorkspaceShellContext);
  if (!shell) throw new Error('workspace pages render inside the application shell');
  return shell;
}
