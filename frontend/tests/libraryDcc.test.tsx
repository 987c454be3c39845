import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { Library } from "../src/views/Library";
import type { LocalResourceFile, LocalResourceQueryPage, ManagerStorageInfo } from "../src/types";
import { deferred, flush, installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";
import { virtualRange } from "../src/lib/virtual";

const recorded = payload<LocalResourceQueryPage>("query_local_resources");
const chair = recorded.items[0];
const texture = (n: number, extra: Partial<LocalResourceFile> = {}): LocalResourceFile => ({
  ...chair,
  resourceId: `local-texture-${n}`,
  title: `贴图${n}`,
  category: "贴图",
  subcategory: "",
  section: "",
  assetType: "texture",
  fileType: "png",
  filePath: `/library/shared/resources/贴图/贴图${n}.png`,
  previewPath: "",
  thumbnailPath: "",
  favorite: false,
  ...extra,
});
const storageOf = (workspace: string): ManagerStorageInfo => ({
  rootDirectory: "/lib",
  workspace,
  enabledWorkspaces: ["blender", "max"],
  enabledRenderersByWorkspace: {},
  workspaceDirectory: `/lib/${workspace}`,
  usingDefaultRoot: true,
});

let fake: FakeBridge;
let items: LocalResourceFile[];
const pageOf = (list: LocalResourceFile[], total = list.length): LocalResourceQueryPage => ({
  ...recorded,
  items: list,
  total,
  unfilteredTotal: total,
});

function renderLibrary(workspace = "blender", visible = true) {
  const view = render(
    <Library storage={storageOf(workspace)} busy={null} setBusy={() => {}} changeKey={0} selectIds={[]} onWorkspace={() => {}} visible={visible} />,
  );
  const rerender = (w: string, v: boolean) =>
    view.rerender(
      <Library storage={storageOf(w)} busy={null} setBusy={() => {}} changeKey={0} selectIds={[]} onWorkspace={() => {}} visible={v} />,
    );
  return { ...view, rerenderWith: rerender };
}
const tile = (container: Element, id: string) => container.querySelector(`.tile[data-id="${id}"]`) as HTMLElement;

beforeEach(() => {
  fake = installFakeBridge();
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  items = [chair, texture(1), texture(2)];
  fake.on("get_local_resource_snapshot", () => ({ sections: {}, files: [], categories: ["模型", "贴图"], subcategories: {} }));
  fake.on("list_local_resource_sections", () => ({}));
  fake.on("query_local_resources", () => pageOf(items));
  fake.on("ensure_local_resource_previews", () => []);
  fake.on("set_max_material_slot_drop_target", () => null);
  fake.on("detect_max_installs", () => payload("detect_max_installs"));
  fake.on("detect_blender_installs", () => payload("detect_blender_installs"));
  fake.on("bridge_health", () => Promise.reject("Bridge 未连接"));
});
afterEach(() => vi.restoreAllMocks());

async function openMenuOn(container: Element, id: string) {
  await waitFor(() => expect(tile(container, id)).toBeTruthy());
  fireEvent.contextMenu(tile(container, id), { clientX: 50, clientY: 60 });
  return screen.findByRole("menu");
}

describe("resource actions", () => {
  it("queues the selection in the active workspace and shows a refusal unchanged", async () => {
    fake.on("enqueue_resource_renders", () => payload("enqueue_resource_renders"));
    const { container } = renderLibrary("blender");
    await waitFor(() => expect(tile(container, "local-texture-2")).toBeTruthy());
    fireEvent.click(tile(container, "local-texture-1"));
    fireEvent.click(tile(container, "local-texture-2"), { ctrlKey: true });
    await openMenuOn(container, "local-texture-2");
    fireEvent.click(screen.getByRole("menuitem", { name: "加入渲染队列" }));
    await waitFor(() =>
      expect(fake.callsOf("enqueue_resource_renders")).toStrictEqual([
        { workspace: "blender", resourceIds: ["local-texture-1", "local-texture-2"] },
      ]),
    );
    await screen.findByText("已加入渲染队列：2 项");

    for (const name of ["enqueue_resource_renders.missing", "enqueue_resource_renders.max_material"]) {
      const message = payload<string>(name);
      fake.on("enqueue_resource_renders", () => Promise.reject(message));
      await openMenuOn(container, "local-texture-1");
      fireEvent.click(screen.getByRole("menuitem", { name: "加入渲染队列" }));
      await waitFor(() => expect(container.querySelector(".error-text")?.textContent).toBe(message));
    }
  });

  it("opens a model in 3ds Max with a picked installation and shows the answer's message", async () => {
    fake.on("open_resource_in_max", (a) => ({ message: `已使用 3ds Max 2024 打开：${a.resourcePath}`, scenePath: "/cache/椅子.max" }));
    const { container } = renderLibrary("max");
    await openMenuOn(container, chair.resourceId);
    expect(screen.queryByRole("menuitem", { name: "在 Blender 中打开" })).toBeNull();
    expect(screen.queryByRole("menuitem", { name: "发送到 Blender" })).toBeNull();
    fireEvent.click(screen.getByRole("menuitem", { name: "在 3ds Max 中打开" }));
    await screen.findByText(`已使用 3ds Max 2024 打开：${chair.filePath}`);
    expect(fake.callsOf("open_resource_in_max")).toStrictEqual([{ resourcePath: chair.filePath }]);

    await openMenuOn(container, chair.resourceId);
    await screen.findByRole("option", { name: "2024" });
    fireEvent.change(screen.getByLabelText("3ds Max 版本"), { target: { value: "C:/Program Files/Autodesk/3ds Max 2024/3dsmax.exe" } });
    fireEvent.click(screen.getByRole("menuitem", { name: "在 3ds Max 中打开" }));
    await waitFor(() =>
      expect(fake.callsOf("open_resource_in_max")[1]).toStrictEqual({
        resourcePath: chair.filePath,
        executable: "C:/Program Files/Autodesk/3ds Max 2024/3dsmax.exe",
      }),
    );
  });

  it("opens a .blend in Blender and sends to Blender only when the bridge answers ok", async () => {
    const blend = { ...chair, resourceId: "local-model-blend", blendPath: "/lib/blender/椅子/椅子.blend", datablock: "椅子" };
    items = [blend];
    fake.on("open_resource_in_blender", (a) => ({ message: `已使用 Blender 3.4.1 打开：${a.resourcePath}`, scenePath: a.resourcePath }));
    fake.on("import_resource_to_blender", () => Promise.reject("Bridge 未连接"));
    const { container } = renderLibrary("blender");
    await openMenuOn(container, blend.resourceId);
    await waitFor(() => expect(fake.callsOf("bridge_health")).toHaveLength(1));
    expect((screen.getByRole("menuitem", { name: "发送到 Blender" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("menuitem", { name: "在 Blender 中打开" }));
    await screen.findByText("已使用 Blender 3.4.1 打开：/lib/blender/椅子/椅子.blend");
    expect(fake.callsOf("open_resource_in_blender")).toStrictEqual([{ resourcePath: "/lib/blender/椅子/椅子.blend" }]);

    fake.on("bridge_health", () => ({ status: "ok", blenderVersion: "3.4.1" }));
    await openMenuOn(container, blend.resourceId);
    const send = screen.getByRole("menuitem", { name: "发送到 Blender" }) as HTMLButtonElement;
    await waitFor(() => expect(send.disabled).toBe(false));
    fireEvent.click(send);
    // The program's own text stays in the details line under the page's wording.
    await waitFor(() => expect(container.querySelector(".error-text")?.textContent).toContain("未连接到 Blender"));
    expect(container.querySelector(".error-raw")?.textContent).toBe("Bridge 未连接");
    expect(fake.callsOf("import_resource_to_blender")).toStrictEqual([
      {
        asset: {
          resourceId: blend.resourceId,
          title: blend.title,
          category: blend.category,
          fileType: blend.fileType,
          assetType: blend.assetType,
          filePath: blend.filePath,
          blendPath: blend.blendPath,
          metadataPath: "",
          assetDirectory: "",
          datablock: "椅子",
          materialXPath: "",
        },
      },
    ]);
  });
});

describe("grid previews", () => {
  it("asks for at most eight texture or HDR tiles in view, and nothing while scrolling", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const all = Array.from({ length: 400 }, (_, n) => (n % 5 === 0 ? { ...chair, resourceId: `m${n}` } : texture(n)));
      fake.on("query_local_resources", (a) => {
        const r = a.request as { offset: number; limit: number };
        return pageOf(all.slice(r.offset, r.offset + r.limit), all.length);
      });
      const pending = deferred<LocalResourceFile[]>();
      const answers = [pending.promise];
      fake.on("ensure_local_resource_previews", () => answers.shift() ?? Promise.resolve([]));
      const { container } = renderLibrary("blender");
      await waitFor(() => expect(fake.callsOf("ensure_local_resource_previews")).toHaveLength(1));
      const first = fake.callsOf("ensure_local_resource_previews")[0];
      expect(first.thumbnailOnly).toBe(true);
      expect((first.resourceIds as string[]).length).toBe(8);
      expect((first.resourceIds as string[]).every((id) => id.startsWith("local-texture-"))).toBe(true);
      // One call in flight.
      await flush();
      expect(fake.callsOf("ensure_local_resource_previews")).toHaveLength(1);

      // The answer's records replace the loaded ones.
      const id = (first.resourceIds as string[])[0];
      pending.resolve([{ ...all.find((r) => r.resourceId === id)!, thumbnailPath: "/thumbs/new.png" }]);
      await waitFor(() => expect(tile(container, id).querySelector("img")?.getAttribute("src")).toContain(encodeURIComponent("/thumbs/new.png")));

      // A fast scroll sends nothing until it rests.
      const grid = container.querySelector(".grid") as HTMLElement;
      await waitFor(() => expect(fake.callsOf("ensure_local_resource_previews").length).toBeGreaterThan(1));
      const before = fake.callsOf("ensure_local_resource_previews").length;
      for (let top = 2000; top <= 30000; top += 2000) {
        grid.scrollTop = top;
        act(() => {
          fireEvent.scroll(grid);
          vi.advanceTimersByTime(16);
        });
      }
      await flush();
      const during = fake.callsOf("ensure_local_resource_previews").slice(before);
      expect(during).toEqual([]);
      act(() => {
        vi.advanceTimersByTime(500);
      });
      await waitFor(() => expect(fake.callsOf("ensure_local_resource_previews").length).toBeGreaterThan(before + during.length));
      const range = virtualRange({ scrollTop: grid.scrollTop, viewportHeight: 600, rowHeight: 184, columns: 4, count: all.length });
      const inView = all.slice(range.visibleFirst, range.visibleLast).map((r) => r.resourceId);
      const last = fake.callsOf("ensure_local_resource_previews").at(-1)!.resourceIds as string[];
      expect(last.length).toBeGreaterThan(0);
      for (const requested of last) expect(inView).toContain(requested);
      for (const call of fake.callsOf("ensure_local_resource_previews")) expect((call.resourceIds as string[]).length).toBeLessThanOrEqual(8);
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks for the full preview of a texture shown in the details panel, once", async () => {
    fake.on("ensure_local_resource_previews", (a) => (a.thumbnailOnly ? [] : [texture(2, { previewPath: "/previews/2.png" })]));
    const { container } = renderLibrary("blender");
    await waitFor(() => expect(tile(container, "local-texture-2")).toBeTruthy());
    fireEvent.click(tile(container, "local-texture-2"));
    await waitFor(() => expect(container.querySelector(".details .preview img")?.getAttribute("src")).toContain(encodeURIComponent("/previews/2.png")));
    fireEvent.click(tile(container, chair.resourceId));
    fireEvent.click(tile(container, "local-texture-2"));
    await flush();
    expect(fake.callsOf("ensure_local_resource_previews").filter((a) => a.thumbnailOnly === false)).toStrictEqual([
      { resourceIds: ["local-texture-2"], thumbnailOnly: false },
    ]);
  });

  it("shows the worker's progress chip, pauses it, sets completed thumbnails and goes at the final event", async () => {
    fake.on("set_local_preview_paused", () => null);
    const { container } = renderLibrary("blender");
    await waitFor(() => expect(tile(container, "local-texture-1")).toBeTruthy());
    await waitFor(() => expect(fake.listenerCount("local-preview-progress")).toBe(1));
    const event = payload<Record<string, unknown>>("local-preview-progress");
    act(() =>
      fake.send("local-preview-progress", {
        ...event,
        running: true,
        completed: 1,
        total: 2,
        items: [{ resourceId: "local-texture-1", status: "completed", thumbnailPath: "/thumbs/1.png", previewPath: "/previews/1.png" }],
      }),
    );
    await screen.findByText(/正在生成预览 1\/2/);
    await waitFor(() => expect(tile(container, "local-texture-1").querySelector("img")?.getAttribute("src")).toContain(encodeURIComponent("/thumbs/1.png")));
    fireEvent.click(screen.getByRole("button", { name: "暂停" }));
    expect(fake.callsOf("set_local_preview_paused")).toStrictEqual([{ paused: true }]);
    act(() => fake.send("local-preview-progress", { ...event, running: true, paused: true, completed: 1, total: 2, items: [] }));
    fireEvent.click(await screen.findByRole("button", { name: "继续" }));
    expect(fake.callsOf("set_local_preview_paused")[1]).toStrictEqual({ paused: false });
    act(() => fake.send("local-preview-progress", { ...event, running: false, paused: false, completed: 0, total: 0, items: [] }));
    await waitFor(() => expect(container.querySelector(".preview-chip")).toBeNull());
  });

  it("re-reads the page when a render of a loaded tile completes in its workspace", async () => {
    const { container } = renderLibrary("blender");
    await waitFor(() => expect(tile(container, "local-texture-1")).toBeTruthy());
    await waitFor(() => expect(fake.listenerCount("resource-render-progress")).toBe(1));
    const pages = () => fake.callsOf("query_local_resources").filter((a) => (a.request as { limit: number }).limit === 200).length;
    const before = pages();
    const done = { resourceId: "local-texture-1", title: "贴图1", assetType: "texture", status: "completed", message: "", updatedAt: 1 };
    const flags = { running: true, paused: false, pauseRequested: false, stopRequested: false, idleMode: false };
    act(() => fake.send("resource-render-progress", { workspace: "max", items: [done], ...flags }));
    await flush();
    expect(pages()).toBe(before);
    act(() => fake.send("resource-render-progress", { workspace: "blender", items: [done], ...flags }));
    await waitFor(() => expect(pages()).toBe(before + 1));
  });
});

describe("drag out", () => {
  const press = (el: HTMLElement, dx: number) => {
    fireEvent.pointerDown(el, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(window, { clientX: 100 + dx, clientY: 100 });
  };

  it("starts one command per drag by workspace and kind, with bounds and a fresh trace id", async () => {
    localStorage.setItem("vantorel.maxTextureDrag", "standard");
    const drag = deferred<string | null>();
    fake.on("start_max_texture_drag", () => drag.promise);
    fake.on("start_max_resource_drag", () => "拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。");
    const { container } = renderLibrary("max");
    await waitFor(() => expect(tile(container, "local-texture-2")).toBeTruthy());
    fireEvent.click(tile(container, "local-texture-1"));
    fireEvent.click(tile(container, "local-texture-2"), { ctrlKey: true });

    press(tile(container, "local-texture-2"), 4);
    expect(fake.calls.filter((c) => c.cmd.startsWith("start_"))).toHaveLength(0);
    press(tile(container, "local-texture-2"), 5);
    const sent = fake.callsOf("start_max_texture_drag");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      resourcePaths: [texture(1).filePath, texture(2).filePath],
      title: "贴图2",
      bitmapPreference: "standard",
    });
    expect(Object.keys(sent[0].sourceBounds as object)).toEqual(["left", "top", "right", "bottom"]);
    expect(sent[0]).not.toHaveProperty("previewPath");
    // No second drag while one is pending.
    press(tile(container, chair.resourceId), 20);
    expect(fake.calls.filter((c) => c.cmd.startsWith("start_"))).toHaveLength(1);
    drag.resolve(null);
    await flush();
    expect(container.querySelector(".error-text")).toBeNull();

    press(tile(container, chair.resourceId), 20);
    await screen.findByText("拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。");
    const model = fake.callsOf("start_max_resource_drag")[0];
    expect(model).toMatchObject({ resourcePath: chair.filePath, title: chair.title });
    expect(model.traceId).not.toBe(sent[0].traceId);
    localStorage.clear();
  });

  it("drags Blender assets in the blender workspace and nothing for other kinds", async () => {
    items = [chair, texture(1), { ...texture(3), resourceId: "plugin-1", category: "插件", assetType: "plugin" }];
    fake.on("start_blender_resource_drag", () => null);
    const { container } = renderLibrary("blender");
    await waitFor(() => expect(tile(container, "plugin-1")).toBeTruthy());
    press(tile(container, "plugin-1"), 30);
    expect(fake.calls.filter((c) => c.cmd.startsWith("start_"))).toHaveLength(0);
    press(tile(container, chair.resourceId), 30);
    const sent = fake.callsOf("start_blender_resource_drag");
    expect(sent).toHaveLength(1);
    expect((sent[0].assets as { resourceId: string }[]).map((a) => a.resourceId)).toEqual([chair.resourceId]);
  });
});

describe("3ds Max material-slot drop", () => {
  const slot = (phase: string, x = 300, y = 200) => act(() => fake.send("max-material-slot-drag", { phase, position: { x, y } }));

  it("draws the overlay at the scaled position, imports one drop at a time and re-reads the page", async () => {
    const exported = deferred<unknown>();
    fake.on("request_max_current_material_export", () => exported.promise);
    Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    const { container } = renderLibrary("max");
    await waitFor(() => expect(fake.callsOf("set_max_material_slot_drop_target")).toStrictEqual([{ active: true }]));
    await waitFor(() => expect(fake.listenerCount("max-material-slot-drag")).toBe(1));

    slot("hover", 300, 200);
    const hint = await screen.findByText("松开鼠标即可导入 3ds Max 材质");
    expect((hint as HTMLElement).style.left).toBe("150px");
    expect((hint as HTMLElement).style.top).toBe("100px");
    slot("leave");
    expect(screen.queryByText("松开鼠标即可导入 3ds Max 材质")).toBeNull();

    slot("hover");
    slot("drop");
    expect(screen.queryByText("松开鼠标即可导入 3ds Max 材质")).toBeNull();
    expect(fake.callsOf("request_max_current_material_export")).toHaveLength(1);
    slot("drop");
    expect(fake.callsOf("request_max_current_material_export")).toHaveLength(1);
    await screen.findByText("正在等待 3ds Max 导出材质…");

    const pages = () => fake.callsOf("query_local_resources").filter((a) => (a.request as { limit: number }).limit === 200).length;
    const before = pages();
    exported.resolve(payload("request_max_current_material_export"));
    await screen.findByText("已导入 3ds Max 材质：红砖");
    await waitFor(() => expect(pages()).toBe(before + 1));
    Object.defineProperty(window, "devicePixelRatio", { value: 1, configurable: true });
  });

  it("shows a failed export's message and switches the target off when hidden, on workspace change and on unmount", async () => {
    fake.on("request_max_current_material_export", () => Promise.reject("3ds Max 无法导出当前材质槽。"));
    const view = renderLibrary("max");
    await waitFor(() => expect(fake.listenerCount("max-material-slot-drag")).toBe(1));
    slot("drop");
    await waitFor(() => expect(view.container.querySelector(".error-text")?.textContent).toBe("3ds Max 无法导出当前材质槽。"));
    const targets = () => fake.callsOf("set_max_material_slot_drop_target").map((a) => a.active);

    view.rerenderWith("max", false);
    await waitFor(() => expect(targets()).toEqual([true, false]));
    expect(fake.listenerCount("max-material-slot-drag")).toBe(0);
    view.rerenderWith("max", true);
    await waitFor(() => expect(targets()).toEqual([true, false, true]));
    view.rerenderWith("blender", true);
    await waitFor(() => expect(targets()).toEqual([true, false, true, false]));
    view.rerenderWith("max", true);
    await waitFor(() => expect(targets()).toEqual([true, false, true, false, true]));
    view.unmount();
    expect(targets()).toEqual([true, false, true, false, true, false]);
  });
});
