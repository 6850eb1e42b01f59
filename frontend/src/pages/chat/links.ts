// Link targets in rendered replies: only absolute http and https addresses and
// mailto addresses become links (opened in the system browser); anything else
// is shown as plain text.

const REFUSED_PREFIXES = ['javascript:', 'vbscript:', 'data:', 'file:'];
const KEPT_PROTOCOLS = ['http:', 'https:', 'mailto:'];

export function safeLinkTarget(raw: string | null | undefined): string | null {
  if (typeof raw !== 'string') return null;
  const target = raw.trim();
  const lower = target.toLowerCase();
  if (REFUSED_PREFIXES.some((p) => lower.startsWith(p))) return null;
  let url: URL;
  try {
    url = new URL(target);
  } catch {
    return null;
  }
  return KEPT_PROTOCOLS.includes(url.protocol) ? target : null;
}
