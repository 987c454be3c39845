// The bridge that assets/event.js installs before any page script runs.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type Unlisten = () => void;

export interface VantorelBridge {
  /** Resolves with the command's result or rejects with its message string. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    vantorel: VantorelBridge;
  }
}

export function bridge(): VantorelBridge {
  return window.vantorel;
}

/** The message string of a rejection, unchanged; anything else shown as text. */
export function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
