// A scripted core behind the command bridge for the workspace pages' tests:
// a command without a script fails as the dispatcher answers one it does not
// have. Imports nothing that reaches the bridge, so a test's mock of the
// bridge can load it.

type Script = (args: Record<string, unknown>) => unknown;

export interface CoreCall {
  cmd: string;
  args: Record<string, unknown>;
}

// What the shell reads at start and on its polls: an empty machine.
const SHELL_DEFAULTS: Record<string, Script> = {
  list_chat_sessions: () => [],
  get_chat_session: () => null,
  save_chat_session: () => null,
  get_local_models: () => [],
  get_download_tasks: () => [],
  get_loaded_model_ids: () => [],
  get_cache_stats: () => [],
  get_smart_model_recommendations: () => ({}),
};

let scripts: Record<string, Script> = {};
export const coreCalls: CoreCall[] = [];

export function scriptCore(next: Record<string, Script>): void {
  scripts = { ...SHELL_DEFAULTS, ...next };
  coreCalls.length = 0;
}

export function callsOf(cmd: string): Array<Record<string, unknown>> {
  return coreCalls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

// Stands in for the bridge's `invoke`.
export async function invokeScripted(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  coreCalls.push({ cmd, args });
  const script = scripts[cmd];
  if (!script) throw new Error(`command not available: ${cmd}`);
  return script(args);
}
