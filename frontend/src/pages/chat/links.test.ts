import { describe, expect, it } from 'vitest';

import { safeLinkTarget } from './links';

describe('link targets in replies', () => {
  it.each([
    ['https://example.org/a?b=1', 'https://example.org/a?b=1'],
    ['  http://127.0.0.1:8080/v1  ', 'http://127.0.0.1:8080/v1'],
    ['mailto:someone@example.org', 'mailto:someone@example.org'],
    ['HTTPS://EXAMPLE.ORG', 'HTTPS://EXAMPLE.ORG'],
    ['javascript:alert(1)', null],
    ['  JavaScript:alert(1)', null],
    ['java\tscript:alert(1)', null],
    ['vbscript:msgbox(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['file:///etc/passwd', null],
    ['ftp://example.org/x', null],
    ['/relative/path', null],
    ['#anchor', null],
    ['example.org', null],
    ['', null],
    [undefined, null],
  ])('%j → %j', (raw, kept) => {
    expect(safeLinkTarget(raw)).toBe(kept);
  });
});
