// Publisher details on the about page. These are neutral placeholders: the
// name is generic, the number is from the range reserved for fiction and the
// address uses the reserved ".example" domain.

export const PUBLISHER = {
  name: 'Norvix Publisher (placeholder)',
  telephone: '+1-555-0100',
  website: 'https://publisher.example',
} as const;

/** Version shown when the window shell cannot report one. */
export const FALLBACK_VERSION = '1.0.6';

/** "v" followed by the shell's application version, else the fallback. */
export function versionText(shellVersion: unknown): string {
  const version = typeof shellVersion === 'string' ? shellVersion.trim() : '';
  return `v${version !== '' ? version : FALLBACK_VERSION}`;
}

/** The telephone link: "tel:" with the number's spaces and dashes removed. */
export function telephoneHref(telephone: string): string {
  return `tel:${telephone.replace(/[\s-]/g, '')}`;
}
