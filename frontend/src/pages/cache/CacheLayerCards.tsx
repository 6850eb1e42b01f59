// One card per cache layer, as the cache page shows them; the monitoring
// page shows the same figures in a compact form.

import { FolderOpen } from 'lucide-react';

import { useI18n } from '../../i18n';
import { Button } from '../../ui/components';
import '../tools.css';
import { BUSINESS_FOLDER_ID, type CacheLayerStats, cacheBytesText, integrityText, layerId, layerNotes } from './layers';

export function cacheLayersOf(stats: unknown): CacheLayerStats[] {
  return Array.isArray(stats) ? stats.filter((s): s is CacheLayerStats => typeof s === 'object' && s !== null) : [];
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="figure">
      <span className="figure-label">{label}</span>
      <span className="figure-value">{value}</span>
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
              <Figure label={t('app.cache.files')} value={count(layer.hits)} />
              <Figure label={t('app.cache.suspect')} value={count(layer.misses)} />
              <Figure label={t('app.cache.integrity')} value={integrityText(layer.hit_rate)} />
              <Figure label={t('app.cache.bytes')} value={cacheBytesText(layer.total_bytes ?? 0)} />
              {id === 'l3' && !compact && (
                <>
                  <Figure label={t('app.cache.bizFiles')} value={count(layer.business_disk_entries)} />
                  <Figure label={t('app.cache.bizBytes')} value={cacheBytesText(layer.business_disk_bytes ?? 0)} />
                  <Figure label={t('app.cache.bizHits')} value={count(layer.business_cache_hits)} />
                  <Figure label={t('app.cache.bizMisses')} value={count(layer.business_cache_misses)} />
                </>
              )}
            </div>
            {!compact &&
              layerNotes(layer).map((note) => (
                <p key={note} className="note">
                  {t(note)}
                </p>
              ))}
            {layer.path && (
              <div className="layer-path">
                <code title={layer.path}>{layer.path}</code>
                <Button variant="ghost" onClick={() => onReveal(id)}>
                  <FolderOpen size={14} /> {t('app.cache.reveal')}
                </Button>
              </div>
            )}
            {id === 'l3' && !compact && layer.business_disk_path && (
              <div className="layer-path">
                <code title={layer.business_disk_path}>{layer.business_disk_path}</code>
                <Button variant="ghost" onClick={() => onReveal(BUSINESS_FOLDER_ID)}>
                  <FolderOpen size={14} /> {t('app.cache.reveal')}
                </Button>
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}
