// The local library on the model page: the search box and each card's main
// button.

import { findTaskForLocalModel, isResumable, localModelFileName, localModelRepo } from '../../api/predicates';
import type { DownloadTask, Model } from '../../api/records';

// Case-insensitive match of the query in the name, description, author or a tag.
export function filterLocalModels<M extends Pick<Model, 'name' | 'description' | 'author' | 'tags'>>(models: readonly M[], query: string): M[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return [...models];
  return models.filter((m) => [m.name, m.description, m.author, ...m.tags].some((field) => field.toLowerCase().includes(needle)));
}

export type LibraryAction<T> =
  | { kind: 'resume'; task: T }
  | { kind: 'redownload'; repo: string; fileName: string | undefined }
  | { kind: 'embedding' }
  | { kind: 'loaded' }
  | { kind: 'load' };

// An embedding model (the core's architecture "embedding") is served by the
// local API's /v1/embeddings; it is never loaded as a chat model.
export function isEmbeddingModel(model: Pick<Model, 'architecture'>): boolean {
  return model.architecture === 'embedding';
}

export function libraryMainAction<T extends DownloadTask>(model: Model, tasks: readonly T[], chatModel: string | null): LibraryAction<T> {
  const task = findTaskForLocalModel(tasks, model);
  if (task && isResumable(task)) return { kind: 'resume', task };
  if (!model.file_valid) return { kind: 'redownload', repo: localModelRepo(model), fileName: localModelFileName(model) };
  if (isEmbeddingModel(model)) return { kind: 'embedding' };
  if (chatModel !== null && chatModel === model.id) return { kind: 'loaded' };
  return { kind: 'load' };
}

// The start of the core's reason for a copy whose download manifest is not
// sealed; it sends the user to a download task.
const UNFINISHED_DOWNLOAD = '该模型仍在下载中或上次下载未完成';

// Why a copy cannot be loaded, as the card shows it: an unfinished download
// without a task left (a cancelled one) says what the user can do now, since
// there is no task to wait for; other reasons are the core's own.
export function invalidCopyText(model: Model, tasks: readonly DownloadTask[]): { key: string } | string {
  const reason = model.file_validation_error ?? '';
  if (reason.startsWith(UNFINISHED_DOWNLOAD) && !findTaskForLocalModel(tasks, model)) return { key: 'app.models.lib.unfinishedNoTask' };
  return reason || { key: 'app.models.lib.invalid' };
}
