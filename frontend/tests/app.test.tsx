import { beforeEach, describe, expect, it } from "vitest";
import { render, screen, waitFor, act, fireEvent } from "@testing-library/preact";
import { render as renderNow } from "preact";
import { App } from "../src/views/App";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";
import { resetUpdate } from "../src/lib/update";

let fake: FakeBridge;
const storage = {
  rootDirectory: "/lib",
  workspace: "blender",
  enabledWorkspaces: ["blender"],
  enabledRenderersByWorkspace: {},
  workspaceDirectory: "/lib/blender",
  usingDefaultRoot: true,
};

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<header data-drag-region><div id="frame"></div></header><main id="app"></main>';
  fake = installFakeBridge();
  fake.on("get_manager_storage_info", () => storage);
  fake.on("set_window_behavior", () => null);
  fake.on("set_always_on_top", () => null);
  fake.on("show_main_window_after_startup", () => null);
  fake.on("get_local_resource_snapshot", () => ({ sections: {}, files: [], categories: ["模型"], subcategories: {} }));
  fake.on("list_local_resource_sections", () => ({}));
  fake.on("query_local_resources", () => ({ items: [], total: 0, unfilteredTotal: 0, categoryCounts: {}, subcategoryCounts: {} }));
  fake.on("set_idle_render_enabled", () => null);
  fake.on("input_method_guard_status", () => payload("input_method_guard_status"));
  fake.on("list_input_method_guard_layouts", () => payload("list_input_method_guard_layouts"));
  resetUpdate();
});

const mount = () => render(<App />, { container: document.getElementById("app")! });

describe("main window", () => {
  it("sends the kept window behaviour and pin at start, and shows the window once after the first grid", async () => {
    localStorage.setItem(
      "vantorel.windowPrefs",
      JSON.stringify({ minimizeToTray: false, closeToTray: true, keepDesktopIconWithMain: false, minimizeOnResourceDragExit: true, alwaysOnTop: true }),
    );
    mount();
    await screen.findByText("拖入文件或文件夹即可导入");
    expect(fake.callsOf("set_window_behavior")).toEqual([
      { minimizeToTray: false, closeToTray: true, keepDesktopIconWithMain: false, minimizeOnResourceDragExit: true },
    ]);
    expect(fake.callsOf("set_always_on_top")).toEqual([{ enabled: true }]);
    await waitFor(() => expect(fake.callsOf("show_main_window_after_startup")).toHaveLength(1));
    expect(fake.callsOf("get_manager_storage_info")).toHaveLength(1);
    // The frame's controls are drawn in the page's title bar.
    expect(document.querySelector("#frame .frame-settings")).toBeTruthy();
  });

  it("draws the frame's controls with the first render, before any effect has run", () => {
    renderNow(<App />, document.getElementById("app")!);
    expect(document.querySelector("#frame .frame-settings")).toBeTruthy();
    renderNow(null, document.getElementById("app")!);
  });

  it("opens settings on the menu's settings item", async () => {
    fake.on("get_auto_start_status", () => ({ enabled: false, supported: true }));
    fake.on("get_desktop_icon_shortcut_status", () => ({ enabled: true, shortcut: "Alt+.", registered: true }));
    fake.on("list_manager_root_candidates", () => []);
    fake.on("list_linked_resource_files", () => []);
    mount();
    await waitFor(() => expect(fake.listenerCount("native-menu-action")).toBe(1));
    act(() => fake.send("native-menu-action", "settings"));
    await screen.findByText("资料库根目录");
  });

  it("a drop goes through the path filter, then to the analysis with the current category", async () => {
    fake.on("filter_external_import_paths", (a) => (a.paths as string[]).filter((p) => !p.endsWith(".tmp")));
    fake.on("analyze_local_import_paths", () => []);
    mount();
    await waitFor(() => expect(fake.listenerCount("shell://file-drop")).toBe(1));
    act(() => fake.send("shell://file-drop", { paths: ["/a/椅子.zip", "/a/x.tmp"], position: { x: 10, y: 20 } }));
    await screen.findByText("没有可导入的文件。");
    expect(fake.callsOf("filter_external_import_paths")).toEqual([{ paths: ["/a/椅子.zip", "/a/x.tmp"] }]);
    expect(fake.callsOf("analyze_local_import_paths")).toEqual([{ paths: ["/a/椅子.zip"], category: "", section: "", runId: expect.any(String) }]);
  });

  it("the toolbar's 导入… opens the shell's chooser and feeds the chosen paths to the same analysis", async () => {
    fake.on("plugin:dialog|open", () => ["/a/box.fbx", "/a/x.tmp"]);
    fake.on("filter_external_import_paths", (a) => (a.paths as string[]).filter((p) => !p.endsWith(".tmp")));
    fake.on("analyze_local_import_paths", () => []);
    mount();
    fireEvent.click(await waitFor(() => document.querySelector(".toolbar button.import") as HTMLButtonElement));
    fireEvent.click(await waitFor(() => document.querySelector('.toolbar [data-import="folders"]') as HTMLButtonElement));
    await screen.findByText("没有可导入的文件。");
    expect(fake.callsOf("plugin:dialog|open")).toEqual([{ directory: true, title: "选择要导入的文件夹" }]);
    expect(fake.callsOf("filter_external_import_paths")).toEqual([{ paths: ["/a/box.fbx", "/a/x.tmp"] }]);
    expect(fake.callsOf("analyze_local_import_paths")).toEqual([{ paths: ["/a/box.fbx"], category: "", section: "", runId: expect.any(String) }]);
  });

  it("shows the pages whose commands landed, and a download link brought by a second start opens the ComfyUI page", async () => {
    fake.on("take_comfyui_download_deep_link", () => null);
    fake.on("get_comfyui_status", () => ({ phase: "unconfigured", configured: false, url: "http://127.0.0.1:8188", message: "尚未导入 ComfyUI", error: null, pid: null }));
    fake.on("get_comfyui_installation", () => null);
    mount();
    await waitFor(() => expect([...document.querySelectorAll("nav.pages button")].map((b) => b.textContent)).toEqual([
      "资料库", "渲染队列", "连接", "快捷键", "插件预设", "Blender 版本", "资产整理", "ComfyUI", "插件与工具", "账号", "系统",
    ]));
    expect(fake.callsOf("get_comfyui_status")).toEqual([]);
    await waitFor(() => expect(fake.listenerCount("comfyui-download-link")).toBe(2));
    act(() => fake.send("comfyui-download-link", null));
    await screen.findByText("未配置");
    expect(document.querySelector("nav.pages button.active")!.textContent).toBe("ComfyUI");
  });
});

