// The render queue as the view shows it: the store a command answered, with the runner's events
// merged in. An event carries only the entries that changed since the one before, so untouched
// rows stay as they are; its run flags replace the shown ones.
import type { RenderQueueSnapshot, RenderRunFlags, ResourceRenderOptions, ResourceRenderQueueStore } from "../types";

export const defaultRenderOptions: ResourceRenderOptions = {
  blenderVersion: "",
  maxExecutable: "",
  engine: "eevee",
  resolution: 1024,
  previewFormat: "jpg",
  previewBackground: "transparent",
  idleMode: false,
};

export function emptyStore(): ResourceRenderQueueStore {
  return {
    items: [],
    running: false,
    paused: false,
    pauseRequested: false,
    stopRequested: false,
    idleMode: false,
    ownerPid: 0,
    options: { ...defaultRenderOptions },
  };
}

export interface MergeResult {
  store: ResourceRenderQueueStore;
  /** Ids whose entry has just turned "completed". */
  completed: string[];
  /** The event reports the end of a run that the shown store had as running. */
  runEnded: boolean;
}

/** Applies one `resource-render-progress` payload; null when it is for another workspace. */
export function mergeSnapshot(
  store: ResourceRenderQueueStore,
  snapshot: RenderQueueSnapshot,
  workspace: string,
): MergeResult | null {
  if (snapshot.workspace !== workspace) return null;
  const items = store.items.slice();
  const at = new Map(items.map((item, i) => [item.resourceId, i]));
  const completed: string[] = [];
  for (const changed of snapshot.items ?? []) {
    const i = at.get(changed.resourceId);
    const before = i === undefined ? undefined : items[i];
    if (changed.status === "completed" && before?.status !== "completed") completed.push(changed.resourceId);
    if (i === undefined) {
      at.set(changed.resourceId, items.length);
      items.push(changed);
    } else items[i] = changed;
  }
  const flags: RenderRunFlags = {
    running: snapshot.running,
    paused: snapshot.paused,
    pauseRequested: snapshot.pauseRequested,
    stopRequested: snapshot.stopRequested,
    idleMode: snapshot.idleMode,
  };
  return { store: { ...store, ...flags, items }, completed, runEnded: store.running && !snapshot.running };
}

/** The header's run state word, or null for an idle queue. */
export function runStateOf(flags: RenderRunFlags): "stopping" | "pausing" | "paused" | "idle" | "running" | null {
  if (flags.running && flags.stopRequested) return "stopping";
  if (flags.running && flags.pauseRequested) return "pausing";
  if (flags.paused) return "paused";
  if (flags.running && flags.idleMode) return "idle";
  if (flags.running) return "running";
  return null;
}

/** The queue's outcome so far: items rendered, items failed (together the finished ones), all items. */
export function queueProgress(store: ResourceRenderQueueStore): { done: number; completed: number; failed: number; total: number } {
  const completed = store.items.filter((i) => i.status === "completed").length;
  const failed = store.items.filter((i) => i.status === "failed").length;
  return { done: completed + failed, completed, failed, total: store.items.length };
}

const renderErrorMarker = /VANTOREL_RENDER_ERROR:\s*/g;

/** A row's message as shown: a render script's failure marker left out. */
export function queueMessage(message: string | undefined): string {
  return (message ?? "").replace(renderErrorMarker, "");
}

export const maxResolutions = [512, 1024, 2048];
export const blenderResolution = { min: 256, max: 1280 };

/** The options the start sends, held to what the workspace's renderer accepts. */
export function startOptions(workspace: string, o: ResourceRenderOptions): ResourceRenderOptions {
  if (workspace === "max") {
    return {
      ...o,
      resolution: maxResolutions.includes(o.resolution) ? o.resolution : 1024,
      previewFormat: "png",
      previewBackground: o.previewBackground === "white" ? "white" : "transparent",
    };
  }
  const resolution = Math.min(blenderResolution.max, Math.max(blenderResolution.min, Math.round(o.resolution) || 1024));
  return {
    ...o,
    maxExecutable: "",
    engine: o.engine === "workbench" ? "workbench" : "eevee",
    resolution,
    previewFormat: o.previewFormat === "png" ? "png" : "jpg",
    previewBackground: "transparent",
  };
}
