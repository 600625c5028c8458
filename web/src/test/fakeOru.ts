import type { BridgeEvent, PageApi } from "../bridge";

export interface Call {
  cmd: string;
  args?: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// Answers a command: a value (or a promise of one) to resolve with, or `pending` to leave the call
// open for the test to settle through `calls`.
export type Responder = (cmd: string, args?: Record<string, unknown>) => unknown;
export const pending = Symbol("pending");

export class FakeOru implements PageApi {
  calls: Call[] = [];
  emitted: { event: string; payload: unknown; target?: string }[] = [];
  handlers = new Map<string, Set<(e: BridgeEvent) => void>>();

  constructor(
    readonly label: string,
    public responder: Responder = () => pending,
  ) {}

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.calls.push({ cmd, args, resolve, reject });
      const answer = this.responder(cmd, args);
      if (answer === pending) return;
      if (answer instanceof Error) reject(answer.message);
      else Promise.resolve(answer).then(resolve, reject);
    });
  }

  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set!.delete(handler));
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
    return Promise.resolve();
  }

  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload, target });
    return Promise.resolve();
  }

  // Native side sending an event to this page.
  fire(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }

  listening(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  named(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function installFakeOru(label: string, responder?: Responder): FakeOru {
  const fake = new FakeOru(label, responder);
  window.oru = fake;
  return fake;
}
