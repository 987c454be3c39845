// Records a new desktop-icon shortcut. While it records, the program's capture is on so the current
// shortcut does not toggle the icon; capture goes off on Esc, blur, success, failure and unmount.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { shortcutText } from "../lib/keys";
import { T } from "../texts";
import { ErrorMessage } from "./ErrorMessage";

export interface ShortcutStatus {
  enabled: boolean;
  shortcut: string;
  registered: boolean;
}

export function ShortcutRecorder(props: { status: ShortcutStatus; onStatus: (s: ShortcutStatus) => void }) {
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const capturing = useRef(false);

  const capture = (active: boolean) => {
    if (capturing.current === active) return;
    capturing.current = active;
    call("set_desktop_icon_shortcut_capture", { active }).catch((e) => setError(messageOf(e)));
  };
  const stop = () => {
    setRecording(false);
    capture(false);
  };
  useEffect(() => () => capture(false), []);

  const start = () => {
    setError(null);
    setRecording(true);
    capture(true);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (!recording) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.code === "Escape" && !event.ctrlKey && !event.altKey && !event.shiftKey) {
      stop();
      return;
    }
    const text = shortcutText(event);
    if (text === null) return;
    setRecording(false);
    call<ShortcutStatus>("set_desktop_icon_shortcut", { enabled: props.status.enabled, shortcut: text }).then(
      (status) => {
        capture(false);
        props.onStatus(status);
      },
      (e) => {
        capture(false);
        setError(messageOf(e));
      },
    );
  };

  return (
    <div class="shortcut">
      <button
        class={`shortcut-box${recording ? " recording" : ""}`}
        onClick={start}
        onKeyDown={onKeyDown}
        onBlur={() => recording && stop()}
      >
        {recording ? T.shortcutRecording : props.status.shortcut}
      </button>
      {!recording ? <span class="muted">{T.shortcutRecord}</span> : null}
      <ErrorMessage message={error} />
    </div>
  );
}