describe("start of the main window", () => {
  it("refreshes the session, takes the install result once, sends the idle-render switch, and follows the tray", async () => {
    localStorage.setItem("vantorel.idleRender", "true");
    fake.on("refresh_client_authentication", () => payload("refresh_client_authentication"));
    fake.on("take_update_install_result", () => payload("take_update_install_result-error"));
    mount();
    // The record once, its English message byte for byte.
    const message = await waitFor(() => {
      const el = document.querySelector(".update-message");
      if (!el) throw new Error("no install result shown");
      return el;
    });
    expect(message.textContent).toBe(payload("take_update_install_result-error").message);
    screen.getByText("安装校验失败");
    expect(document.querySelector(".exit-code")?.textContent).toBe("1603");
    fireEvent.click(screen.getByText("知道了"));
    expect(document.querySelector(".update-result")).toBeNull();
    expect(fake.callsOf("set_idle_render_enabled")).toEqual([{ enabled: true }]);

    act(() => fake.send("native-menu-action", "account-profile"));
    await screen.findByText("登录");
    act(() => fake.send("native-menu-action", "refresh-client"));
    await waitFor(() => expect(fake.callsOf("refresh_client_authentication")).toEqual([{}, {}]));
    act(() => fake.send("native-menu-action", "input-method-settings"));
    await screen.findByText("英文锁定");
    fireEvent.click(screen.getByText("更新"));
    await screen.findByText("暂无可安装的更新");
    expect(fake.callsOf("take_update_install_result")).toEqual([{}]);
    expect(document.querySelector(".update-result")).toBeNull();
  });

  it("sends the idle-render switch off when the page never turned it on", async () => {
    fake.on("refresh_client_authentication", () => "rejected");
    fake.on("take_update_install_result", () => null);
    mount();
    await waitFor(() => expect(fake.callsOf("set_idle_render_enabled")).toEqual([{ enabled: false }]));
  });
});
