// The desktop icon: a press moved more than 4 px moves the icon, a release without moving shows or
// hides the main window, the context menu opens the program's menu. A failure draws an error ring
// with the message as tooltip. Whatever is dragged onto it is refused.
import "./styles/desktopIcon.css";
import { bridge, messageOf } from "./bridge";
import { cancelUnhandledDrops } from "./lib/drops";

const MOVE_THRESHOLD = 4;
const MARK =
  '<svg viewBox="0 0 64 64" aria-hidden="true"><circle cx="32" cy="32" r="30" fill="#1f232a"/>' +
  '<path d="M16 18h9l7 20 7-20h9L37 48h-10z" fill="#4c8dff"/></svg>';

export function setupIcon(icon: HTMLElement): void {
  icon.innerHTML = MARK;
  let press: { x: number; y: number } | null = null;
  const fail = (error: unknown) => {
    icon.classList.add("error");
    icon.title = messageOf(error);
  };
  const run = (cmd: string, args?: Record<string, unknown>) => {
    icon.classList.remove("error");
    icon.removeAttribute("title");
    bridge().invoke(cmd, args).catch(fail);
  };
  icon.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    press = { x: e.clientX, y: e.clientY };
  });
  icon.addEventListener("pointermove", (e) => {
    if (!press) return;
    if (Math.abs(e.clientX - press.x) + Math.abs(e.clientY - press.y) <= MOVE_THRESHOLD) return;
    press = null;
    run("start_drag_desktop_icon");
  });
  icon.addEventListener("pointerup", () => {
    if (!press) return;
    press = null;
    run("toggle_main_window_from_icon");
  });
  icon.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    press = null;
    run("show_desktop_icon_context_menu", { x: Math.round(e.clientX), y: Math.round(e.clientY) });
  });
}

cancelUnhandledDrops(window);
const icon = document.getElementById("icon");
if (icon) setupIcon(icon);
