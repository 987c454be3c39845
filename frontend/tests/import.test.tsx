import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { runImport, importItems, type ImportChoice } from "../src/lib/importRun";
import { ImportDialog } from "../src/views/ImportDialog";
import type { LocalImportAnalysisItem, LocalImportProgress } from "../src/types";
import { deferred, flush, installFakeBridge, type FakeBridge } from "./fakeBridge";

const item = (over: Partial<LocalImportAnalysisItem> = {}): LocalImportAnalysisItem => ({
  path: "/in/椅子.zip",
  title: "椅子",
  category: "模型",
  section: "单体",
  subcategory: "",
  assetType: "model",
  fileType: "zip",
  fileSize: 10,
  isDirectory: false,
  supported: true,
  importStatus: "ready",
  importIssue: "",
  ...over,
});
const storage = { rootDirectory: "/lib", workspace: "blender" };
const progress = (id: string, over: Partial<LocalImportProgress> = {}): LocalImportProgress => ({
  id,
  phase: "indexing",
  current: 1,
  total: 2,
  percent: 50,
  completed: 1,
  failed: 0,
  title: "",
  message: "",
  ...over,
});

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});

describe("import run", () => {
  it("every item carries datablock: empty, or the Blender asset's name", () => {
    const choices: ImportChoice[] = [
      { item: item(), title: "新椅子", subcategory: "家具" },
      { item: item({ path: "/in/a.blend", blenderAsset: { name: "Chair.001" } }), title: "b", subcategory: "" },
    ];
    const items = importItems(choices, "link");
    expect(items[0]).toStrictEqual({
      path: "/in/椅子.zip",
      title: "新椅子",
      category: "模型",
      section: "单体",
      subcategory: "家具",
      assetType: "model",
      fileSize: 10,
      importMode: "link",
      datablock: "",
    });
    expect(items[1].datablock).toBe("Chair.001");
    expect(items[1].blenderAsset).toEqual({ name: "Chair.001" });
  });

  it("listens before the call, takes only this run's events until the answer, then stops listening", async () => {
    const answer = deferred();
    fake.on("import_local_items", () => answer.promise);
    const seen: LocalImportProgress[] = [];
    const run = runImport([{ item: item(), title: "椅子", subcategory: "" }], "copy", storage, (p) => seen.push(p));
    await flush();
    expect(fake.log).toEqual(["listen local-import-progress", "invoke import_local_items"]);
    const args = fake.callsOf("import_local_items")[0];
    expect(args.context).toStrictEqual({ rootDirectory: "/lib", workspace: "blender" });
    const runId = args.runId as string;
    expect(runId).toMatch(/\S/);
    fake.send("local-import-progress", progress("another-run"));
    fake.send("local-import-progress", progress(runId));
    answer.resolve({ resources: [], plugins: [], errors: [], backgroundPreviewResourceIds: [] });
    await flush();
    // An event after the answer (the answer may overtake the last event) changes nothing.
    fake.send("local-import-progress", progress(runId, { phase: "complete", percent: 100 }));
    await run;
    expect(seen.map((p) => p.id)).toEqual([runId]);
    expect(fake.log.at(-1)).toBe("unlisten local-import-progress");
    expect(fake.listenerCount("local-import-progress")).toBe(0);
  });

  it("removes the listener when the import fails", async () => {
    fake.on("import_local_items", () => Promise.reject("资料目录正在迁移，请完成后重试。"));
    await expect(runImport([], "copy", storage, () => {})).rejects.toBe("资料目录正在迁移，请完成后重试。");
    expect(fake.listenerCount("local-import-progress")).toBe(0);
  });

  it("each run has its own id", async () => {
    fake.on("import_local_items", () => ({ resources: [], plugins: [], errors: [], backgroundPreviewResourceIds: [] }));
    await runImport([], "copy", storage, () => {});
    await runImport([], "copy", storage, () => {});
    const [a, b] = fake.callsOf("import_local_items");
    expect(a.runId).not.toBe(b.runId);
  });
});

