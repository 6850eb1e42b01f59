// A scripted core for tests of the shell: each command answers from a table
// (a function of the arguments; a thrown value becomes the command's error),
// and every call is recorded in order.

import { createClient } from '../api/client';

export type Script = Record<string, (args: Record<string, unknown>) => unknown>;

export function scriptedClient(script: Script) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const client = createClient(async (cmd, args) => {
    calls.push([cmd, args]);
    const answer = script[cmd];
    if (!answer) throw `Command ${cmd} not scripted`;
    return answer(args);
  });
  return { client, calls, sent: (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a) };
}
