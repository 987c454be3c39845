import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { BlenderVersions } from "../src/views/BlenderVersions";
import { History, ReorganizeDialog, ReorganizePanel, charCount } from "../src/views/Reorganize";
import { VisualSearch } from "../src/views/VisualSearch";
import { DuplicateCheck } from "../src/views/DuplicateCheck";
import { App } from "../src/views/App";
import type {
  BlenderHistoryItem,
  BlenderSelectionPreview,
  DuplicateCheckResult,
  LocalResourceFile,
  ScoredLocalResource,
} from "../src/types";
import { deferred, flush, installFakeBridge, type FakeBridge } from "./fakeBridge";

const payload = <T,>(name: string): T =>
  JSON.parse(readFileSync(join(process.cwd(), "tests/payloads", `${name}.json`), "utf8")) as T;

const installs = payload<{ version: string; executable: string; extensionsDirectory: string }[]>("detect_blender_installs");
const releases = payload<{ version: string; branch: string; url: string }[]>("list_blender_downloads");
const installed = payload<{ version: string; installerPath: string }>("install_blender_version");
const downloadEvents = payload<Record<string, unknown>[]>("blender-download-progress");
const preview = payload<BlenderSelectionPreview>("preview_blender_asset_selection");
const reorganized = payload<{ id: string; changedCount: number; outputPaths: string[]; notices: string[] }>(
  "reorganize_blender_assets",
);
const libraryEvents = payload<Record<string, unknown>[]>("blender-library-progress");
const history = payload<BlenderHistoryItem[]>("blender_asset_reorganization_history");
const modelStatus = payload<{ installed: boolean; downloadBytes: number; modelVersion: string }>(
  "get_visual_search_model_status",
);
const searchResults = payload<ScoredLocalResource[]>("search_local_resource_images");
const duplicates = payload<DuplicateCheckResult>("find_duplicate_local_resources");
const dupEvents = payload<Record<string, unknown>[]>("duplicate-check-progress");
const ids = preview.assets.map((a) => a.resourceId);
const long = "长".repeat(1000) + "x".repeat(1000);

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
});
afterEach(() => vi.restoreAllMocks());

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const errorText = () => document.querySelector(".error-text")?.textContent;
const barValue = () => document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") ?? null;
const found = (selector: string) =>
  waitFor(() => {
    const el = document.querySelector(selector);
    expect(el).toBeTruthy();
    return el!;
  });
const barLabel = () => document.querySelector(".progress-value")?.textContent ?? null;

describe("Blender versions", () => {
  beforeEach(() => {
    fake.on("detect_blender_installs", () => installs);
    fake.on("list_blender_downloads", () => releases);
  });

  it("detects on entry, lists the recorded installations and the releases, and re-detects with refresh", async () => {
    render(<BlenderVersions />);
    await screen.findByText(installs[0].executable);
    expect(fake.callsOf("detect_blender_installs")).toEqual([{ refresh: false }]);
    expect(fake.callsOf("list_blender_downloads")).toEqual([{}]);
    const rows = [...document.querySelectorAll(".installed-blender tbody tr")].map((r) => r.getAttribute("data-version"));
    expect(rows).toEqual(installs.map((i) => i.version));
    // The configuration-only entry has no program path.
    if (installs.some((i) => i.executable === "")) expect(screen.getByText("（仅有配置文件夹）")).toBeTruthy();
    await screen.findByText(releases[0].version);
    fireEvent.click(button("重新检测"));
    await waitFor(() => expect(fake.callsOf("detect_blender_installs")).toEqual([{ refresh: false }, { refresh: true }]));
    // The official list is read on entry only.
    expect(fake.callsOf("list_blender_downloads")).toHaveLength(1);
  });

  it("shows a release failure unchanged and retries on 重试", async () => {
    let answer: () => unknown = () => Promise.reject(long);
    fake.on("list_blender_downloads", () => answer());
    render(<BlenderVersions />);
    await waitFor(() => expect(errorText()).toBe(long));
    answer = () => releases;
    fireEvent.click(button("重试"));
    await screen.findByText(releases[1].version);
    expect(fake.callsOf("list_blender_downloads")).toHaveLength(2);
  });

  it("installs one version at a time, follows only its events, then re-detects with refresh", async () => {
    const pending = deferred();
    fake.on("install_blender_version", () => pending.promise);
    render(<BlenderVersions />);
    await screen.findByText(releases[0].version);
    const installButtons = () => [...document.querySelectorAll<HTMLButtonElement>(".official-blender button")];
    fireEvent.click(installButtons()[0]);
    await waitFor(() => expect(fake.listenerCount("blender-download-progress")).toBe(1));
    expect(fake.callsOf("install_blender_version")).toEqual([{ version: "4.2.3" }]);
    expect(installButtons().every((b) => b.disabled)).toBe(true);
    // No event yet, and another version's event: an indeterminate bar.
    act(() => fake.send("blender-download-progress", { id: "4.1.1", downloaded: 5, total: 10, percent: 50 }));
    expect(barValue()).toBeNull();
    act(() => fake.send("blender-download-progress", downloadEvents[0]));
    expect(barValue()).toBe("25");
    expect(barLabel()).toBe("25% (1.0 MB／4.0 MB)");
    // Without a stated size: the bytes alone.
    act(() => fake.send("blender-download-progress", { id: "4.2.3", downloaded: 2097152, total: null, percent: 0 }));
    expect(barValue()).toBeNull();
    expect(barLabel()).toBe("2.0 MB");
    pending.resolve(installed);
    await screen.findByText("已安装 Blender 4.2.3");
    expect(screen.getByText(installed.installerPath, { exact: false })).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("detect_blender_installs").at(-1)).toEqual({ refresh: true }));
    expect(fake.listenerCount("blender-download-progress")).toBe(0);
    act(() => fake.send("blender-download-progress", downloadEvents[1]));
    expect(document.querySelector("[role=progressbar]")).toBeNull();
    expect(installButtons().every((b) => !b.disabled)).toBe(true);
  });

  it("shows an install failure unchanged and removes its listener", async () => {
    fake.on("install_blender_version", () => Promise.reject("Blender 安装包 SHA-256 校验失败，已停止安装。"));
    render(<BlenderVersions />);
    await screen.findByText(releases[1].version);
    fireEvent.click(document.querySelectorAll<HTMLButtonElement>(".official-blender button")[1]);
    await waitFor(() => expect(errorText()).toBe("Blender 安装包 SHA-256 校验失败，已停止安装。"));
    expect(fake.callsOf("install_blender_version")).toEqual([{ version: "4.1.1" }]);
    expect(fake.listenerCount("blender-download-progress")).toBe(0);
    expect(fake.callsOf("detect_blender_installs")).toEqual([{ refresh: false }]);
  });
});

