// The window frame's controls, drawn inside the page's `data-drag-region` bar. A press on the bar
// starts a window move only once the pointer has moved: after the window manager takes the
// pointer, no release or click reaches the page.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";

const MOVE_THRESHOLD = 4;

export function attachDragRegion(bar: HTMLElement, onError: (message: string) => void): () => void {
  let press: { x: number; y: number } | null = null;
  const down = (e: PointerEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, select")) return;
    press = { x: e.clientX, y: e.clientY };
  };
  const move = (e: PointerEvent) => {
    if (!press) return;
    if (Math.abs(e.clientX - press.x) + Math.abs(e.clientY - press.y) <= MOVE_THRESHOLD) return;
    press = null;
    call("start_drag_main_window").catch((err) => onError(messageOf(err)));
  };
  const up = () => (press = null);
  const dbl = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest("button, input, select")) return;
    call("toggle_maximize_main_window").catch((err) => onError(messageOf(err)));
  };
  bar.addEventListener("pointerdown", down);
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
  bar.addEventListener("dblclick", dbl);
  return () => {
    bar.removeEventListener("pointerdown", down);
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    bar.removeEventListener("dblclick", dbl);
  };
}

export function TitleBar(props: {
  pinned: boolean;
  onPin: (pinned: boolean) => void;
  onSettings: () => void;
  onError: (message: string) => void;
}) {
  const [single, setSingle] = useState(false);
  const singleButton = useRef<HTMLButtonElement>(null);
  const fail = (e: unknown) => props.onError(messageOf(e));
  const centre = () => {
    const r = singleButton.current!.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  const toggleSingle = async () => {
    const enabled = !single;
    try {
      await call("set_single_screen_window", { enabled, buttonCenter: centre() });
      setSingle(enabled);
      // After the resize, keep the button under the pointer.
      requestAnimationFrame(() =>
        requestAnimationFrame(() => call("align_single_screen_window_button", { buttonCenter: centre() }).catch(fail)),
      );
    } catch (e) {
      fail(e);
    }
  };
  useEffect(() => {
    document.body.classList.toggle("single-screen", single);
  }, [single]);
  return (
    <div class="frame-controls">
      <button class="frame-settings" title={T.settings} onClick={props.onSettings}>
        ⚙
      </button>
      {landed("set_always_on_top") ? (
        <button
          class={`frame-pin${props.pinned ? " on" : ""}`}
          title={T.pin}
          aria-pressed={props.pinned}
          onClick={() => call("set_always_on_top", { enabled: !props.pinned }).then(() => props.onPin(!props.pinned), fail)}
        >
          ⊤
        </button>
      ) : null}
      {landed("set_single_screen_window") && landed("align_single_screen_window_button") ? (
        <button ref={singleButton} class={`frame-single${single ? " on" : ""}`} title={T.singleScreen} aria-pressed={single} onClick={toggleSingle}>
          ▭
        </button>
      ) : null}
      {landed("minimize_main_window") ? (
        <button title={T.minimize} onClick={() => call("minimize_main_window").catch(fail)}>
          –
        </button>
      ) : null}
      {landed("toggle_maximize_main_window") ? (
        <button title={T.maximize} onClick={() => call("toggle_maximize_main_window").catch(fail)}>
          □
        </button>
      ) : null}
      {landed("close_main_window") ? (
        <button class="frame-close" title={T.close} onClick={() => call("close_main_window").catch(fail)}>
          ✕
        </button>
      ) : null}
    </div>
  );
}
