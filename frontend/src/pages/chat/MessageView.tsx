// One message of the conversation: its text (assistant replies as Markdown),
// the attachments of a user message, its time, the reply's statistics and
// the actions.

import { Copy, Pencil, RotateCcw, Trash2 } from 'lucide-react';
import { memo } from 'react';

import { useI18n } from '../../i18n';
import { Markdown } from './Markdown';
import type { ChatAttachment, ChatMessage, ChatStats } from './message';
import { durationText, finishReasonText, tokensPerSecondText } from './stats';

export interface MessageActions {
  copy(message: ChatMessage): void;
  edit(message: ChatMessage): void;
  remove(message: ChatMessage): void;
  regenerate(message: ChatMessage): void;
}

function timeText(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

function AttachmentView({ attachment }: { attachment: ChatAttachment }) {
  const src = `data:${attachment.mimeType};base64,${attachment.dataBase64}`;
  if (attachment.kind === 'image') return <img className="chat-attachment-image" src={src} alt={attachment.name ?? ''} />;
  if (attachment.kind === 'video') return <video className="chat-attachment-video" src={src} controls />;
  if (attachment.kind === 'audio') return <audio src={src} controls />;
  return <span className="chat-attachment-doc">{attachment.name ?? attachment.mimeType}</span>;
}

function StatsLine({ stats }: { stats: ChatStats }) {
  const { t } = useI18n();
  const tps = tokensPerSecondText(stats);
  const reason = finishReasonText(stats.finishReason);
  return (
    <div className="chat-stats" data-testid="chat-stats">
      <span>{tps ? t(tps.key, { tps: tps.tps }) : t('chat.stats.tps', { tps: '—' })}</span>
      <span>{t('chat.stats.output', { n: stats.completionTokensEst })}</span>
      <span>{t('chat.stats.duration', { d: durationText(stats.durationMs) })}</span>
      <span>{'text' in reason ? reason.text : t(reason.key)}</span>
      <span className="chat-stats-note">{t('chat.stats.note')}</span>
    </div>
  );
}

export const MessageView = memo(function MessageView({
  message,
  pending,
  canRegenerate,
  busy,
  actions,
}: {
  message: ChatMessage;
  pending: boolean;
  canRegenerate: boolean;
  busy: boolean;
  actions: MessageActions;
}) {
  const { t } = useI18n();
  const assistant = message.role === 'assistant';
  return (
    <div className={`chat-message chat-${message.role}`} data-testid={`chat-message-${message.role}`} data-id={message.id}>
      <div className="chat-bubble">
        {assistant ? (
          pending && message.content === '' ? (
            <span className="chat-pending">…</span>
          ) : (
            <Markdown text={message.content} streaming={pending} />
          )
        ) : (
          <>
            {message.attachments && message.attachments.length > 0 && (
              <div className="chat-attachments">
                {message.attachments.map((a) => (
                  <AttachmentView key={a.id} attachment={a} />
                ))}
              </div>
            )}
            <div className="chat-plain">{message.content}</div>
          </>
        )}
      </div>
      {assistant && message.stats && <StatsLine stats={message.stats} />}
      <div className="chat-message-foot">
        <span className="chat-time">{timeText(message.timestamp)}</span>
        <button type="button" className="icon-btn" title={t('chat.action.copy')} aria-label={t('chat.action.copy')} onClick={() => actions.copy(message)}>
          <Copy width={14} height={14} />
        </button>
        {message.role === 'user' && (
          <button type="button" className="icon-btn" title={t('chat.action.edit')} aria-label={t('chat.action.edit')} disabled={busy} onClick={() => actions.edit(message)}>
            <Pencil width={14} height={14} />
          </button>
        )}
        {assistant && canRegenerate && (
          <button
            type="button"
            className="icon-btn"
            title={t('chat.action.regenerate')}
            aria-label={t('chat.action.regenerate')}
            disabled={busy}
            onClick={() => actions.regenerate(message)}
          >
            <RotateCcw width={14} height={14} />
          </button>
        )}
        <button type="button" className="icon-btn" title={t('chat.action.delete')} aria-label={t('chat.action.delete')} onClick={() => actions.remove(message)}>
          <Trash2 width={14} height={14} />
        </button>
      </div>
    </div>
  );
});
