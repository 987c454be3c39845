// Dragging tiles out of the window: which command a drag starts, by workspace and kind, with what.
// The command answers only when the drop is over: null when the drag ran, else a message.
import type { LocalResourceFile } from "../types";
import { bridgeAsset, resourceKind } from "./resourceKind";

/** How far the pointer must move, in CSS pixels, before a press becomes a drag. */
export const DRAG_THRESHOLD = 4;

export interface SourceBounds {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface DragCall {
  cmd: string;
  args: Record<string, unknown>;
}

const blenderDraggable = new Set(["hdr", "texture", "material", "model", "geometry_node"]);

export function canDrag(workspace: string, record: LocalResourceFile): boolean {
  const kind = resourceKind(record);
  if (workspace === "max") return kind === "texture" || kind === "hdr" || kind === "model" || kind === "material";
  if (workspace === "blender") return blenderDraggable.has(kind);
  return false;
}

/**
 * The drag a press on `pressed` starts. `selection` is the selected records when the pressed tile
 * is one of them (the pressed record alone otherwise); null when that kind cannot be dragged.
 */
export function dragCall(
  workspace: string,
  pressed: LocalResourceFile,
  selection: LocalResourceFile[],
  bounds: SourceBounds,
  traceId: string,
  bitmapPreference: string,
): DragCall | null {
  if (!canDrag(workspace, pressed)) return null;
  const kind = resourceKind(pressed);
  const common = { sourceBounds: bounds, traceId };
  const group = selection.some((r) => r.resourceId === pressed.resourceId) ? selection : [pressed];
  if (workspace === "blender") {
    const assets = group.filter((r) => canDrag(workspace, r)).map(bridgeAsset);
    return { cmd: "start_blender_resource_drag", args: { assets, ...common } };
  }
  if (kind === "texture" || kind === "hdr") {
    const paths = group
      .filter((r) => {
        const k = resourceKind(r);
        return k === "texture" || k === "hdr";
      })
      .map((r) => r.filePath);
    return {
      cmd: "start_max_texture_drag",
      args: { resourcePaths: paths, title: pressed.title, bitmapPreference, ...common },
    };
  }
  const cmd = kind === "model" ? "start_max_resource_drag" : "start_max_material_drag";
  return { cmd, args: { resourcePath: pressed.filePath, title: pressed.title, ...common } };
}

export function boundsOf(element: Element): SourceBounds {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}