describe("reorganisation dialog", () => {
  const onDone = vi.fn();
  const mount = (setBusy = vi.fn()) =>
    render(
      <ReorganizeDialog preview={preview} resourceIds={ids} busy={null} setBusy={setBusy} onDone={onDone} onClose={() => {}} />,
    );
  const typeName = (value: string) =>
    fireEvent.input(document.querySelector<HTMLInputElement>(".reorganize-name")!, { target: { value } });
  beforeEach(() => {
    onDone.mockReset();
    fake.on("reorganize_blender_assets", () => reorganized);
  });

  it("shows the preview's assets and sources with their notes", () => {
    mount();
    expect(screen.getByText(`资产（${preview.assets.length}）`)).toBeTruthy();
    const sources = [...document.querySelectorAll(".sources li")];
    expect(sources.map((s) => s.getAttribute("data-path"))).toEqual(preview.sources.map((s) => s.path));
    expect(sources[0].textContent).toContain(`选中 ${preview.sources[0].selectedCount} 项`);
    cleanupAndMount({
      ...preview,
      sources: [{ path: "/a.blend", selectedCount: 2, stillUsed: true, external: true }],
    });
    expect(screen.getByText("仍被其他资源使用")).toBeTruthy();
    expect(screen.getByText("资产文件夹之外的文件")).toBeTruthy();
  });
  function cleanupAndMount(p: BlenderSelectionPreview) {
    document.body.innerHTML = "";
    render(<ReorganizeDialog preview={p} resourceIds={ids} busy={null} setBusy={() => {}} onDone={() => {}} onClose={() => {}} />);
  }

  const cases: [string, (() => void) | null, Record<string, unknown>][] = [
    ["each, default name and folder", null, { mode: "each", name: preview.assets[0].title }],
    ["by catalog", () => fireEvent.click(screen.getByLabelText("按分类拆分")), { mode: "catalog", name: preview.assets[0].title }],
    ["merged, a typed name", () => {
      fireEvent.click(screen.getByLabelText("合并为一个文件"));
      typeName("砖墙 合集");
    }, { mode: "merge", name: "砖墙 合集" }],
  ];
  it.each(cases)("%s → the exact arguments", async (_n, action, expected) => {
    mount();
    action?.();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.callsOf("reorganize_blender_assets")).toHaveLength(1));
    const args = fake.callsOf("reorganize_blender_assets")[0];
    expect(Object.keys(args).sort()).toEqual(["mode", "name", "resourceIds", "runId"]);
    expect(args).toMatchObject({ resourceIds: ids, ...expected });
    expect(typeof args.runId).toBe("string");
  });

  it("sends a chosen folder, keeps it when the picker is cancelled, and drops it for the default", async () => {
    const picks: (string | null)[] = ["/srv/资产库", null];
    fake.on("select_blender_asset_output_directory", () => picks.shift() ?? null);
    fake.on("reorganize_blender_assets", () => Promise.reject("保存位置不存在。"));
    mount();
    fireEvent.click(button("选择文件夹…"));
    await screen.findByText("/srv/资产库");
    fireEvent.click(button("选择文件夹…"));
    await waitFor(() => expect(fake.callsOf("select_blender_asset_output_directory")).toHaveLength(2));
    await flush();
    expect(screen.getByText("/srv/资产库")).toBeTruthy();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(errorText()).toBe("保存位置不存在。"));
    expect(fake.callsOf("reorganize_blender_assets")[0].outputDirectory).toBe("/srv/资产库");
    fireEvent.click(button("使用默认位置"));
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.callsOf("reorganize_blender_assets")).toHaveLength(2));
    expect("outputDirectory" in fake.callsOf("reorganize_blender_assets")[1]).toBe(false);
    // Each start has its own run id.
    const [a, b] = fake.callsOf("reorganize_blender_assets").map((c) => c.runId);
    expect(a).not.toBe(b);
  });

  it("takes only this run's progress, ignores events after the answer, and shows the result", async () => {
    const pending = deferred();
    fake.on("reorganize_blender_assets", () => pending.promise);
    fake.on("reveal_file_path", () => null);
    const setBusy = vi.fn();
    mount(setBusy);
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.listenerCount("blender-library-progress")).toBe(1));
    expect(setBusy).toHaveBeenLastCalledWith("正在整理 Blender 资产…");
    const runId = fake.callsOf("reorganize_blender_assets")[0].runId as string;
    expect(screen.getByText("正在启动 Blender…")).toBeTruthy();
    act(() => fake.send("blender-library-progress", { ...libraryEvents[0], runId: "another-run" }));
    expect(barValue()).toBeNull();
    act(() => fake.send("blender-library-progress", { ...libraryEvents[1], runId }));
    expect(barValue()).toBe("67");
    expect(screen.getByText("已写入 2／3 个文件")).toBeTruthy();
    // A payload without counts: an indeterminate bar, never NaN.
    act(() => fake.send("blender-library-progress", { runId, action: "reorganize" }));
    expect(barValue()).toBeNull();
    expect(document.body.textContent).not.toContain("NaN");
    pending.resolve({ ...reorganized, notices: ["旧库.blend 已无资产在管理器中使用，外部文件已保留。"] });
    await screen.findByText(`已整理 ${reorganized.changedCount} 项资源。`);
    expect(fake.listenerCount("blender-library-progress")).toBe(0);
    act(() => fake.send("blender-library-progress", { ...libraryEvents[2], runId }));
    expect(document.querySelector("[role=progressbar]")).toBeNull();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(setBusy).toHaveBeenLastCalledWith(null);
    expect(screen.getByText("旧库.blend 已无资产在管理器中使用，外部文件已保留。")).toBeTruthy();
    const rows = [...document.querySelectorAll(".reorganize-result li")];
    expect(rows.map((r) => r.getAttribute("data-path"))).toEqual(reorganized.outputPaths);
    fireEvent.click(rows[1].querySelector("button")!);
    expect(fake.callsOf("reveal_file_path")).toEqual([{ path: reorganized.outputPaths[1] }]);
  });

  it("cancels with the run's id once and ends on the command's answer", async () => {
    const pending = deferred();
    fake.on("reorganize_blender_assets", () => pending.promise);
    fake.on("cancel_blender_library_operation", () => null);
    mount();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.listenerCount("blender-library-progress")).toBe(1));
    const runId = fake.callsOf("reorganize_blender_assets")[0].runId;
    fireEvent.click(button("取消"));
    fireEvent.click(button("取消"));
    await flush();
    expect(fake.callsOf("cancel_blender_library_operation")).toEqual([{ runId }]);
    // Still running: the answer has not come.
    expect(screen.getByText("正在取消…")).toBeTruthy();
    expect(document.querySelector("[role=progressbar]")).toBeTruthy();
    pending.reject("操作已取消。");
    await waitFor(() => expect(errorText()).toBe("操作已取消。"));
    expect(document.querySelector("[role=progressbar]")).toBeNull();
    expect(fake.listenerCount("blender-library-progress")).toBe(0);
    expect(onDone).not.toHaveBeenCalled();
  });

  const counted: [string, string, number][] = [
    ["80 letters", "a".repeat(80), 80],
    ["an emoji", "😀", 1],
    ["a CJK extension character", "𠀀𠀁", 2],
    ["spaces count", " 名称 ", 4],
    ["81 characters", "名".repeat(81), 81],
  ];
  it.each(counted)("counts %s as the command does", (_n, text, n) => {
    expect(charCount(text)).toBe(n);
    mount();
    typeName(text);
    expect(document.querySelector(".counter")!.textContent).toBe(`${n}／80`);
    expect(document.querySelector(".counter")!.classList.contains("over")).toBe(n > 80);
  });

  it("leaves the name's limit to the command and shows its refusal unchanged", async () => {
    fake.on("reorganize_blender_assets", () => Promise.reject("请输入不超过 80 字的文件名称。"));
    mount();
    typeName("名".repeat(81));
    fireEvent.click(button("开始"));
    await waitFor(() => expect(errorText()).toBe("请输入不超过 80 字的文件名称。"));
    expect(fake.callsOf("reorganize_blender_assets")[0].name).toBe("名".repeat(81));
  });
});

