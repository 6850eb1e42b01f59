// Publisher details on the about page. These are neutral placeholders: the
// name is generic and the address uses the reserved ".example" domain. No
// telephone number is shown: there is no real one to give.

export const PUBLISHER = {
  name: 'Norvix Publisher (placeholder)',
  website: 'https://publisher.example',
} as const;

/** Version shown when the window shell cannot report one. */
export const FALLBACK_VERSION = '1.0.6';

/** "v" followed by the shell's application version, else the fallback. */
export function versionText(shellVersion: unknown): string {
  const version = typeof shellVersion === 'string' ? shellVersion.trim() : '';
  return `v${version !== '' ? version : FALLBACK_VERSION}`;
}
