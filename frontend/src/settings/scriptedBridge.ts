// A scripted core behind the bridge for component tests: each command answers
// from `scriptedCore.answers` (a thrown value becomes the command's error; a
// promise may hold the answer back), every call is recorded in order, and
// events reach the handlers the page registered. Use it with
//   vi.mock('../bridge', () => import('../settings/scriptedBridge').then((m) => m.bridgeModule));

export const scriptedCore = {
  answers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
  calls: [] as [string, Record<string, unknown>][],
  handlers: new Map<string, (payload: unknown) => void>(),
  reset(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
    this.answers = answers;
    this.calls = [];
    this.handlers.clear();
  },
  sent(cmd: string) {
    return this.calls.filter(([name]) => name === cmd);
  },
};

export const bridgeModule = {
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    scriptedCore.calls.push([cmd, args]);
    const answer = scriptedCore.answers[cmd];
    if (!answer) throw `no answer for ${cmd}`;
    return answer(args);
  },
  listen: async (event: string, handler: (payload: unknown) => void) => {
    scriptedCore.handlers.set(event, handler);
    return () => scriptedCore.handlers.delete(event);
  },
  Channel: class {},
};