describe("reorganisation from the library's selection", () => {
  it("sends a 100,000-id selection as it is and shows the command's answer", async () => {
    const all = Array.from({ length: 100_000 }, (_, i) => `id-${i}`);
    fake.on("blender_asset_reorganization_history", () => []);
    fake.on("preview_blender_asset_selection", () => Promise.reject("请重新导入识别后，选择有明确来源的 Blender 资产。"));
    render(<ReorganizePanel selectedIds={all} busy={null} setBusy={() => {}} onLibraryChanged={() => {}} />);
    expect(screen.getByText("资料库中已选 100000 项资源")).toBeTruthy();
    fireEvent.click(button("整理为资产库文件"));
    await waitFor(() => expect(errorText()).toBe("请重新导入识别后，选择有明确来源的 Blender 资产。"));
    const sent = fake.callsOf("preview_blender_asset_selection")[0].resourceIds as string[];
    expect(sent).toBe(all);
  });

  it("opens the dialog on the recorded preview and is disabled without a selection or while the library is busy", async () => {
    fake.on("blender_asset_reorganization_history", () => []);
    fake.on("preview_blender_asset_selection", () => preview);
    const view = render(<ReorganizePanel selectedIds={[]} busy={null} setBusy={() => {}} onLibraryChanged={() => {}} />);
    expect((button("整理为资产库文件") as HTMLButtonElement).disabled).toBe(true);
    view.rerender(<ReorganizePanel selectedIds={ids} busy="正在导入…" setBusy={() => {}} onLibraryChanged={() => {}} />);
    expect((button("整理为资产库文件") as HTMLButtonElement).disabled).toBe(true);
    view.rerender(<ReorganizePanel selectedIds={ids} busy={null} setBusy={() => {}} onLibraryChanged={() => {}} />);
    fireEvent.click(button("整理为资产库文件"));
    await screen.findByText(`资产（${preview.assets.length}）`);
    expect(fake.callsOf("preview_blender_asset_selection")).toEqual([{ resourceIds: ids }]);
  });
});

