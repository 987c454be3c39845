import { describe, expect, it } from "vitest";
import { emptyStore, mergeSnapshot, queueProgress, runStateOf, startOptions, defaultRenderOptions } from "../src/lib/renderQueue";
import { PreviewRequester, needsPreview } from "../src/lib/previews";
import { dragCall } from "../src/lib/drag";
import { bridgeAsset, resourceKind } from "../src/lib/resourceKind";
import type { LocalResourceFile, RenderQueueSnapshot, ResourceRenderQueueItem } from "../src/types";
import { deferred, flush, type Deferred } from "./fakeBridge";

const item = (id: string, status: string, message = ""): ResourceRenderQueueItem => ({
  resourceId: id,
  title: id,
  assetType: "texture",
  status,
  message,
  updatedAt: 1,
});
const flags = { running: true, paused: false, pauseRequested: false, stopRequested: false, idleMode: false };

describe("render queue merge", () => {
  const store = { ...emptyStore(), ...flags, items: [item("a", "pending"), item("b", "pending"), item("c", "failed", "坏")] };

  it("ignores another workspace's snapshot", () => {
    const snap: RenderQueueSnapshot = { workspace: "max", ...flags, running: false, items: [item("a", "completed")] };
    expect(mergeSnapshot(store, snap, "blender")).toBeNull();
  });

  it("merges the changed entries by id, keeps untouched rows and takes the flags", () => {
    const snap: RenderQueueSnapshot = {
      workspace: "blender",
      ...flags,
      pauseRequested: true,
      items: [item("b", "completed"), item("a", "rendering")],
    };
    const merged = mergeSnapshot(store, snap, "blender")!;
    expect(merged.store.items.map((i) => [i.resourceId, i.status])).toEqual([
      ["a", "rendering"],
      ["b", "completed"],
      ["c", "failed"],
    ]);
    expect(merged.store.items[2]).toBe(store.items[2]);
    expect(merged.completed).toEqual(["b"]);
    expect(merged.store.pauseRequested).toBe(true);
    expect(merged.runEnded).toBe(false);
    expect(runStateOf(merged.store)).toBe("pausing");
    expect(queueProgress(merged.store)).toEqual({ done: 2, completed: 1, failed: 1, total: 3 });
  });

  it("reports the end of the run and an event without changes keeps every row", () => {
    const snap: RenderQueueSnapshot = { workspace: "blender", ...flags, running: false, items: [] };
    const merged = mergeSnapshot(store, snap, "blender")!;
    expect(merged.runEnded).toBe(true);
    expect(merged.store.items).toEqual(store.items);
  });

  it.each([
    [{ ...flags, stopRequested: true }, "stopping"],
    [{ ...flags, running: false, paused: true }, "paused"],
    [{ ...flags, idleMode: true }, "idle"],
    [{ ...flags, running: false }, null],
  ])("run state of %o is %s", (f, word) => expect(runStateOf(f)).toBe(word));

  it.each([
    ["max", { resolution: 700, previewFormat: "jpg", previewBackground: "white" }, { resolution: 1024, previewFormat: "png", previewBackground: "white" }],
    ["max", { resolution: 2048, previewBackground: "transparent" }, { resolution: 2048, previewFormat: "png", previewBackground: "transparent" }],
    ["blender", { resolution: 100, previewFormat: "png", previewBackground: "white" }, { resolution: 256, previewFormat: "png", previewBackground: "transparent" }],
    ["blender", { resolution: 5000, engine: "vray" }, { resolution: 1280, engine: "eevee", previewFormat: "jpg" }],
  ])("start options in %s", (workspace, given, expected) => {
    expect(startOptions(workspace, { ...defaultRenderOptions, ...given })).toMatchObject(expected);
  });
});

const record = (id: string, kind: string, extra: Partial<LocalResourceFile> = {}): LocalResourceFile => ({
  resourceId: id,
  title: `标题${id}`,
  category: { texture: "贴图", hdr: "HDR", model: "模型", material: "材质", plugin: "插件" }[kind] ?? "资源",
  subcategory: "",
  filePath: `/lib/${id}.${kind === "model" ? "zip" : kind === "material" ? "vrmat" : "png"}`,
  assetType: kind,
  thumbnailPath: "",
  previewPath: "",
  ...extra,
});

