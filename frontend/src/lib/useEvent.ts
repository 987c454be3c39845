// Listening to one program event for a component's life (or while `active`).
import { useEffect, useRef } from "preact/hooks";
import { bridge } from "../bridge";

export function useEvent<T>(event: string, handler: (payload: T) => void, active = true) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    let off: (() => void) | null = null;
    let gone = false;
    bridge()
      .listen<T>(event, (e) => latest.current(e.payload))
      .then((u) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [event, active]);
}

/** Calls `tick` every `ms` while `active`, starting at once; a call still running is not overlapped. */
export function usePoll(tick: () => Promise<unknown>, ms: number, active: boolean) {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      try {
        await latest.current();
      } catch {
        // Each tick shows its own failure.
      }
      if (!stopped) timer = setTimeout(run, ms);
    };
    run();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [active, ms]);
}