describe("reorganisation history", () => {
  it("lists the recorded history, undoes after confirmation and re-reads history and library", async () => {
    const answers: unknown[] = [history, []];
    fake.on("blender_asset_reorganization_history", () => answers.shift());
    fake.on("undo_blender_asset_reorganization", () => null);
    const changed = vi.fn();
    const setBusy = vi.fn();
    render(<History refreshKey={0} busy={null} setBusy={setBusy} onLibraryChanged={changed} />);
    const row = await found(`.history-row[data-id="${history[0].id}"]`);
    expect(row.textContent).toContain(`${history[0].count} 项资源`);
    fireEvent.click(row.querySelector("button")!);
    expect(fake.callsOf("undo_blender_asset_reorganization")).toHaveLength(0);
    fireEvent.click(button("确定"));
    await screen.findByText("还没有整理记录");
    expect(fake.callsOf("undo_blender_asset_reorganization")).toEqual([{ id: history[0].id }]);
    expect(fake.callsOf("blender_asset_reorganization_history")).toHaveLength(2);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(setBusy.mock.calls).toEqual([["正在撤销整理…"], [null]]);
  });

  it("shows an undo refusal unchanged", async () => {
    fake.on("blender_asset_reorganization_history", () => history);
    fake.on("undo_blender_asset_reorganization", () => Promise.reject("这次操作已经撤销或尚未完成。"));
    const changed = vi.fn();
    render(<History refreshKey={0} busy={null} setBusy={() => {}} onLibraryChanged={changed} />);
    const row = await found(".history-row");
    fireEvent.click(row.querySelector("button")!);
    fireEvent.click(button("确定"));
    await waitFor(() => expect(errorText()).toBe("这次操作已经撤销或尚未完成。"));
    expect(changed).not.toHaveBeenCalled();
  });
});

