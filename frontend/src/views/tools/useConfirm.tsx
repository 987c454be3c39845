// A confirmation asked before a destructive action: `ask` shows it, the element renders it.
import { useState } from "preact/hooks";
import { Confirm } from "../Library";

export function useConfirm() {
  const [pending, setPending] = useState<{ text: string; yes: () => void } | null>(null);
  const ask = (text: string, yes: () => void) => setPending({ text, yes });
  const element = pending ? (
    <Confirm
      text={pending.text}
      onYes={() => {
        setPending(null);
        pending.yes();
      }}
      onNo={() => setPending(null)}
    />
  ) : null;
  return { ask, element };
}
