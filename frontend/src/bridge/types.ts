// What the page needs of a way to reach the core: calls and events.

export type Args = Record<string, unknown>;
export type Unlisten = () => void;

export interface Transport {
  readonly kind: 'window' | 'dev';
  // Resolves with the command's value, or rejects with its error value (an
  // application error object, or a text).
  invoke(cmd: string, args: Args): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

// Failures of the transport itself (not of a command) reject with texts.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message || 'Error';
  return String(reason);
}