describe("visual search", () => {
  const record = (over: Partial<LocalResourceFile>): LocalResourceFile => ({ ...searchResults[0].file, ...over });
  const mount = (selected: LocalResourceFile | null, onPick = vi.fn(), dropTarget = { current: null as ((p: string[]) => void) | null }) =>
    render(<VisualSearch category="贴图" selected={selected} dropTarget={dropTarget} onPick={onPick} />);
  const ready = { ...modelStatus, installed: true };

  it("shows the download card with the size, downloads with an indeterminate bar and takes the new status", async () => {
    const pending = deferred();
    fake.on("get_visual_search_model_status", () => modelStatus);
    fake.on("download_visual_search_model", () => pending.promise);
    mount(null);
    await screen.findByText(`下载大小 ${(modelStatus.downloadBytes / 1048576).toFixed(1)} MB`);
    expect(modelStatus.installed).toBe(false);
    fireEvent.click(button("下载 AI 组件"));
    await screen.findByText("正在下载 AI 组件…");
    expect(document.querySelector(".progress")!.getAttribute("data-kind")).toBe("indeterminate");
    expect(fake.callsOf("download_visual_search_model")).toEqual([{}]);
    pending.resolve(ready);
    await screen.findByText("用选中资源的预览图搜索");
    expect(fake.callsOf("get_visual_search_model_status")).toEqual([{}]);
  });

  const queries: [string, Partial<LocalResourceFile>, Record<string, unknown>][] = [
    ["the preview path", { previewPath: "/p/preview.png", thumbnailPath: "/p/thumb.png" }, { queryImagePath: "/p/preview.png", queryImageData: "" }],
    ["the thumbnail when the preview is blank", { previewPath: "  ", thumbnailPath: "/p/thumb.png" }, { queryImagePath: "/p/thumb.png", queryImageData: "" }],
  ];
  it.each(queries)("searches the current category with %s", async (_n, over, expected) => {
    fake.on("get_visual_search_model_status", () => ready);
    fake.on("search_local_resource_images", () => searchResults);
    mount(record(over));
    fireEvent.click(await screen.findByText("用选中资源的预览图搜索"));
    await waitFor(() => expect(fake.callsOf("search_local_resource_images")).toEqual([{ category: "贴图", ...expected }]));
  });

  it("takes a dropped file and a pasted image as queries; no preview means no selected query", async () => {
    fake.on("get_visual_search_model_status", () => ready);
    fake.on("search_local_resource_images", () => []);
    const dropTarget = { current: null as ((p: string[]) => void) | null };
    const view = mount(record({ previewPath: "", thumbnailPath: "" }), vi.fn(), dropTarget);
    const selectedButton = await screen.findByRole("button", { name: "用选中资源的预览图搜索" });
    expect((selectedButton as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(dropTarget.current).not.toBeNull());
    act(() => dropTarget.current!(["/drop/a.png"]));
    await screen.findByText("没有找到相似的资源");
    act(() => dropTarget.current!(["/drop/a.png", "/drop/b.png"]));
    await waitFor(() => expect(errorText()).toBe("请只拖入一张图片。"));
    const file = new File([new Uint8Array([137, 80, 78, 71])], "a.png", { type: "image/png" });
    const paste = new Event("paste", { bubbles: true }) as Event & { clipboardData: unknown };
    paste.clipboardData = { items: [{ kind: "file", type: "image/png", getAsFile: () => file }] };
    act(() => void window.dispatchEvent(paste));
    await waitFor(() => expect(fake.callsOf("search_local_resource_images")).toHaveLength(2));
    const calls = fake.callsOf("search_local_resource_images");
    expect(calls[0]).toEqual({ category: "贴图", queryImagePath: "/drop/a.png", queryImageData: "" });
    expect(calls[1]).toEqual({ category: "贴图", queryImagePath: "", queryImageData: "data:image/png;base64,iVBORw==" });
    view.unmount();
    expect(dropTarget.current).toBeNull();
  });

  it("ignores a pasted image while the view is hidden", async () => {
    fake.on("get_visual_search_model_status", () => ready);
    fake.on("search_local_resource_images", () => []);
    const dropTarget = { current: null as ((p: string[]) => void) | null };
    render(<VisualSearch visible={false} category="贴图" selected={null} dropTarget={dropTarget} onPick={() => {}} />);
    await waitFor(() => expect(dropTarget.current).not.toBeNull());
    const file = new File([new Uint8Array([137, 80, 78, 71])], "a.png", { type: "image/png" });
    const paste = new Event("paste", { bubbles: true }) as Event & { clipboardData: unknown };
    paste.clipboardData = { items: [{ kind: "file", type: "image/png", getAsFile: () => file }] };
    act(() => void window.dispatchEvent(paste));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(fake.callsOf("search_local_resource_images")).toHaveLength(0);
  });

  it("cancels a running search and waits for its answer before the next one starts", async () => {
    const first = deferred();
    const answers = [first.promise, Promise.resolve(searchResults)];
    fake.on("get_visual_search_model_status", () => ready);
    fake.on("search_local_resource_images", () => answers.shift());
    fake.on("cancel_visual_image_search", () => null);
    const dropTarget = { current: null as ((p: string[]) => void) | null };
    const onPick = vi.fn();
    mount(null, onPick, dropTarget);
    await waitFor(() => expect(dropTarget.current).not.toBeNull());
    act(() => dropTarget.current!(["/drop/first.png"]));
    await screen.findByText("正在比对…");
    act(() => dropTarget.current!(["/drop/second.png"]));
    await waitFor(() => expect(fake.callsOf("cancel_visual_image_search")).toHaveLength(1));
    await flush(10);
    expect(fake.callsOf("search_local_resource_images")).toHaveLength(1);
    first.reject("以图搜图已取消。");
    await waitFor(() => expect(fake.callsOf("search_local_resource_images")).toHaveLength(2));
    expect(fake.callsOf("search_local_resource_images")[1].queryImagePath).toBe("/drop/second.png");
    // The first answer's message is not shown over the second search.
    await waitFor(() => expect(document.querySelectorAll(".result-tile")).toHaveLength(searchResults.length));
    expect(errorText()).toBeUndefined();
    const scores = [...document.querySelectorAll(".result-tile .score")].map((s) => s.textContent);
    expect(scores).toEqual(["97.7%", "92.2%", "–"]);
    fireEvent.click(document.querySelectorAll(".result-tile")[1]);
    expect(onPick).toHaveBeenCalledWith(searchResults[1].file.resourceId);
  });

  it("cancels on 取消 and shows the command's answer unchanged", async () => {
    const pending = deferred();
    fake.on("get_visual_search_model_status", () => ready);
    fake.on("search_local_resource_images", () => pending.promise);
    fake.on("cancel_visual_image_search", () => {
      pending.reject("以图搜图已取消。");
      return null;
    });
    mount(record({ previewPath: "/p/preview.png" }));
    fireEvent.click(await screen.findByText("用选中资源的预览图搜索"));
    fireEvent.click(await screen.findByRole("button", { name: "取消" }));
    await waitFor(() => expect(errorText()).toBe("以图搜图已取消。"));
    expect(screen.queryByText("正在比对…")).toBeNull();
  });
});

describe("duplicate check", () => {
  const changed = vi.fn();
  const mount = (category = "贴图", subcategory = "查重样本") =>
    render(<DuplicateCheck category={category} subcategory={subcategory} busy={null} onLibraryChanged={changed} />);
  beforeEach(() => changed.mockReset());

  const scopes: [string, boolean, Record<string, unknown>][] = [
    ["the current category and tag", false, { category: "贴图", subcategory: "查重样本", all: false }],
    ["all main categories", true, { category: "贴图", subcategory: "", all: true }],
  ];
  it.each(scopes)("checks %s with the exact arguments", async (_n, all, expected) => {
    fake.on("find_duplicate_local_resources", () => duplicates);
    mount();
    if (all) fireEvent.click(screen.getByLabelText("全部主要分类"));
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.callsOf("find_duplicate_local_resources")).toEqual([expected]));
  });

  it("takes only events of its scope, runs one check at a time, and shows the recorded result", async () => {
    const pending = deferred();
    fake.on("find_duplicate_local_resources", () => pending.promise);
    mount();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.listenerCount("duplicate-check-progress")).toBe(1));
    expect((button("开始") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button("开始"));
    expect(fake.callsOf("find_duplicate_local_resources")).toHaveLength(1);
    const ev = dupEvents[0];
    for (const other of [{ ...ev, category: "模型" }, { ...ev, subcategory: "别的" }, { ...ev, all: true }]) {
      act(() => fake.send("duplicate-check-progress", other));
      expect(barValue()).toBeNull();
    }
    act(() => fake.send("duplicate-check-progress", dupEvents[1]));
    expect(barValue()).toBe(String(Math.round(((dupEvents[1].current as number) / (dupEvents[1].total as number)) * 100)));
    expect(screen.getByText(dupEvents[1].title as string)).toBeTruthy();
    // Missing counts: indeterminate, never NaN.
    act(() => fake.send("duplicate-check-progress", { subcategory: "查重样本", category: "贴图", all: false }));
    expect(barValue()).toBeNull();
    expect(document.body.textContent).not.toContain("NaN");
    pending.resolve(duplicates);
    await screen.findByText(`检查 ${duplicates.scanned} 项，跳过 ${duplicates.skipped} 项，发现 ${duplicates.groups.length} 组重复`);
    expect(fake.listenerCount("duplicate-check-progress")).toBe(0);
    act(() => fake.send("duplicate-check-progress", dupEvents[0]));
    expect(document.querySelector("[role=progressbar]")).toBeNull();
    const rows = [...document.querySelectorAll(".dup-row")].map((r) => [
      r.classList.contains("rep") ? "rep" : "dup",
      r.getAttribute("data-id"),
      r.querySelector(".score")?.textContent ?? null,
    ]);
    const expected = duplicates.groups.flatMap((g) => [
      ["rep", g.representative.resourceId, null],
      ...g.duplicates.map((d) => ["dup", d.file.resourceId, d.score === 1 ? "相同" : `相似度 ${Math.round(d.score! * 1000) / 10}%`]),
    ]);
    expect(rows).toEqual(expected);
    expect(rows.map((r) => r[2])).toContain("相同");
    expect(rows.some((r) => typeof r[2] === "string" && r[2].startsWith("相似度 "))).toBe(true);
  });

  it("cancels once and shows the answer as a partial result", async () => {
    const pending = deferred();
    fake.on("find_duplicate_local_resources", () => pending.promise);
    fake.on("cancel_duplicate_resource_check", () => null);
    mount();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(fake.listenerCount("duplicate-check-progress")).toBe(1));
    fireEvent.click(button("取消"));
    await flush();
    expect(fake.callsOf("cancel_duplicate_resource_check")).toEqual([{}]);
    expect(document.querySelector("[role=progressbar]")).toBeTruthy();
    pending.resolve({ ...duplicates, groups: duplicates.groups.slice(0, 1) });
    await screen.findByText("已取消，以下为部分结果");
    expect(document.querySelectorAll(".dup-row.rep")).toHaveLength(1);
  });

  it("shows an empty result and a refusal unchanged", async () => {
    const answers: unknown[] = [{ groups: [], scanned: 3, skipped: 1 }, Promise.reject("查重目前支持贴图、音效、材质、模型和 HDR 资源")];
    fake.on("find_duplicate_local_resources", () => answers.shift());
    mount("灵感", "");
    fireEvent.click(button("开始"));
    await screen.findByText("没有发现重复资源");
    fireEvent.click(button("开始"));
    await waitFor(() => expect(errorText()).toBe("查重目前支持贴图、音效、材质、模型和 HDR 资源"));
  });

  it("deletes chosen duplicates after the library's confirmation and drops their rows without a new check", async () => {
    fake.on("find_duplicate_local_resources", () => duplicates);
    const failing = duplicates.groups[1].duplicates[0].file.resourceId;
    fake.on("delete_local_resource_file", (a) => (a.resourceId === failing ? Promise.reject("删除资源失败：文件正在使用") : null));
    mount();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(document.querySelectorAll(".dup-row").length).toBeGreaterThan(0));
    const first = duplicates.groups[0].duplicates[0].file.resourceId;
    for (const id of [first, failing]) fireEvent.click(document.querySelector(`.dup-row[data-id="${id}"] input`)!);
    fireEvent.click(button("删除所选（2）"));
    expect(screen.getByText("确定删除选中的 2 项资源吗？此操作会删除资料库中的文件。")).toBeTruthy();
    fireEvent.click(button("确定"));
    await waitFor(() => expect(errorText()).toBe("删除资源失败：文件正在使用"));
    expect(fake.callsOf("delete_local_resource_file")).toEqual([{ resourceId: first }, { resourceId: failing }]);
    // The first group had one duplicate: it is gone; the failed row stays chosen.
    expect(document.querySelector(`.dup-row[data-id="${first}"]`)).toBeNull();
    expect(document.querySelector(`.dup-row[data-id="${duplicates.groups[0].representative.resourceId}"]`)).toBeNull();
    expect(document.querySelector<HTMLInputElement>(`.dup-row[data-id="${failing}"] input`)!.checked).toBe(true);
    expect(fake.callsOf("find_duplicate_local_resources")).toHaveLength(1);
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it("keeps the DOM rows bounded while scrolling 4,000 duplicate records to the end", async () => {
    const file = duplicates.groups[0].representative;
    const groups = Array.from({ length: 1000 }, (_, g) => ({
      representative: { ...file, resourceId: `r${g}`, title: `代表 ${g}` },
      duplicates: [0, 1, 2].map((d) => ({ file: { ...file, resourceId: `d${g}-${d}`, title: `重复 ${g}-${d}` }, score: 1 })),
    }));
    fake.on("find_duplicate_local_resources", () => ({ groups, scanned: 4000, skipped: 0 }));
    mount();
    fireEvent.click(button("开始"));
    await waitFor(() => expect(document.querySelectorAll(".dup-row").length).toBeGreaterThan(0));
    const grid = document.querySelector<HTMLDivElement>(".dup-list")!;
    let most = 0;
    for (const top of [0, 30_000, 60_000, 90_000, 1e9]) {
      grid.scrollTop = top;
      fireEvent.scroll(grid);
      await flush();
      most = Math.max(most, document.querySelectorAll(".dup-row").length);
    }
    expect(most).toBeLessThanOrEqual(40);
    await waitFor(() => expect(document.querySelector('.dup-row[data-id="d999-2"]')).toBeTruthy());
  });
});