describe("grid previews", () => {
  it("asks for texture and HDR records without a thumbnail, eight ids a call, one call in flight", async () => {
    const calls: string[][] = [];
    const answers: Deferred<LocalResourceFile[]>[] = [];
    const got: string[] = [];
    const requester = new PreviewRequester(
      (ids) => {
        calls.push(ids);
        const d = deferred<LocalResourceFile[]>();
        answers.push(d);
        return d.promise;
      },
      (records) => got.push(...records.map((r) => r.resourceId)),
      () => {},
    );
    const records = [
      ...Array.from({ length: 12 }, (_, i) => record(`t${i}`, "texture")),
      record("h", "hdr"),
      record("m", "model"),
      record("done", "texture", { thumbnailPath: "/p.png" }),
      record("img", "", { category: "灵感" }),
    ];
    requester.want(records);
    requester.want(records);
    expect(calls).toHaveLength(1);
    expect(calls[0]).toEqual(["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"]);
    answers[0].resolve([record("t0", "texture", { thumbnailPath: "/t0.png" })]);
    await flush();
    expect(got).toEqual(["t0"]);
    expect(calls[1]).toEqual(["t8", "t9", "t10", "t11", "h"]);
    answers[1].resolve([]);
    await flush();
    // Nothing is asked twice.
    requester.want(records);
    expect(calls).toHaveLength(2);
    expect(Math.max(...calls.map((c) => c.length))).toBeLessThanOrEqual(8);
  });

  it("a newer rest replaces what was waiting", async () => {
    const calls: string[][] = [];
    const first = deferred<LocalResourceFile[]>();
    const requester = new PreviewRequester(
      (ids) => (calls.push(ids), calls.length === 1 ? first.promise : Promise.resolve([])),
      () => {},
      () => {},
    );
    requester.want(Array.from({ length: 10 }, (_, i) => record(`a${i}`, "texture")));
    requester.want([record("b", "hdr")]);
    first.resolve([]);
    await flush();
    expect(calls).toEqual([["a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"], ["b"]]);
  });

  it.each([
    [{ assetType: "", category: "HDRI" }, "hdr"],
    [{ assetType: "Environment", category: "资源" }, "hdr"],
    [{ assetType: "", category: "贴图" }, "texture"],
    [{ assetType: "geometry-nodes", category: "模型" }, "geometry_node"],
    [{ assetType: "", category: "灵感" }, "image"],
  ])("kind of %o is %s", (r, kind) => expect(resourceKind(r)).toBe(kind));

  it("a texture with only a preview is not asked for again", () => {
    expect(needsPreview(record("x", "texture", { previewPath: "/x.jpg" }))).toBe(false);
  });
});

describe("drag out", () => {
  const bounds = { left: 10, top: 20, right: 160, bottom: 204 };
  const tex = record("t1", "texture");
  const tex2 = record("t2", "hdr");
  const model = record("m", "model");
  const mat = record("mat", "material");
  const plugin = record("p", "plugin");
  const common = { sourceBounds: bounds, traceId: "trace-1" };

  it.each([
    ["max", tex, [tex, tex2, model], { cmd: "start_max_texture_drag", args: { resourcePaths: [tex.filePath, tex2.filePath], title: tex.title, bitmapPreference: "standard", ...common } }],
    ["max", tex, [model], { cmd: "start_max_texture_drag", args: { resourcePaths: [tex.filePath], title: tex.title, bitmapPreference: "standard", ...common } }],
    ["max", model, [model], { cmd: "start_max_resource_drag", args: { resourcePath: model.filePath, title: model.title, ...common } }],
    ["max", mat, [mat], { cmd: "start_max_material_drag", args: { resourcePath: mat.filePath, title: mat.title, ...common } }],
    ["blender", model, [model, tex, plugin], { cmd: "start_blender_resource_drag", args: { assets: [bridgeAsset(model), bridgeAsset(tex)], ...common } }],
    ["max", plugin, [plugin], null],
    ["blender", plugin, [plugin], null],
    ["comfyui", tex, [tex], null],
  ])("%s workspace, %o", (workspace, pressed, selection, expected) => {
    expect(dragCall(workspace as string, pressed as LocalResourceFile, selection as LocalResourceFile[], bounds, "trace-1", "standard")).toStrictEqual(expected);
  });

  it("a Blender asset carries the record's fields and nothing else", () => {
    const r = record("b", "model", { blendPath: "/lib/b.blend", datablock: "椅子", metadataPath: "/lib/meta.json", assetDirectory: "/lib", materialXPath: "", fileType: "blend" });
    expect(Object.keys(bridgeAsset(r))).toEqual([
      "resourceId", "title", "category", "fileType", "assetType", "filePath", "blendPath", "metadataPath", "assetDirectory", "datablock", "materialXPath",
    ]);
    expect(bridgeAsset(r)).toMatchObject({ blendPath: "/lib/b.blend", datablock: "椅子" });
  });
});
