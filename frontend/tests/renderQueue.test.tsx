import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { RenderQueue } from "../src/views/RenderQueue";
import type { RenderQueueSnapshot, ResourceRenderQueueStore } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
const blender = payload<{ version: string }[]>("detect_blender_installs")[0].version;
// Two textures queued in the blender workspace, as the program answers them.
const queued = () => payload<ResourceRenderQueueStore>("enqueue_resource_renders");
const item = (store: ResourceRenderQueueStore, at: number) => store.items[at];
const rows = (container: Element) =>
  [...container.querySelectorAll(".queue-table tbody tr")].map((tr) => [
    tr.getAttribute("data-id"),
    tr.querySelector(".status")?.textContent,
    tr.querySelector(".message")?.textContent,
  ]);

beforeEach(() => {
  fake = installFakeBridge();
  fake.on("detect_blender_installs", () => payload("detect_blender_installs"));
  fake.on("detect_max_installs", () => payload("detect_max_installs"));
  fake.on("list_resource_render_queue", () => queued());
});

describe("render queue view", () => {
  it("shows the empty queue's text", async () => {
    fake.on("list_resource_render_queue", () => payload("list_resource_render_queue"));
    render(<RenderQueue workspace="blender" visible />);
    await screen.findByText("渲染队列为空：在资源库中选择资源后加入渲染队列");
    expect(fake.callsOf("list_resource_render_queue")).toEqual([{ workspace: "blender" }]);
  });

  it("turns the controls into the exact commands and shows every answered store", async () => {
    const store = queued();
    const running = { ...store, running: true, ownerPid: 42, items: store.items.map((i, n) => (n === 0 ? { ...i, status: "rendering" } : i)) };
    fake.on("start_resource_render_queue", () => running);
    fake.on("pause_resource_render_queue", () => ({ ...running, pauseRequested: true }));
    fake.on("stop_resource_render_queue", () => ({ ...running, stopRequested: true }));
    fake.on("cancel_resource_render_queue", () => ({ ...store, items: [] }));
    const { container } = render(<RenderQueue workspace="blender" visible />);
    await waitFor(() => expect(rows(container)).toHaveLength(2));
    expect([...container.querySelectorAll(".queue-table .kind")].map((td) => td.textContent)).toEqual(["贴图", "贴图"]);
    await screen.findByRole("option", { name: blender });

    fireEvent.change(screen.getByLabelText("Blender 版本"), { target: { value: blender } });
    fireEvent.change(screen.getByLabelText("分辨率"), { target: { value: "5000" } });
    fireEvent.change(screen.getByLabelText("格式"), { target: { value: "png" } });
    fireEvent.change(screen.getByLabelText("渲染引擎"), { target: { value: "workbench" } });
    fireEvent.click(screen.getByRole("button", { name: "开始" }));
    await screen.findByRole("button", { name: "暂停" });
    expect(fake.callsOf("start_resource_render_queue")).toStrictEqual([
      {
        workspace: "blender",
        options: {
          ...store.options,
          blenderVersion: blender,
          maxExecutable: "",
          engine: "workbench",
          resolution: 1280,
          previewFormat: "png",
          previewBackground: "transparent",
        },
      },
    ]);
    expect(rows(container)[0][1]).toBe("渲染中");
    // The item being rendered cannot be removed.
    expect(container.querySelectorAll(".queue-table tbody tr")[0].querySelector("button")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "暂停" }));
    await screen.findByText("正在暂停…");
    fireEvent.click(screen.getByRole("button", { name: "停止" }));
    await screen.findByText("正在停止…");
    fireEvent.click(screen.getByRole("button", { name: "取消全部" }));
    fireEvent.click(await screen.findByRole("button", { name: "确定" }));
    await screen.findByText("渲染队列为空：在资源库中选择资源后加入渲染队列");
    for (const cmd of ["pause_resource_render_queue", "stop_resource_render_queue", "cancel_resource_render_queue"])
      expect(fake.callsOf(cmd)).toStrictEqual([{ workspace: "blender" }]);
  });

  it("sends the max workspace's options, clears and removes rows", async () => {
    const store = queued();
    const finished = { ...store, items: [{ ...item(store, 0), status: "completed" }, item(store, 1)] };
    fake.on("list_resource_render_queue", () => finished);
    fake.on("clear_resource_render_queue", () => ({ ...store, items: [item(store, 1)] }));
    fake.on("clear_pending_resource_render_queue", () => ({ ...store, items: [item(store, 1)] }));
    fake.on("remove_resource_render_queue_item", () => ({ ...store, items: [] }));
    fake.on("start_resource_render_queue", () => Promise.reject(payload<string>("start_resource_render_queue.no_pending")));
    const { container } = render(<RenderQueue workspace="max" visible />);
    await waitFor(() => expect(rows(container)).toHaveLength(2));
    await screen.findByRole("option", { name: "2024" });
    fireEvent.change(screen.getByLabelText("3ds Max"), { target: { value: "C:/Program Files/Autodesk/3ds Max 2024/3dsmax.exe" } });
    fireEvent.change(screen.getByLabelText("分辨率"), { target: { value: "2048" } });
    fireEvent.change(screen.getByLabelText("背景"), { target: { value: "white" } });
    expect(screen.queryByLabelText("格式")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "开始" }));
    await screen.findByText("渲染队列没有等待中的资源");
    expect(fake.callsOf("start_resource_render_queue")[0]).toStrictEqual({
      workspace: "max",
      options: {
        ...store.options,
        maxExecutable: "C:/Program Files/Autodesk/3ds Max 2024/3dsmax.exe",
        resolution: 2048,
        previewFormat: "png",
        previewBackground: "white",
      },
    });
    // A refused start leaves the rows.
    expect(rows(container)).toHaveLength(2);

    fireEvent.click(screen.getByRole("button", { name: "清除已完成" }));
    await waitFor(() => expect(rows(container)).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "清除等待中" }));
    fireEvent.click(await screen.findByRole("button", { name: "移出" }));
    await screen.findByText("渲染队列为空：在资源库中选择资源后加入渲染队列");
    expect(fake.callsOf("clear_resource_render_queue")).toStrictEqual([{ workspace: "max" }]);
    expect(fake.callsOf("clear_pending_resource_render_queue")).toStrictEqual([{ workspace: "max" }]);
    expect(fake.callsOf("remove_resource_render_queue_item")).toStrictEqual([
      { workspace: "max", resourceId: item(store, 1).resourceId },
    ]);
  });

  it("applies only its workspace's events, merges deltas and re-lists at the run's end", async () => {
    const store = queued();
    const running = { ...store, running: true };
    fake.on("list_resource_render_queue", () => running);
    const { container } = render(<RenderQueue workspace="blender" visible />);
    await waitFor(() => expect(rows(container)).toHaveLength(2));
    await waitFor(() => expect(fake.listenerCount("resource-render-progress")).toBe(1));
    const [a, b] = store.items;
    const send = (snapshot: Partial<RenderQueueSnapshot>) =>
      act(() =>
        fake.send("resource-render-progress", {
          workspace: "blender",
          items: [],
          running: true,
          paused: false,
          pauseRequested: false,
          stopRequested: false,
          idleMode: false,
          ...snapshot,
        }),
      );

    send({ workspace: "max", items: [{ ...a, status: "failed", message: "别的工作区" }], running: false });
    expect(rows(container).map((r) => r[1])).toEqual(["等待中", "等待中"]);

    send({ items: [{ ...a, status: "rendering" }] });
    expect(rows(container).map((r) => r[1])).toEqual(["渲染中", "等待中"]);
    send({ items: [{ ...a, status: "completed" }] });
    send({ items: [{ ...b, status: "failed", message: "Blender 渲染失败" }] });
    expect(rows(container)).toEqual([
      [a.resourceId, "已完成", ""],
      [b.resourceId, "失败", "Blender 渲染失败"],
    ]);
    expect(container.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow")).toBe("100");

    const lists = fake.callsOf("list_resource_render_queue").length;
    fake.on("list_resource_render_queue", () => ({ ...store, items: [{ ...a, status: "completed" }, { ...b, status: "failed", message: "Blender 渲染失败" }] }));
    send({ running: false });
    await waitFor(() => expect(fake.callsOf("list_resource_render_queue")).toHaveLength(lists + 1));
    await screen.findByRole("button", { name: "开始" });
  });

  it.each([
    [["failed", "failed"], "完成 0 · 失败 2 · 共 2", ["0%", "100%"]],
    [["completed", "failed"], "完成 1 · 失败 1 · 共 2", ["50%", "50%"]],
    [["completed", "pending"], "完成 1 · 失败 0 · 共 2", ["50%", "0%"]],
  ])("counts done and failed apart: %j", async (statuses, counts, widths) => {
    const store = queued();
    const items = store.items.map((i, n) => ({
      ...i,
      status: statuses[n],
      message: statuses[n] === "failed" ? "VANTOREL_RENDER_ERROR: 找不到材质节点" : "",
    }));
    fake.on("list_resource_render_queue", () => ({ ...store, items }));
    const { container } = render(<RenderQueue workspace="blender" visible />);
    await waitFor(() => expect(container.querySelector(".queue-counts")?.textContent).toBe(counts));
    const fill = (kind: string) => (container.querySelector(`.queue-bar-fill.${kind}`) as HTMLElement).style.width;
    expect([fill("completed"), fill("failed")]).toEqual(widths);
    for (const row of rows(container)) if (row[1] === "失败") expect(row[2]).toBe("找不到材质节点");
  });
});
