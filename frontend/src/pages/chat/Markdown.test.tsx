// @vitest-environment jsdom
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn((_cmd: string, _args?: unknown) => Promise.resolve(null));
vi.mock('../../bridge', () => ({ invoke: (cmd: string, args?: unknown) => invoke(cmd, args) }));

const { Markdown } = await import('./Markdown');

afterEach(() => {
  cleanup();
  invoke.mockClear();
});

describe('Markdown replies', () => {
  it('keeps raw HTML as text: no element, no handler', () => {
    const { container } = render(<Markdown text={'a <img src=x onerror="alert(1)"> b <script>alert(2)</script> <form><input></form>'} />);
    expect(container.querySelector('img, script, form, input')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it.each([
    ['javascript:alert(1)'],
    ['JavaScript:alert(1)'],
    ['data:text/html,<b>x</b>'],
    ['file:///etc/passwd'],
    ['vbscript:msgbox(1)'],
    ['relative/path'],
  ])('shows a link to %s as plain text', (target) => {
    const { container } = render(<Markdown text={`[label](${target})`} />);
    expect(container.querySelector('a')).toBeNull();
    expect(container.textContent).toBe('label');
  });

  it('opens a kept link through the shell, not in the page', () => {
    const { container } = render(<Markdown text={'see [docs](https://example.com/a) or <mailto:x@example.com>'} />);
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a', 'mailto:x@example.com']);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    fireEvent(links[0], click);
    expect(click.defaultPrevented).toBe(true);
    expect(invoke).toHaveBeenCalledWith('plugin:shell|open', { path: 'https://example.com/a' });
  });

  it('renders the table, task-list and strike-through extensions', () => {
    const { container } = render(<Markdown text={'| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~old~~'} />);
    expect(container.querySelectorAll('td')).toHaveLength(2);
    expect(container.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(container.querySelector('del')?.textContent).toBe('old');
  });

  it('a reply drawn while streaming shows what the finished reply shows', () => {
    const reply = '# Plan\n\nSee [docs](https://example.com).\n\n```py\nx = 1\n\ny = 2\n```\n\n- one\n\n- two\n  more\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted <b>raw</b>\n\nDone.\n';
    const markup = (streaming: boolean) => {
      const { container, unmount } = render(<Markdown text={reply} streaming={streaming} />);
      const html = container.innerHTML.replace(/>\s+</g, '><');
      unmount();
      return html;
    };
    const whole = markup(false);
    expect(whole).toContain('<li><p>two');
    expect(markup(true)).toBe(whole);
  });
});
