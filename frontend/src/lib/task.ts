// One piece of work a view runs at a time: busy while it runs, its failure message afterwards.
import { useState } from "preact/hooks";
import { messageOf } from "../bridge";

export function useTask() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = <R,>(work: Promise<R>, done: (result: R) => void) => {
    setBusy(true);
    setError(null);
    work.then(
      (r) => {
        setBusy(false);
        done(r);
      },
      (e) => {
        setBusy(false);
        setError(messageOf(e));
      },
    );
  };
  return { busy, error, setError, run };
}
