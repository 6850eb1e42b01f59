// How long a test waits for a condition. Tests wait on what the page shows or
// sends, never on elapsed time, so these limits only end a test that hangs:
// they fit a busy two-core machine, where one jsdom render of a page takes
// seconds.
export const WAIT = { timeout: 15_000 };

// The limit of one test or hook (vitest's own is 5 s).
export const TEST_TIMEOUT_MS = 60_000;
