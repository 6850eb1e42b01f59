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
  | { kind: 'loading' }
  | { kind: 'loaded' }
  | { kind: 'load' };

// An embedding model (the core's architecture "embedding") is served by the
// local API's /v1/embeddings; it is never loaded as a chat model.
export function isEmbeddingModel(model: Pick<Model, 'architecture'>): boolean {
  return model.architecture === 'embedding';
}

// The card's state comes from the engine's list of loaded ids alone (and the
// loads this window runs), so a loaded model never also offers a load.
export function libraryMainAction<T extends DownloadTask>(
  model: Model,
  tasks: readonly T[],
  loadedIds: readonly string[],
  loadingIds: readonly string[] = [],
): LibraryAction<T> {
  const task = findTaskForLocalModel(tasks, model);
  if (task && isResumable(task)) return { kind: 'resume', task };
  if (!model.file_valid) return { kind: 'redownload', repo: localModelRepo(model), fileName: localModelFileName(model) };
  if (isEmbeddingModel(model)) return { kind: 'embedding' };
  if (loadingIds.includes(model.id)) return { kind: 'loading' };
  if (loadedIds.includes(model.id)) return { kind: 'loaded' };
  return { kind: 'load' };
}

// A card's description. The core describes a GGUF file it found without a
// catalog row as "本机 GGUF：" and the file name; that form reads in the
// window's language. Any other description is shown as it came.
const LOCAL_GGUF_PREFIX = '本机 GGUF：';
export function libraryDescription(description: string): { key: string; params: Record<string, string> } | string {
  if (!description.startsWith(LOCAL_GGUF_PREFIX)) return description;
  return { key: 'app.models.lib.localGguf', params: { file: description.slice(LOCAL_GGUF_PREFIX.length) } };
}

// Why a copy cannot be loaded, as the card shows it, keyed on the core's code
// for the reason: an unfinished download says what the user can do now (wait
// for its task, retry the one that failed, or, without a task left, download
// again or delete), files that
// do not make a model say so. A reason without a known code is the core's text.
export function invalidCopyText(
  model: Model,
  tasks: readonly DownloadTask[],
): { key: string; params?: Record<string, string> } | string {
  switch (model.file_validation_code) {
    case 'download_unfinished': {
      const task = findTaskForLocalModel(tasks, model);
      if (task?.status === 'Failed') return { key: 'app.models.lib.downloadFailed', params: { reason: task.error || '—' } };
      return { key: task ? 'app.models.lib.unfinishedWithTask' : 'app.models.lib.unfinishedNoTask' };
    }
    case 'model_files_invalid':
      return { key: 'app.models.lib.filesInvalid' };
    default:
      return model.file_validation_error || { key: 'app.models.lib.invalid' };
  }
}
