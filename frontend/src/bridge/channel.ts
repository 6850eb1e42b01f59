// A per-call channel: the core sends a command's streamed messages on it while
// the call is pending; they reach `onmessage` in the order the core numbered
// them (from 0), whatever order they arrive in.

let nextId = 1;

export class Channel<T = unknown> {
  readonly id = nextId++;
  onmessage: (message: T) => void;
  private next = 0;
  private readonly early = new Map<number, T>();
  private waiters: Array<{ count: number; done: () => void }> = [];

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
  }

  // The member a command's `channel` argument holds.
  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }

  // Messages handed to `onmessage` so far.
  get delivered(): number {
    return this.next;
  }

  // Takes message `index`; delivers it and any held ones that now follow in order.
  receive(index: number, message: T): void {
    if (!Number.isInteger(index) || index < this.next || this.early.has(index)) return;
    this.early.set(index, message);
    while (this.early.has(this.next)) {
      const m = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      this.onmessage(m);
    }
    this.waiters = this.waiters.filter((w) => {
      if (this.next < w.count) return true;
      w.done();
      return false;
    });
  }

  // Resolves once `count` messages have been delivered.
  whenDelivered(count: number): Promise<void> {
    if (this.next >= count) return Promise.resolve();
    return new Promise((done) => this.waiters.push({ count, done }));
  }
}

// The one Channel among a call's argument members, if any.
export function findChannel(args: Record<string, unknown>): Channel | undefined {
  return Object.values(args).find((v): v is Channel => v instanceof Channel);
}
