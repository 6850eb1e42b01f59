// One card per cache layer, as the cache page shows them; the monitoring
// page shows the same figures in a compact form.

import type { ReactNode } from 'react';
import { FolderOpen } from 'lucide-react';

import { useI18n } from '../../i18n';
import { Button } from '../../ui/components';
import '../tools.css';
import { BUSINESS_FOLDER_ID, type CacheLayerStats, cacheBytesText, integrityText, layerId, layerNotes } from './layers';

export function cacheLayersOf(stats: unknown): CacheLayerStats[] {
  return Array.isArray(stats) ? stats.filter((s): s is CacheLayerStats => typeof s === 'object' && s !== null) : [];
}

// A figure with its label above it.
// `wide` takes two columns of the figure grid, for a value that holds several numbers.
export function Figure({ label, children, wide = false, testId }: { label: string; children: ReactNode; wide?: boolean; testId?: string }) {
  return (
    <div className={wide ? 'figure wide' : 'figure'} data-testid={testId}>
      <span className="figure-label">{label}</span>
      <span className="figure-value">{children}</span>
    </div>
  );
}

// A folder path and its reveal button.
function FolderRow({ path, onReveal, label }: { path: string; onReveal: () => void; label: string }) {
  return (
    <div className="layer-path">
      <code title={path}>{path}</code>
      <Button variant="ghost" onClick={onReveal}>
        <FolderOpen size={14} /> {label}
      </Button>
    </div>
  );
}

const count = (value: number | null | undefined) => String(typeof value === 'number' && Number.isFinite(value) ? value : 0);

// `onReveal` opens a layer's folder (the shell's flow) by its folder id.
export function CacheLayerCards({
  layers,
  onReveal,
  compact = false,
}: {
  layers: CacheLayerStats[];
  onReveal: (folder: string) => void;
  compact?: boolean;
}) {
  const { t } = useI18n();
  return (
    <div className={compact ? 'layer-grid compact' : 'layer-grid'}>
      {layers.map((layer) => {
        const id = layerId(layer);
        return (
          <section key={id} className="card layer-card" data-testid={`cache-layer-${id}`}>
            <header className="card-head">
              <h3 className="card-title">{layer.level || id.toUpperCase()}</h3>
            </header>
            <div className="figures">
              <Figure label={t('app.cache.files')}>{count(layer.hits)}</Figure>
              <Figure label={t('app.cache.suspect')}>{count(layer.misses)}</Figure>
              <Figure label={t('app.cache.integrity')}>{integrityText(layer)}</Figure>
              <Figure label={t('app.cache.bytes')}>{cacheBytesText(layer.total_bytes ?? 0)}</Figure>
              {id === 'l3' && !compact && (
                <>
                  <Figure label={t('app.cache.bizFiles')}>{count(layer.business_disk_entries)}</Figure>
                  <Figure label={t('app.cache.bizBytes')}>{cacheBytesText(layer.business_disk_bytes ?? 0)}</Figure>
                  <Figure label={t('app.cache.bizHits')}>{count(layer.business_cache_hits)}</Figure>
                  <Figure label={t('app.cache.bizMisses')}>{count(layer.business_cache_misses)}</Figure>
                </>
              )}
            </div>
            {!compact &&
              layerNotes(layer).map((note) => (
                <p key={note} className="note">
                  {t(note)}
                </p>
              ))}
            {layer.path && <FolderRow path={layer.path} onReveal={() => onReveal(id)} label={t('app.cache.reveal')} />}
            {id === 'l3' && !compact && layer.business_disk_path && (
              <FolderRow path={layer.business_disk_path} onReveal={() => onReveal(BUSINESS_FOLDER_ID)} label={t('app.cache.reveal')} />
            )}
          </section>
        );
      })}
    </div>
  );
}
