// The name a model id is shown under: the local model's own name when one
// matches, else the id itself.

import type { Model } from '../../api/records';

export type NamedModel = Pick<Model, 'id' | 'name' | 'hf_repo'>;

// The local model a model id refers to: one whose id or repository equals it;
// with `variants` also one whose id followed by "#" begins the given id (a
// file of a multi-file repository), as the chat and model pages match.
export function findLocalModel<M extends NamedModel>(id: string, models: readonly M[], variants = false): M | null {
  const exact = models.find((m) => m.id === id || (m.hf_repo !== undefined && m.hf_repo === id));
  if (exact) return exact;
  if (!variants) return null;
  return models.find((m) => m.id !== '' && id.startsWith(`${m.id}#`)) ?? null;
}

export function displayName(id: string, models: readonly NamedModel[], variants = false): string {
  return findLocalModel(id, models, variants)?.name || id;
}

export function sortByDisplayName<T>(items: readonly T[], name: (item: T) => string): T[] {
  return [...items].sort((a, b) => name(a).localeCompare(name(b)));
}

// The loaded ids as the model page lists them, each with its local model when
// there is one, sorted by display name.
export function loadedModelRows<M extends NamedModel>(loadedIds: readonly string[], models: readonly M[]): Array<{ id: string; name: string; model: M | null }> {
  const rows = loadedIds.map((id) => {
    const model = findLocalModel(id, models, true);
    return { id, name: model?.name || id, model };
  });
  return sortByDisplayName(rows, (r) => r.name);
}

// The "加载模型" menu: local chat models not loaded yet (embedding models are
// served by /v1/embeddings, not loaded), sorted by display name.
export function loadableModels<M extends NamedModel & Partial<Pick<Model, 'architecture'>>>(models: readonly M[], loadedIds: readonly string[]): M[] {
  const loaded = new Set(loadedIds);
  return sortByDisplayName(
    models.filter((m) => !loaded.has(m.id) && m.architecture !== 'embedding'),
    (m) => m.name || m.id,
  );
}
