// A rough memory estimate for running a Hub repository at Q4, read from the
// size figures in its name, and whether this machine is likely to fit it.

const SIZE_TOKENS: ReadonlyArray<[string[], number]> = [
  [['120b', '118b'], 78_000],
  [['110b'], 72_000],
  [['96b', '90b', '80b', '72b', '70b'], 48_000],
  [['65b', '60b'], 38_000],
  [['48b', '47b'], 32_000],
  [['35b', '34b', '33b', '32b', '31b', '30b'], 22_000],
  [['27b', '26b'], 18_000],
  [['22b', '20b', '18b'], 14_000],
  [['14b', '13b', '12b'], 9_500],
  [['10b', '9b'], 7_000],
  [['8b', '7b'], 5_500],
  [['4b', '3.5b', '3b'], 3_200],
  [['2b', '1.8b', '1.5b'], 2_200],
  [['1b', '0.5b'], 1_000],
];
const UNKNOWN_SIZE_MB = 10_000;
// Share of the available memory a model may take.
const FIT_SHARE = 0.82;

function hasWholeToken(name: string, token: string): boolean {
  const escaped = token.replace('.', '\\.');
  return new RegExp(`(?<![a-z0-9])${escaped}(?![a-z0-9])`).test(name);
}

export function estimateRepoMemoryMb(repoId: string): number {
  const name = repoId.toLowerCase().replace(/_/g, '-');
  if (name.includes('35b') && (name.includes('a3b') || name.includes('a4b'))) return 16_000;
  if (name.includes('moe') && ['27b', '30b', '32b'].some((s) => name.includes(s))) return 18_000;
  for (const [tokens, mb] of SIZE_TOKENS) {
    if (tokens.some((token) => hasWholeToken(name, token))) return mb;
  }
  return UNKNOWN_SIZE_MB;
}

// Unknown or non-positive available memory never warns.
export function fitsMemory(estimateMb: number, availableMb: number | null | undefined): boolean {
  if (typeof availableMb !== 'number' || !Number.isFinite(availableMb) || availableMb <= 0) return true;
  return availableMb * FIT_SHARE >= estimateMb;
}

export function gbText(mb: number): string {
  return (mb / 1024).toFixed(1);
}

// One decimal of GiB, rounded up (a need) or down (what may be used), so a
// need above what may be used never reads as the same figure.
function gbUp(mb: number): string {
  return (Math.ceil((mb / 1024) * 10 - 1e-9) / 10).toFixed(1);
}
function gbDown(mb: number): string {
  return (Math.floor((mb / 1024) * 10 + 1e-9) / 10).toFixed(1);
}

// The warning shown beside a result that may not fit, or null. It names the
// rule its figures are judged by: a model may use FIT_SHARE of the memory
// available now.
export function memoryWarning(
  repoId: string,
  availableMb: number | null | undefined,
): { key: string; params: { need: string; usable: string; share: string; avail: string } } | null {
  const need = estimateRepoMemoryMb(repoId);
  if (fitsMemory(need, availableMb)) return null;
  const avail = availableMb as number;
  return {
    key: 'hf.memWarn',
    params: { need: gbUp(need), usable: gbDown(avail * FIT_SHARE), share: `${Math.round(FIT_SHARE * 100)}`, avail: gbText(avail) },
  };
}
