// The cache page: the three clear buttons (the shell's clear flows) and a
// card per cache layer from the shell's statistics.

import { Trash2 } from 'lucide-react';

import { useShell } from '../../app/ShellContext';
import { useI18n } from '../../i18n';
import { Button, Card } from '../../ui/components';
import { CacheLayerCards, cacheLayersOf } from './CacheLayerCards';
import '../tools.css';

export type ClearTarget = 'l1' | 'l2' | 'l3';

// Each button with the line saying what it removes and what it keeps.
const CLEAR_BUTTONS: { target: ClearTarget; key: string; hint: string }[] = [
  { target: 'l1', key: 'app.cache.clearL1', hint: 'app.cache.clearHintL1' },
  { target: 'l2', key: 'app.cache.clearL2', hint: 'app.cache.clearHintL2' },
  { target: 'l3', key: 'app.cache.clearL3', hint: 'app.cache.clearHint' },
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
        <ul className="note cache-clear-hints" data-testid="cache-clear-hints">
          {CLEAR_BUTTONS.map(({ target, hint }) => (
            <li key={target}>
              <span className="cache-clear-layer">{target.toUpperCase()}</span> {t(hint)}
            </li>
          ))}
        </ul>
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
