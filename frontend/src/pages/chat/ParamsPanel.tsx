// The chat parameter panel. Only the output-token limit reaches the core; the
// other values are kept and shown.

import { type ChatParams, roundMaxTokens } from './params';
import { useI18n } from '../../i18n';

type NumberField = 'temperature' | 'topP' | 'frequencyPenalty' | 'presencePenalty';

const NUMBER_FIELDS: Array<{ field: NumberField; min: number; max: number; step: number }> = [
  { field: 'temperature', min: 0, max: 2, step: 0.05 },
  { field: 'topP', min: 0, max: 1, step: 0.05 },
  { field: 'frequencyPenalty', min: -2, max: 2, step: 0.1 },
  { field: 'presencePenalty', min: -2, max: 2, step: 0.1 },
];

export function ParamsPanel({ params, onChange }: { params: ChatParams; onChange: (next: ChatParams) => void }) {
  const { t } = useI18n();
  return (
    <div className="chat-params" data-testid="chat-params">
      <label className="chat-param">
        <span>
          {t('chat.params.maxTokens')} <b>{params.maxTokens}</b>
        </span>
        <input
          type="range"
          min={64}
          max={8192}
          step={64}
          value={params.maxTokens}
          onChange={(e) => onChange({ ...params, maxTokens: roundMaxTokens(Number(e.target.value)) })}
        />
      </label>
      {NUMBER_FIELDS.map(({ field, min, max, step }) => (
        <label key={field} className="chat-param">
          <span>
            {t(`chat.params.${field}`)} <b>{params[field]}</b>
          </span>
          <input
            type="range"
            min={min}
            max={max}
            step={step}
            value={params[field]}
            onChange={(e) => onChange({ ...params, [field]: Math.min(max, Math.max(min, Number(e.target.value))) })}
          />
        </label>
      ))}
      <label className="chat-param">
        <span>{t('chat.params.seed')}</span>
        <input type="text" value={params.seed} onChange={(e) => onChange({ ...params, seed: e.target.value })} />
      </label>
      <label className="chat-param">
        <span>{t('chat.params.stopSequence')}</span>
        <input type="text" value={params.stopSequence} onChange={(e) => onChange({ ...params, stopSequence: e.target.value })} />
      </label>
      <p className="chat-params-note">{t('chat.paramsNote')}</p>
    </div>
  );
}
