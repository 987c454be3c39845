// The 3ds Max settings the page keeps itself: how a dragged texture becomes a bitmap in 3ds Max,
// sent with every texture drag.
const KEY = "vantorel.maxTextureDrag";

export type TextureDragMode = "standard" | "renderer";

export function loadTextureDragMode(): TextureDragMode {
  try {
    return localStorage.getItem(KEY) === "standard" ? "standard" : "renderer";
  } catch {
    return "renderer";
  }
}

export function saveTextureDragMode(mode: TextureDragMode): void {
  try {
    localStorage.setItem(KEY, mode);
  } catch {
    // Storage refused: the choice holds for this run only.
  }
}
