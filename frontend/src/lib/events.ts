// Listening to one event for the life of a piece of work: the listener is in place before the work
// starts and removed on every path.
import { bridge, type BridgeEvent, type Unlisten } from "../bridge";

export async function withListener<E, R>(
  event: string,
  handler: (event: BridgeEvent<E>) => void,
  work: () => Promise<R>,
): Promise<R> {
  const unlisten: Unlisten = await bridge().listen<E>(event, handler);
  try {
    return await work();
  } finally {
    unlisten();
  }
}

let counter = 0;
/** A fresh run id for an import. */
export function newRunId(prefix: string): string {
  counter += 1;
  const random = Math.floor(Math.random() * 0xffffffff).toString(16).padStart(8, "0");
  return `${prefix}-${Date.now().toString(36)}-${counter}-${random}`;
}
