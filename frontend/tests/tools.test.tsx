import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ToolExtensions } from "../src/views/tools/ToolExtensions";
import { CliTools } from "../src/views/tools/CliTools";
import { Plugins } from "../src/views/tools/Plugins";
import type { InstalledPlugin } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

const payload = <T = any>(name: string): T =>
  JSON.parse(readFileSync(join(process.cwd(), `tests/payloads/${name}.json`), "utf8")) as T;

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(() => vi.restoreAllMocks());
const click = (name: string | RegExp, within: ParentNode = document) => {
  const button = [...within.querySelectorAll("button")].find((b) => (typeof name === "string" ? b.textContent === name : name.test(b.textContent ?? "")));
  if (!button) throw new Error(`no button ${name}`);
  fireEvent.click(button);
};
const card = (id: string) => document.querySelector(`[data-extension="${id}"]`)!;

describe("tool extensions", () => {
  // Recorded states with two entries changed by hand: Blockbench installed and running, Material Maker installed.
  const states = payload<any[]>("get_tool_extension_states").map((s) =>
    s.id === "blockbench"
      ? { ...s, installed: true, installRoot: "/tools/Blockbench", launchAvailable: true, running: true }
      : s.id === "material-maker"
        ? { ...s, installed: true, installRoot: "/tools/Material Maker", launchAvailable: true }
        : s,
  );
  const mount = async (comfy = payload("get_comfyui_extension_state"), catalog = payload("get_extension_catalog")) => {
    fake.on("get_extension_catalog", () => catalog);
    fake.on("get_tool_extension_states", () => states);
    fake.on("get_comfyui_extension_state", () => comfy);
    fake.on("check_dotnet_desktop_runtime", () => payload("check_dotnet_desktop_runtime"));
    for (const c of ["launch_tool_extension", "stop_tool_extension", "open_extension_directory", "uninstall_tool_extension", "import_extension_package", "open_external", "uninstall_comfyui_extension", "remove_comfyui_extension_link", "link_existing_comfyui_extension", "install_comfyui_extension"])
      fake.on(c, () => null);
    render(<ToolExtensions />);
    await waitFor(() => expect(document.querySelectorAll(".tool-card")).toHaveLength(11));
  };

  it("an entry without a Linux build says so and offers no import; its .NET runtime is not checked", async () => {
    await mount();
    for (const id of ["whisper-cpp", "handbrake", "sumatrapdf", "gpt-sovits"]) {
      expect(card(id).textContent).toContain("该工具暂不提供 Linux 版本。");
      expect([...card(id).querySelectorAll("button")].map((b) => b.textContent)).not.toContain("从本地安装包导入");
    }
    expect(card("typst").textContent).not.toContain("该工具暂不提供 Linux 版本。");
    expect(fake.callsOf("check_dotnet_desktop_runtime")).toEqual([]);
  });

  it("checks the .NET runtime for an available entry that needs it, with its major number, and offers its download page", async () => {
    // HandBrake made available by hand: no entry with a Linux build needs the runtime.
    const catalog = payload("get_extension_catalog");
    catalog.extensions = catalog.extensions.map((e: any) => (e.id === "handbrake" ? { ...e, available: true } : e));
    await mount(undefined, catalog);
    expect(fake.callsOf("check_dotnet_desktop_runtime")).toEqual([{ requiredMajor: 10 }]);
    await waitFor(() => expect(card("handbrake").textContent).toContain("未找到 .NET 桌面运行时 10"));
    click("下载运行时", card("handbrake"));
    expect(fake.callsOf("open_external")[0].url).toMatch(/^https:\/\//);
  });

  it.each([
    ["启动 (launchable)", "material-maker", "启动", false, "launch_tool_extension", { extensionId: "material-maker" }],
    ["停止 (running)", "blockbench", "停止", false, "stop_tool_extension", { extensionId: "blockbench" }],
    ["打开目录", "blockbench", "打开目录", false, "open_extension_directory", { extensionId: "blockbench" }],
    ["从本地安装包导入", "typst", "从本地安装包导入", false, "import_extension_package", { extensionId: "typst" }],
    ["卸载", "material-maker", "卸载", false, "uninstall_tool_extension", { extensionId: "material-maker", purgeData: false }],
    ["卸载 with 同时删除数据", "material-maker", "卸载", true, "uninstall_tool_extension", { extensionId: "material-maker", purgeData: true }],
  ])("%s sends the exact command", async (_name, id, label, purge, command, args) => {
    await mount();
    if (purge) fireEvent.click(card(id).querySelector("input[type=checkbox]")!);
    click(label, card(id));
    if (label === "卸载") {
      expect(fake.callsOf(command)).toEqual([]);
      click("确定");
    }
    await waitFor(() => expect(fake.callsOf(command)).toEqual([args]));
    // The states are read again after the action.
    await waitFor(() => expect(fake.callsOf("get_tool_extension_states").length).toBe(2));
  });

  it("shows no 启动 for a command-line tool or an entry that is not installed, and 下载页 opens its page", async () => {
    await mount();
    expect([...card("typst").querySelectorAll("button")].map((b) => b.textContent)).toEqual(["从本地安装包导入", "下载页", "官网"]);
    click("下载页", card("typst"));
    const typst = payload("get_extension_catalog").extensions.find((e: any) => e.id === "typst");
    expect(fake.callsOf("open_external")).toEqual([{ url: typst.downloadPageUrl }]);
  });

  it.each([
    ["the chosen variant and a run id", null, "一键安装", "install_comfyui_extension", { variant: "intel", runId: expect.stringMatching(/^comfyui-extension-/) }],
    ["关联已有安装", null, "关联已有安装", "link_existing_comfyui_extension", {}],
    ["取消关联 of a link", { variant: "linked", installedByManager: false, normalizedRoot: "/c" }, "取消关联", "remove_comfyui_extension_link", {}],
    ["卸载 of an installed ComfyUI with its data", { variant: "nvidia", installedByManager: true, normalizedRoot: "/c" }, "卸载", "uninstall_comfyui_extension", { purgeData: true }],
  ])("ComfyUI entry: %s", async (_name, receipt, label, command, args) => {
    await mount({ ...payload("get_comfyui_extension_state"), receipt });
    if (label === "一键安装") fireEvent.change(card("comfyui").querySelector("select")!, { target: { value: "intel" } });
    if (label === "卸载") fireEvent.click(card("comfyui").querySelector("input[type=checkbox]")!);
    expect(card("comfyui").querySelector(".phase")!.textContent).toBe(receipt === null ? "未安装" : receipt.variant === "linked" ? "已关联" : "已安装");
    click(label, card("comfyui"));
    if (label === "卸载") click("确定");
    await waitFor(() => expect(fake.callsOf(command)).toEqual([args]));
  });
});

describe("command-line tools", () => {
  const line = (toolId: string, text: string, extra: Record<string, unknown> = {}) =>
    act(() => fake.send("cli-tool-progress", { toolId, line: text, percent: null, speed: "", count: 0, ...extra }));

  it("sends the keys of the tool's request, a second 开始 is not sent, other tools' events change nothing, and the end shows its message", async () => {
    fake.on("run_cli_tool_task", () => null);
    fake.on("select_cli_output_directory", () => "/home/me/videos");
    fake.on("stop_cli_tool_task", () => null);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    render(<CliTools />);
    await waitFor(() => expect(fake.listenerCount("cli-tool-finished")).toBe(1));
    fireEvent.input(document.querySelector('[data-key="url"] input')!, { target: { value: "https://example.invalid/v" } });
    click("选择", document.querySelector('[data-key="outputDir"]')!);
    await waitFor(() => expect((document.querySelector('[data-key="outputDir"] input') as HTMLInputElement).value).toBe("/home/me/videos"));
    fireEvent.change(document.querySelector(".cli-form select")!, { target: { value: "720" } });
    click("开始");
    click("开始");
    await waitFor(() => expect(fake.callsOf("run_cli_tool_task")).toHaveLength(1));
    expect(fake.callsOf("run_cli_tool_task")[0]).toEqual({ request: { toolId: "yt-dlp", url: "https://example.invalid/v", outputDir: "/home/me/videos", quality: "720" } });
    line("gallery-dl", "not mine", { percent: 80 });
    line("yt-dlp", "[download]  42.0% of 10MiB at 2MiB/s", { percent: 42, speed: "2MiB/s", count: 1 });
    await waitFor(() => expect(document.querySelector(".cli-log")!.textContent).toContain("42.0% of 10MiB"));
    expect(screen.queryByText("not mine")).toBeNull();
    expect(document.querySelector(".cli-form [role=progressbar]")!.getAttribute("aria-valuenow")).toBe("42");
    expect(screen.getByText("2MiB/s")).toBeTruthy();
    click("停止");
    expect(fake.callsOf("stop_cli_tool_task")).toEqual([{ toolId: "yt-dlp" }]);
    act(() => fake.send("cli-tool-finished", { toolId: "gallery-dl", success: true, cancelled: false, message: "别的工具" }));
    expect(screen.queryByText("别的工具")).toBeNull();
    act(() => fake.send("cli-tool-finished", { toolId: "yt-dlp", success: false, cancelled: true, message: "视频下载已停止。" }));
    expect((await screen.findByText("视频下载已停止。")).className).toBe("finished-message");
    // The program may send a run's last lines after its end; they still belong to its log.
    line("yt-dlp", "[download] Destination: late line");
    await waitFor(() => expect(document.querySelector(".cli-log")!.textContent).toContain("late line"));
    click("开始");
    await waitFor(() => expect(fake.callsOf("run_cli_tool_task")).toHaveLength(2));
    // The log keeps the last 5,000 lines of the run.
    act(() => {
      for (let i = 0; i < 5003; i++) fake.send("cli-tool-progress", { toolId: "yt-dlp", line: `line ${i}`, percent: null, speed: "", count: 0 });
    });
    await waitFor(() => expect((document.querySelector(".cli-log .vgrid-body") as HTMLElement).style.height).toBe("100000px"));
    expect(document.querySelector(".cli-log .cli-line")!.textContent).toBe("line 3");
  });

  it.each([
    ["typst", "文档导出", { typPath: "/docs/a.typ" }, { toolId: "typst", typPath: "/docs/a.typ" }, "typst"],
    ["whisper-cpp", "语音转文字", { mediaPath: "/a.wav", modelPath: "/m/ggml-base.bin" }, { toolId: "whisper-cpp", mediaPath: "/a.wav", modelPath: "/m/ggml-base.bin", outputFormat: "txt", language: "" }, "media"],
    ["gallery-dl", "图片批量下载", { url: "https://example.invalid/g", limit: "12" }, { toolId: "gallery-dl", url: "https://example.invalid/g", outputDir: "", limit: 12, onlyNew: false }, null],
  ])("%s: its form's request, and its input picker's kind", async (_id, tab, fields, request, kind) => {
    fake.on("run_cli_tool_task", () => null);
    fake.on("select_cli_input_file", () => null);
    render(<CliTools />);
    click(tab);
    for (const [key, value] of Object.entries(fields)) fireEvent.input(document.querySelector(`[data-key="${key}"] input`)!, { target: { value } });
    if (kind) {
      click("选择");
      expect(fake.callsOf("select_cli_input_file")).toEqual([{ kind }]);
    }
    click("开始");
    await waitFor(() => expect(fake.callsOf("run_cli_tool_task")).toEqual([{ request }]));
  });

  it("a refused start is shown unchanged and the tool can be started again", async () => {
    fake.on("run_cli_tool_task", () => Promise.reject("该扩展尚未安装。"));
    render(<CliTools />);
    click("开始");
    expect((await screen.findByRole("alert")).textContent).toBe("该扩展尚未安装。");
    click("开始");
    await waitFor(() => expect(fake.callsOf("run_cli_tool_task")).toHaveLength(2));
  });
});

describe("plug-ins and software", () => {
  // Stand-ins as the listings give them: a record of the installation list (SHA-256 checksum) and a
  // file of the workspace's plug-in library (checksum made from its path).
  const addons = "/home/me/.config/blender/4.2/scripts/addons";
  const legacy: InstalledPlugin = { pluginId: "p1", slug: "node-wrangler", name: "Node Wrangler", versionId: "v3", version: "3.0", platform: "blender", blenderVersion: "4.2", extensionId: "node_wrangler", installDirectory: `${addons}/node_wrangler`, checksum: "a".repeat(64), installedAt: 1, localOnly: false, source: "manager" };
  const local: InstalledPlugin = { ...legacy, pluginId: "local-plugin-0123456789abcdef", slug: "tool", name: "Tool", versionId: "", version: "ZIP", platform: "LOCAL", blenderVersion: "", installDirectory: "/lib/blender/plugins/tool.zip", checksum: "checksum-0123456789abcdef", localOnly: true, source: "other" };
  // A package the program installed from a local file; an older such record whose blank source
  // reads as "other"; an add-on found in Blender only.
  const installedLocal: InstalledPlugin = { ...legacy, pluginId: "local-plugin-fedcba9876543210", name: "Local Addon", versionId: "", version: "LOCAL", platform: "LOCAL", installDirectory: `${addons}/local_addon`, localOnly: true };
  const olderLocal: InstalledPlugin = { ...installedLocal, pluginId: "local-plugin-1111222233334444", name: "Older Addon", installDirectory: "C:\\Users\\me\\AppData\\Roaming\\Blender Foundation\\Blender\\4.2\\scripts\\addons\\older", source: "other" };
  const found: InstalledPlugin = { ...local, pluginId: "", slug: "", name: "Found", installDirectory: `${addons}/found`, checksum: "", localOnly: false, source: "other" };
  const mount = (workspace = "blender") => {
    fake.on("list_installed_plugins", () => [legacy, local, installedLocal, olderLocal]);
    fake.on("list_blender_installed_plugins", () => [legacy, found, local]);
    fake.on("list_favorite_plugins", () => [{ resourceId: "legacy-plugin:p1:v3", favorite: true }]);
    fake.on("detect_blender_installs", () => [{ version: "4.2", executable: "/opt/blender-4.2/blender", extensionsDirectory: "/x" }]);
    fake.on("detect_max_installs", () => [{ version: "2024", executable: "C:/3dsmax.exe" }]);
    for (const c of ["set_plugin_resource_favorite", "set_legacy_plugin_favorite", "uninstall_plugin", "remove_legacy_plugin_package_and_record", "uninstall_software_version"]) fake.on(c, () => null);
    fake.on("install_local_plugin_package", () => ({ ...local, name: "Dropped" }));
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    return render(<Plugins workspace={workspace} />);
  };
  const row = (path: string) => [...document.querySelectorAll<HTMLElement>("[data-plugin]")].find((r) => r.dataset.plugin === path) ?? null!;
  const software = (exe: string) => document.querySelector(`[data-software="${exe}"]`)!;

  it.each([
    ["收藏 of a library plug-in", () => click("收藏", row(local.installDirectory)), "set_plugin_resource_favorite", { resourceId: local.pluginId, favorite: true }],
    ["取消收藏 of a legacy record", () => click("取消收藏", row(legacy.installDirectory)), "set_legacy_plugin_favorite", { pluginId: "p1", versionId: "v3", slug: "node-wrangler", title: "Node Wrangler", category: "插件", fileType: "", favorite: false }],
    ["收藏 of a package installed from a local file", () => click("收藏", row(installedLocal.installDirectory)), "set_legacy_plugin_favorite", { pluginId: installedLocal.pluginId, versionId: null, slug: "node-wrangler", title: "Local Addon", category: "插件", fileType: "", favorite: true }],
    ["收藏 of an older record of a local package", () => click("收藏", row(olderLocal.installDirectory)), "set_legacy_plugin_favorite", { pluginId: olderLocal.pluginId, versionId: null, slug: "node-wrangler", title: "Older Addon", category: "插件", fileType: "", favorite: true }],
    ["卸载 of a Windows add-on folder, confirmed", () => (click("卸载", row(olderLocal.installDirectory)), click("确定")), "uninstall_plugin", { installDirectory: olderLocal.installDirectory }],
    ["卸载, confirmed", () => (click("卸载", row(legacy.installDirectory)), click("确定")), "uninstall_plugin", { installDirectory: legacy.installDirectory }],
    ["移除记录, confirmed", () => (click("移除记录", row(legacy.installDirectory)), click("确定")), "remove_legacy_plugin_package_and_record", { pluginId: "p1", versionId: "v3" }],
    ["卸载 of 3ds Max, confirmed", () => (click("卸载", software("C:/3dsmax.exe")), click("确定")), "uninstall_software_version", { workspace: "max", version: "2024", executable: "C:/3dsmax.exe" }],
    ["卸载 of Blender, confirmed", () => (click("卸载", software("/opt/blender-4.2/blender")), click("确定")), "uninstall_software_version", { workspace: "blender", version: "4.2", executable: "/opt/blender-4.2/blender" }],
  ])("%s sends the exact command", async (_name, action, command, args) => {
    mount();
    await waitFor(() => expect(row(local.installDirectory)).toBeTruthy());
    action();
    await waitFor(() => expect(fake.callsOf(command)).toEqual([args]));
  });

  it("an uninstall cancelled at its confirmation sends nothing; the 收藏 filter keeps favourites", async () => {
    mount();
    await waitFor(() => expect(row(local.installDirectory)).toBeTruthy());
    click("卸载", row(legacy.installDirectory));
    click("取消");
    expect(fake.callsOf("uninstall_plugin")).toEqual([]);
    fireEvent.click(document.querySelector(".plugins .toolbar input[type=checkbox]")!);
    await waitFor(() => expect(row(local.installDirectory)).toBeNull());
    expect(row(legacy.installDirectory)).toBeTruthy();
  });

  it("a dropped package is installed into the chosen Blender version; 已安装到 Blender lists the found add-ons", async () => {
    mount();
    await waitFor(() => expect(fake.listenerCount("shell://file-drop")).toBe(1));
    await waitFor(() => expect((document.querySelector(".plugin-install select") as HTMLSelectElement).value).toBe("4.2"));
    act(() => fake.send("shell://file-drop", { paths: ["/home/me/addon.zip"] }));
    await screen.findByText("已安装 Dropped");
    expect(fake.callsOf("install_local_plugin_package")).toEqual([{ path: "/home/me/addon.zip", blenderVersion: "4.2" }]);
    click("已安装到 Blender");
    await waitFor(() => expect(row(found.installDirectory)).toBeTruthy());
    // A found add-on has no record to mark as a favourite; it can be uninstalled. A file of the
    // plug-in library lies outside Blender's folders: it has a favourite and nothing to uninstall.
    const buttons = (path: string) => [...row(path).querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons(found.installDirectory)).toEqual(["卸载"]);
    expect(buttons(local.installDirectory)).toEqual(["收藏"]);
    expect(buttons(legacy.installDirectory)).toEqual(["取消收藏", "卸载", "移除记录"]);
  });

  it("outside the Blender workspace the plug-in listings are not asked for", async () => {
    mount("max");
    await screen.findByText("插件列表只在 Blender 工作区中显示。");
    expect(fake.callsOf("list_installed_plugins")).toEqual([]);
    await waitFor(() => expect(software("C:/3dsmax.exe")).toBeTruthy());
  });
});