describe("import dialog", () => {
  const props = {
    paths: ["/in/椅子.zip", "/in/bad.xyz"],
    category: "模型",
    section: "单体",
    categories: ["模型", "材质"],
    storage: { ...storage, enabledWorkspaces: [], enabledRenderersByWorkspace: {}, workspaceDirectory: "", usingDefaultRoot: true },
    onRunning: () => {},
  };

  it("analyses with the current category and section, re-analyses on a batch category change", async () => {
    fake.on("analyze_local_import_paths", () => [item(), item({ path: "/in/bad.xyz", title: "bad", supported: false, importIssue: "不支持的文件类型：.xyz" })]);
    render(<ImportDialog {...props} onClose={() => {}} />);
    await screen.findByDisplayValue("椅子");
    const [first] = fake.callsOf("analyze_local_import_paths");
    expect(first).toStrictEqual({ paths: props.paths, category: "模型", section: "单体", runId: first.runId });
    expect(first.runId).toMatch(/\S/);
    expect(screen.getByText("不支持的文件类型：.xyz")).toBeTruthy();
    fireEvent.change(screen.getAllByRole("combobox")[0], { target: { value: "材质" } });
    await waitFor(() => expect(fake.callsOf("analyze_local_import_paths")).toHaveLength(2));
    const second = fake.callsOf("analyze_local_import_paths")[1];
    expect(second).toStrictEqual({ paths: props.paths, category: "材质", section: "", runId: second.runId });
    expect(second.runId).not.toBe(first.runId);
  });

  it("shows the analysis' own per-file progress until its answer", async () => {
    const answer = deferred();
    fake.on("analyze_local_import_paths", () => answer.promise);
    render(<ImportDialog {...props} onClose={() => {}} />);
    await screen.findByText("正在分析拖入的文件…");
    await waitFor(() => expect(fake.callsOf("analyze_local_import_paths")).toHaveLength(1));
    expect(fake.log.indexOf("listen local-import-progress")).toBeLessThan(fake.log.indexOf("invoke analyze_local_import_paths"));
    const runId = fake.callsOf("analyze_local_import_paths")[0].runId as string;
    const analysing = (id: string, current: number, title: string) =>
      progress(id, { phase: "analyzing", current, total: 12, percent: Math.floor((current * 100) / 12), title, message: `正在分析 ${current} / 12：${title}` });
    fake.send("local-import-progress", analysing(runId, 2, "b.blend"));
    await screen.findByText("正在分析 2 / 12：b.blend");
    fake.send("local-import-progress", analysing(runId, 3, "name.blend"));
    await screen.findByText("正在分析 3 / 12：name.blend");
    // Another run's events (another analysis, an import) change nothing.
    fake.send("local-import-progress", analysing("analysis-of-another-window", 9, "other.blend"));
    fake.send("local-import-progress", progress("import-1", { message: "正在处理导入资源：1 / 2" }));
    await flush();
    expect(screen.getByText("正在分析 3 / 12：name.blend")).toBeTruthy();
    expect(screen.queryByText(/other\.blend/)).toBeNull();
    answer.resolve([item()]);
    await screen.findByDisplayValue("椅子");
    expect(screen.queryByText(/正在分析/)).toBeNull();
    expect(fake.listenerCount("local-import-progress")).toBe(0);
    // An event that arrives after the answer shows nothing.
    fake.send("local-import-progress", analysing(runId, 12, "last.blend"));
    await flush();
    expect(screen.queryByText(/正在分析/)).toBeNull();
  });

  it("a rejected import keeps the dialog with the message; an edited title is sent", async () => {
    fake.on("analyze_local_import_paths", () => [item()]);
    fake.on("import_local_items", () => Promise.reject("导入失败：磁盘已满"));
    let closed = false;
    render(<ImportDialog {...props} onClose={() => (closed = true)} />);
    const title = await screen.findByDisplayValue("椅子");
    fireEvent.input(title, { target: { value: "餐椅" } });
    fireEvent.click(screen.getByText("开始导入"));
    await screen.findByText("导入失败：磁盘已满");
    expect(closed).toBe(false);
    expect(screen.getByText("开始导入")).toBeTruthy();
    const items = fake.callsOf("import_local_items")[0].items as { title: string }[];
    expect(items.map((i) => i.title)).toEqual(["餐椅"]);
    expect(fake.listenerCount("local-import-progress")).toBe(0);
  });

  it("shows this run's progress, then the results with every error line", async () => {
    fake.on("analyze_local_import_paths", () => [item()]);
    const answer = deferred();
    fake.on("import_local_items", () => answer.promise);
    const ids: string[][] = [];
    render(<ImportDialog {...props} onClose={(i) => ids.push(i)} />);
    await screen.findByDisplayValue("椅子");
    fireEvent.click(screen.getByText("开始导入"));
    await waitFor(() => expect(fake.callsOf("import_local_items")).toHaveLength(1));
    const runId = fake.callsOf("import_local_items")[0].runId as string;
    fake.send("local-import-progress", progress(runId, { phase: "saving", percent: 60 }));
    await screen.findByText(/正在保存/);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("60");
    answer.resolve({
      resources: [{ resourceId: "n1" }, { resourceId: "n2" }],
      plugins: [],
      errors: ["a.zip：无法读取", "b.zip：格式错误"],
      backgroundPreviewResourceIds: ["n2"],
    });
    await screen.findByText("已导入 2 项资源。");
    expect(screen.getByText("a.zip：无法读取\nb.zip：格式错误", { normalizer: (s) => s })).toBeTruthy();
    expect(screen.getByText("1 项资源的预览图正在后台生成。")).toBeTruthy();
    fireEvent.click(screen.getByText("关闭"));
    expect(ids).toEqual([["n1", "n2"]]);
  });
});
