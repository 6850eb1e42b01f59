// An assistant reply as Markdown. Raw HTML in the reply stays text (no HTML
// plugin), and a link becomes a link only when the link filter keeps its
// target; kept links open in the system browser, never inside the page.
// While a reply streams, its settled blocks are drawn once each and only the
// growing tail is parsed again; the finished reply is drawn whole.

import { memo, type MouseEvent, type ReactNode, useMemo } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { invoke } from '../../bridge';
import { errorText } from '../../api/envelope';
import { t } from '../../i18n';
import { toast } from '../../ui/toast';
import { safeLinkTarget } from './links';
import { settledBlocks } from './markdownBlocks';

function openOutside(event: MouseEvent, target: string) {
  event.preventDefault();
  invoke('plugin:shell|open', { path: target }).catch((reason: unknown) => toast.error(t('chat.link.openFailed'), errorText(reason)));
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const target = safeLinkTarget(href);
  if (target === null) return <span className="chat-link-text">{children}</span>;
  return (
    <a href={target} rel="noreferrer noopener" onClick={(event) => openOutside(event, target)}>
      {children}
    </a>
  );
}

const COMPONENTS: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
};

const Block = memo(function Block({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} components={COMPONENTS}>
      {text}
    </ReactMarkdown>
  );
});

function StreamingBlocks({ text }: { text: string }) {
  const { settled, tail } = useMemo(() => settledBlocks(text), [text]);
  return (
    <>
      {settled.map((block, i) => (
        <Block key={i} text={block} />
      ))}
      <Block key="tail" text={tail} />
    </>
  );
}

export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  return <div className="chat-markdown">{streaming ? <StreamingBlocks text={text} /> : <Block text={text} />}</div>;
});