describe("messages byte for byte", () => {
  const messages = ["请切换到 Blender 工作区。", "请输入不超过 80 字的文件名称。", "这次操作已经撤销或尚未完成。", "task 12 panicked", long];
  it.each(messages.map((m) => [m.slice(0, 20), m]))("%s", async (_n, message) => {
    fake.on("find_duplicate_local_resources", () => Promise.reject(message));
    fake.on("get_visual_search_model_status", () => Promise.reject(message));
    fake.on("reorganize_blender_assets", () => Promise.reject(message));
    const a = render(<DuplicateCheck category="贴图" subcategory="" busy={null} onLibraryChanged={() => {}} />);
    fireEvent.click(button("开始"));
    await waitFor(() => expect(errorText()).toBe(message));
    a.unmount();
    const b = render(<VisualSearch category="贴图" selected={null} dropTarget={{ current: null }} onPick={() => {}} />);
    await waitFor(() => expect(errorText()).toBe(message));
    b.unmount();
    render(<ReorganizeDialog preview={preview} resourceIds={ids} busy={null} setBusy={() => {}} onDone={() => {}} onClose={() => {}} />);
    fireEvent.click(button("开始"));
    await waitFor(() => expect(errorText()).toBe(message));
  });
});

describe("main window with the asset tools", () => {
  const storage = {
    rootDirectory: "/lib",
    workspace: "max",
    enabledWorkspaces: ["blender", "max"],
    enabledRenderersByWorkspace: {},
    workspaceDirectory: "/lib/max",
    usingDefaultRoot: true,
  };
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = '<header data-drag-region><div id="frame"></div></header><main id="app"></main>';
    fake.on("get_manager_storage_info", () => storage);
    fake.on("set_window_behavior", () => null);
    fake.on("show_main_window_after_startup", () => null);
    fake.on("get_local_resource_snapshot", () => ({ sections: {}, files: [], categories: ["贴图"], subcategories: {} }));
    fake.on("list_local_resource_sections", () => ({}));
    fake.on("query_local_resources", () => ({ items: [], total: 0, unfilteredTotal: 0, categoryCounts: {}, subcategoryCounts: {} }));
    fake.on("filter_external_import_paths", (a) => a.paths);
    fake.on("analyze_local_import_paths", () => []);
    fake.on("get_visual_search_model_status", () => ({ ...modelStatus, installed: true }));
    fake.on("search_local_resource_images", () => []);
  });

  it("asks for Blender outside its workspace, and takes a file dropped on the search view as a query, never an import", async () => {
    render(<App />, { container: document.getElementById("app")! });
    fireEvent.click(await screen.findByRole("tab", { name: "资产整理" }));
    await screen.findByText("请切换到 Blender 工作区");
    fireEvent.click(screen.getByRole("tab", { name: "以图搜图" }));
    await screen.findByText("用选中资源的预览图搜索");
    await waitFor(() => expect(fake.listenerCount("shell://file-drop")).toBe(1));
    // The view claims drops in an effect, which runs after the paint.
    await act(() => new Promise((r) => setTimeout(r, 200)));
    act(() => fake.send("shell://file-drop", { paths: ["/drop/query.png"] }));
    await waitFor(() => expect(fake.calls.map((c) => c.cmd)).toContain("search_local_resource_images"));
    expect(fake.callsOf("search_local_resource_images")[0]).toMatchObject({ queryImagePath: "/drop/query.png", queryImageData: "" });
    expect(fake.callsOf("filter_external_import_paths")).toHaveLength(0);
    // Back in the library, a drop imports again.
    fireEvent.click(screen.getByRole("tab", { name: "资料库" }));
    act(() => fake.send("shell://file-drop", { paths: ["/drop/new.png"] }));
    await waitFor(() => expect(fake.callsOf("filter_external_import_paths")).toHaveLength(1));
  });
});
