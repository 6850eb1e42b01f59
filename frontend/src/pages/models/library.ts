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
  | { kind: 'loaded' }
  | { kind: 'load' };

export function libraryMainAction<T extends DownloadTask>(model: Model, tasks: readonly T[], chatModel: string | null): LibraryAction<T> {
  const task = findTaskForLocalModel(tasks, model);
  if (task && isResumable(task)) return { kind: 'resume', task };
  if (!model.file_valid) return { kind: 'redownload', repo: localModelRepo(model), fileName: localModelFileName(model) };
  if (chatModel !== null && chatModel === model.id) return { kind: 'loaded' };
  return { kind: 'load' };
}
