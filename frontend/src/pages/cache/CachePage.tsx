// The cache page: the three clear buttons (the shell's clear flows) and a
// card per cache layer from the shell's statistics.

import { Trash2 } from 'lucide-react';

import { useShell } from '../../app/ShellContext';
import { useI18n } from '../../i18n';
import { Button, Card } from '../../ui/components';
import { CacheLayerCards, cacheLayersOf } from './CacheLayerCards';
import '../tools.css';

export type ClearTarget = 'l1' | 'l2' | 'l3';

const CLEAR_BUTTONS: { target: ClearTarget; key: string }[] = [
  { target: 'l1', key: 'app.cache.clearL1' },
  { target: 'l2', key: 'app.cache.clearL2' },
  { target: 'l3', key: 'app.cache.clearL3' },
];

export function CacheView(props: {
  stats: unknown;
  clearing: boolean;
  onClear: (target: ClearTarget) => void;
  onReveal: (folder: string) => void;
}) {
  const { t } = useI18n();
  const layers = cacheLayersOf(props.stats);
  return (
    <div className="tool-page cache-page">
      <Card>
        <p className="cache-intro">{t('app.cache.intro')}</p>
        <div className="toolbar">
          {CLEAR_BUTTONS.map(({ target, key }) => (
            <Button
              key={target}
              variant={target === 'l3' ? 'primary' : 'secondary'}
              disabled={props.clearing}
              onClick={() => props.onClear(target)}
              data-testid={`cache-clear-${target}`}
            >
              <Trash2 size={14} /> {t(key)}
            </Button>
          ))}
        </div>
        <p className="note">{t('app.cache.clearHint')}</p>
      </Card>
      <CacheLayerCards layers={layers} onReveal={props.onReveal} />
      <p className="note">{t('app.cache.footnote')}</p>
    </div>
  );
}

export function CachePage() {
  const shell = useShell();
  return (
    <CacheView
      stats={shell.cacheStats?.stats}
      clearing={shell.clearingCache}
      onClear={(target) => void shell.clearCache(target)}
      onReveal={(folder) => void shell.revealCacheFolder(folder)}
    />
  );
}
