// The chat page: the runtime banner, the user's system message, thinking mode
// and parameters, the conversation (kept in the shell's state, which saves
// it) and the composer with its attachments. A send streams its reply over
// the command's own channel into the assistant message created for it, drawn
// once per frame.

import { Eraser, Paperclip, Send, SlidersHorizontal, X } from 'lucide-react';
import { type KeyboardEvent, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { client } from '../../api/client';
import { useShell } from '../../app/ShellContext';
import { useI18n } from '../../i18n';
import { STORAGE_KEYS, readStorage, writeStorage } from '../../settings/document';
import { Button } from '../../ui/components';
import { confirm } from '../../ui/confirm';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import { displayName } from '../models/displayName';
import { ACCEPT_ATTRIBUTE, addAttachments, budgetNotice } from './attachments';
import { createFrameBatch } from './frameBatch';
import { encodeFile } from './imageRedraw';
import { type ChatAttachment, type ChatMessage, type Notice, pageMessages } from './message';
import { type MessageActions, MessageView } from './MessageView';
import { type ChatParams, readChatParams } from './params';
import { ParamsPanel } from './ParamsPanel';
import {
  type ThinkingMode,
  buildStreamRequest,
  canSend,
  deepThinkingAllowed,
  overAttachmentBudget,
  storedThinkingMode,
  userMessageContent,
} from './request';
import { type RuntimeBanner, type RuntimeInfo, runtimeBanner } from './runtime';
import { type ChatStreamEvent, type StreamTurn, applyStreamEvents, beginTurn, finishStreamCall, messagesBefore } from './stream';
import './chat.css';

export const CHAT_RUNTIME_POLL_MS = 8000;
const MODES: ThinkingMode[] = ['quick', 'standard', 'deep'];

export function ChatPage() {
  const { t, locale } = useI18n();
  const shell = useShell();
  const { selectedChatModel, systemMessage, chatInput, localModels, set } = shell;
  const chatMessages = useMemo(() => pageMessages(shell.chatMessages), [shell.chatMessages]);
  const [banner, setBanner] = useState<RuntimeBanner | null>(null);
  const [mode, setMode] = useState<ThinkingMode>(() => storedThinkingMode(readStorage(STORAGE_KEYS.chatThinkingMode)));
  const [deepAllowed, setDeepAllowed] = useState(true);
  const [params, setParams] = useState<ChatParams>(() => readChatParams(readStorage(STORAGE_KEYS.chatParams)));
  const [showParams, setShowParams] = useState(false);
  const [pending, setPending] = useState<ChatAttachment[]>([]);
  const [adding, setAdding] = useState(false);
  const [generating, setGenerating] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const listEnd = useRef<HTMLDivElement>(null);

  // The conversation as last written, so stream events arriving between two
  // renders build on each other.
  const messagesRef = useRef(chatMessages);
  messagesRef.current = chatMessages;
  const turnRef = useRef<StreamTurn | null>(null);
  const commit = useCallback(
    (messages: ChatMessage[]) => {
      messagesRef.current = messages;
      set({ chatMessages: messages as unknown as typeof shell.chatMessages });
    },
    [set],
  );

  const notify = useCallback(
    (notice: Notice) => {
      const title = t(notice.title.key, notice.title.params);
      const message = notice.message ?? (notice.messageRef ? t(notice.messageRef.key, notice.messageRef.params) : undefined);
      toast[notice.kind](title, message);
    },
    [t],
  );

  // The system message is kept in the browser between sessions.
  useEffect(() => {
    const stored = readStorage(STORAGE_KEYS.chatSystemPrompt);
    if (stored && !systemMessage) set({ systemMessage: stored });
    // Only once, when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const changeSystemMessage = (text: string) => {
    set({ systemMessage: text });
    writeStorage(STORAGE_KEYS.chatSystemPrompt, text);
  };

  const chooseMode = (next: ThinkingMode) => {
    setMode(next);
    writeStorage(STORAGE_KEYS.chatThinkingMode, next);
  };

  const changeParams = (next: ChatParams) => {
    setParams(next);
    writeStorage(STORAGE_KEYS.chatParams, JSON.stringify(next));
  };

  const readRuntime = useCallback(async () => {
    const r = await client.getInferenceRuntimeInfo();
    setBanner(r.success ? runtimeBanner((r.data ?? {}) as RuntimeInfo) : null);
  }, []);
  usePolling(readRuntime, CHAT_RUNTIME_POLL_MS);

  // The chat model's profile decides whether deep thinking may be chosen.
  useEffect(() => {
    if (!selectedChatModel) return;
    let current = true;
    void client.getMlxModelProfile({ modelId: selectedChatModel }).then((r) => {
      if (!current) return;
      const allowed = deepThinkingAllowed(r);
      setDeepAllowed(allowed);
      if (!allowed && storedThinkingMode(readStorage(STORAGE_KEYS.chatThinkingMode)) === 'deep') chooseMode('standard');
    });
    return () => {
      current = false;
    };
  }, [selectedChatModel]);

  useEffect(() => {
    listEnd.current?.scrollIntoView({ block: 'end' });
  }, [chatMessages]);

  // Sends the conversation, which ends with the user's message, and streams
  // the reply into a new assistant message.
  const stream = async (conversation: ChatMessage[]) => {
    if (!selectedChatModel) return;
    const assistantId = crypto.randomUUID();
    const begun = beginTurn(conversation, assistantId, Date.now());
    turnRef.current = begun.turn;
    commit(begun.messages);
    setGenerating(true);
    const request = buildStreamRequest({
      conversation,
      modelId: selectedChatModel,
      chosenMode: mode,
      deepAllowed,
      systemPrompt: systemMessage,
      maxTokens: params.maxTokens,
      uiLang: locale,
      traceId: crypto.randomUUID(),
    });
    // Events are drawn once per frame, all that arrived since the last one.
    const events = createFrameBatch<ChatStreamEvent>((batch) => {
      const next = applyStreamEvents({ messages: messagesRef.current, turn: turnRef.current }, batch, t);
      turnRef.current = next.turn;
      if (next.messages !== messagesRef.current) commit(next.messages);
      next.notices.forEach(notify);
    });
    let outcome: Parameters<typeof finishStreamCall>[1];
    try {
      const answer = await client.chatCompletionStream<ChatStreamEvent>(request, events.push);
      outcome = { kind: 'returned', success: answer.success, error: answer.error };
    } catch {
      outcome = { kind: 'threw' };
    }
    events.flush();
    const finished = finishStreamCall({ messages: messagesRef.current, turn: turnRef.current }, outcome, t);
    turnRef.current = null;
    if (finished.messages !== messagesRef.current) commit(finished.messages);
    finished.notices.forEach(notify);
    setGenerating(false);
  };

  const send = () => {
    if (!canSend({ chatModel: selectedChatModel, generating, input: chatInput, attachmentCount: pending.length }) || adding) return;
    const content = userMessageContent(chatInput, pending.length);
    if (content === null) return;
    if (overAttachmentBudget(pending)) {
      notify(budgetNotice());
      return;
    }
    const user: ChatMessage = { id: crypto.randomUUID(), role: 'user', content, timestamp: Date.now() };
    if (pending.length > 0) user.attachments = pending;
    set({ chatInput: '' });
    setPending([]);
    void stream([...messagesRef.current, user]);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  const addFiles = async (files: File[]) => {
    setAdding(true);
    try {
      const result = await addAttachments(pending, files, encodeFile, () => crypto.randomUUID());
      setPending(result.attachments);
      result.notices.forEach(notify);
    } finally {
      setAdding(false);
    }
  };

  // The regenerate action always sends with the current choices.
  const streamRef = useRef(stream);
  streamRef.current = stream;

  const actions: MessageActions = useMemo(
    () => ({
      copy(message) {
        navigator.clipboard.writeText(message.content).then(
          () => toast.success(t('chat.toast.copied')),
          () => toast.error(t('chat.toast.copyFailed')),
        );
      },
      edit(message) {
        set({ chatInput: message.content });
        commit(messagesBefore(messagesRef.current, message.id));
      },
      remove(message) {
        commit(messagesRef.current.filter((m) => m.id !== message.id));
      },
      regenerate(message) {
        const before = messagesBefore(messagesRef.current, message.id);
        if (before.length === 0) return;
        void streamRef.current(before);
      },
    }),
    [commit, set, t],
  );
  const clearConversation = () => {
    void confirm({ title: t('chat.clear.title'), message: t('chat.clear.message'), danger: true, action: () => commit([]) });
  };

  const lastAssistant = [...chatMessages].reverse().find((m) => m.role === 'assistant');
  const sendEnabled = canSend({ chatModel: selectedChatModel, generating, input: chatInput, attachmentCount: pending.length }) && !adding;

  return (
    <div className="chat-page" data-testid="chat-page">
      {banner && (
        <div className={`chat-banner chat-banner-${banner.kind}`} data-testid="chat-runtime">
          {t(banner.text.key, banner.text.params)}
          {banner.detail && <span className="chat-banner-detail"> · {t(banner.detail.key, banner.detail.params)}</span>}
        </div>
      )}
      <div className="chat-toolbar">
        <span className="chat-model" data-testid="chat-model">
          {selectedChatModel ? displayName(selectedChatModel, localModels, true) : t('chat.noModel')}
        </span>
        <div className="chat-modes" role="radiogroup" aria-label={t('chat.mode.label')}>
          {MODES.map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              className={`chat-mode${mode === m ? ' active' : ''}`}
              disabled={m === 'deep' && !deepAllowed}
              title={m === 'deep' && !deepAllowed ? t('chat.mode.deepDisabled') : undefined}
              onClick={() => chooseMode(m)}
            >
              {t(`chat.mode.${m}`)}
            </button>
          ))}
        </div>
        <Button variant="ghost" onClick={() => setShowParams((v) => !v)} aria-expanded={showParams}>
          <SlidersHorizontal width={15} height={15} />
          {t('chat.params.title')}
        </Button>
        <Button variant="ghost" onClick={clearConversation} disabled={chatMessages.length === 0} data-testid="chat-clear">
          <Eraser width={15} height={15} />
          {t('chat.clear.button')}
        </Button>
      </div>
      {showParams && <ParamsPanel params={params} onChange={changeParams} />}
      <textarea
        className="chat-system"
        rows={2}
        placeholder={t('chat.systemPlaceholder')}
        value={systemMessage}
        onChange={(e) => changeSystemMessage(e.target.value)}
        data-testid="chat-system"
      />
      <div className="chat-list" data-testid="chat-list">
        {chatMessages.length === 0 && <p className="chat-empty">{t(selectedChatModel ? 'chat.empty' : 'chat.loadFirst')}</p>}
        {chatMessages.map((message) => (
          <MessageView
            key={message.id}
            message={message}
            pending={generating && turnRef.current?.assistantId === message.id}
            canRegenerate={message.id === lastAssistant?.id}
            busy={generating}
            actions={actions}
          />
        ))}
        <div ref={listEnd} />
      </div>
      <div className="chat-composer">
        {pending.length > 0 && (
          <div className="chat-pending-files" data-testid="chat-pending-files">
            {pending.map((a) => (
              <span key={a.id} className="chat-chip">
                {a.name ?? a.mimeType}
                <button
                  type="button"
                  aria-label={t('chat.attach.remove')}
                  onClick={() => setPending((list) => list.filter((x) => x.id !== a.id))}
                >
                  <X width={12} height={12} />
                </button>
              </span>
            ))}
          </div>
        )}
        <div className="chat-input-row">
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            accept={ACCEPT_ATTRIBUTE}
            data-testid="chat-file-input"
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = '';
              if (files.length > 0) void addFiles(files);
            }}
          />
          <button
            type="button"
            className="icon-btn"
            title={t('chat.attach.button')}
            aria-label={t('chat.attach.button')}
            disabled={!selectedChatModel || adding}
            onClick={() => fileInput.current?.click()}
          >
            <Paperclip width={17} height={17} />
          </button>
          <textarea
            className="chat-input"
            rows={3}
            value={chatInput}
            disabled={!selectedChatModel}
            placeholder={t(selectedChatModel ? 'chat.inputPlaceholder' : 'chat.loadFirst')}
            onChange={(e) => set({ chatInput: e.target.value })}
            onKeyDown={onKeyDown}
            data-testid="chat-input"
          />
          <Button variant="primary" onClick={send} disabled={!sendEnabled} data-testid="chat-send">
            <Send width={15} height={15} />
            {t('chat.send')}
          </Button>
        </div>
      </div>
    </div>
  );
}
