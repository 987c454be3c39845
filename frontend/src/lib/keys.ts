// Keyboard moves in the grid and the shortcut recorder's key texts.

/** The index focus moves to for a key, or null when the key is not a move. */
export function moveFocus(
  key: string,
  index: number,
  columns: number,
  count: number,
  rowsPerPage: number,
): number | null {
  if (count <= 0) return null;
  const cols = Math.max(1, columns);
  const at = Math.min(Math.max(index, 0), count - 1);
  const clamp = (n: number) => Math.min(count - 1, Math.max(0, n));
  switch (key) {
    case "ArrowRight":
      return clamp(at + 1);
    case "ArrowLeft":
      return clamp(at - 1);
    case "ArrowDown":
      return at + cols < count ? at + cols : at;
    case "ArrowUp":
      return at - cols >= 0 ? at - cols : at;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return clamp(at + cols * Math.max(1, rowsPerPage));
    case "PageUp":
      return clamp(at - cols * Math.max(1, rowsPerPage));
    default:
      return null;
  }
}

const codeKeys: Record<string, string> = {
  Quote: "'",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Equal: "=",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Backquote: "`",
  Space: "Space",
};

const modifierCodes = new Set([
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "MetaLeft",
  "MetaRight",
]);

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/**
 * The shortcut text of a key press ("Ctrl+Shift+K", "Alt+."), or null while only modifiers are
 * down. Keys without a character (F1, arrows) are named by their code and left for the command to
 * judge.
 */
export function shortcutText(event: KeyLike): string | null {
  if (modifierCodes.has(event.code)) return null;
  let key: string;
  if (/^Key[A-Z]$/.test(event.code)) key = event.code.slice(3);
  else if (/^Digit[0-9]$/.test(event.code)) key = event.code.slice(5);
  else key = codeKeys[event.code] ?? event.code;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}
export { scrollToItem } from "./virtual";
