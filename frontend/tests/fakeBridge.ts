// A fake `window.vantorel` for the unit tests: commands answer from handlers the test sets (or
// from recorded answers under tests/payloads/), every call is recorded, and the test sends events.
import type { BridgeEvent, VantorelBridge } from "../src/bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge implements VantorelBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  listeners = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  /** Every listen and unlisten, in order, for checks of the listener's life. */
  log: string[] = [];

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    this.log.push(`invoke ${cmd}`);
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`命令 ${cmd} 尚未实现`);
    try {
      return Promise.resolve(handler(args)) as Promise<T>;
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    const h = handler as (e: BridgeEvent<unknown>) => void;
    set.add(h);
    this.log.push(`listen ${event}`);
    return Promise.resolve(() => {
      set.delete(h);
      this.log.push(`unlisten ${event}`);
    });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Sends an event to every listener of this page. */
  send(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }

  emit(): Promise<unknown> {
    return Promise.resolve(null);
  }

  emitTo(): Promise<unknown> {
    return Promise.resolve(null);
  }

  assetUrl(path: string): string {
    return "asset://localhost/" + encodeURIComponent(path);
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  Object.defineProperty(window, "vantorel", { value: fake, configurable: true, writable: true });
  return fake;
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
