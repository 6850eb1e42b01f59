import { describe, expect, it } from 'vitest';
import { PUBLISHER, versionText } from './publisher';

describe('about page', () => {
  it.each([
    ['1.2.0', 'v1.2.0'],
    [' 2.0.0-beta ', 'v2.0.0-beta'],
    ['', 'v1.0.6'],
    [undefined, 'v1.0.6'],
    [null, 'v1.0.6'],
    [{ version: '9' }, 'v1.0.6'],
  ])('shell version %j shows %s', (version, text) => {
    expect(versionText(version)).toBe(text);
  });

  it('publishes only placeholder contacts', () => {
    expect(new URL(PUBLISHER.website).hostname.endsWith('.example')).toBe(true);
    expect(Object.keys(PUBLISHER)).not.toContain('telephone');
  });
});
