import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { Settings } from "../src/views/Settings";
import { Shortcuts, shortcutRows } from "../src/views/Shortcuts";
import { defaultWindowPrefs } from "../src/lib/prefs";
import type { ManagerStorageInfo, PreviewCacheStatus, ShortcutItem } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
const storage: ManagerStorageInfo = {
  rootDirectory: "/lib",
  workspace: "blender",
  enabledWorkspaces: ["blender", "max"],
  enabledRenderersByWorkspace: {},
  workspaceDirectory: "/lib/blender",
  usingDefaultRoot: true,
};

beforeEach(() => {
  fake = installFakeBridge();
  fake.on("get_preview_cache_status", () => payload("get_preview_cache_status"));
});

function renderSettings() {
  return render(
    <Settings storage={storage} onStorage={() => {}} prefs={defaultWindowPrefs} onPrefs={() => {}} busy={null} setBusy={() => {}} onBack={() => {}} />,
  );
}

describe("preview cache settings", () => {
  it("shows use against the limits in force, changes the profile and clears after confirming", async () => {
    const status = payload<PreviewCacheStatus>("get_preview_cache_status");
    fake.on("set_preview_cache_profile", () => payload("set_preview_cache_profile"));
    fake.on("clear_preview_cache", () => ({ ...status, availableDiskBytes: null }));
    renderSettings();
    await screen.findByText(`已用 0 B / 768 MB · 0 / ${status.maxPairs} 项`);
    fireEvent.change(screen.getByLabelText("缓存方案"), { target: { value: "highPerformance" } });
    await screen.findByText("已用 0 B / 3.0 GB · 0 / 12000 项");
    expect(fake.callsOf("set_preview_cache_profile")).toStrictEqual([{ profile: "highPerformance" }]);
    fireEvent.click(screen.getByRole("button", { name: "清除预览缓存" }));
    fireEvent.click(await screen.findByRole("button", { name: "确定" }));
    await screen.findByText("磁盘可用空间 未知");
    expect(fake.callsOf("clear_preview_cache")).toStrictEqual([{}]);
  });

  it("clears the disabled workspace's cached previews after switching a workspace off, not on", async () => {
    fake.on("set_enabled_workspaces", (a) => ({ ...storage, enabledWorkspaces: a.workspaces }));
    fake.on("clear_disabled_dcc_partition_cache", () => ({ removedFiles: 0 }));
    const { container } = renderSettings();
    const boxes = await waitFor(() => {
      const found = [...container.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].filter((b) =>
        b.parentElement?.textContent?.includes("3ds Max"),
      );
      expect(found.length).toBeGreaterThan(0);
      return found;
    });
    fireEvent.click(boxes[0]);
    await waitFor(() => expect(fake.callsOf("clear_disabled_dcc_partition_cache")).toHaveLength(1));
    expect(fake.callsOf("set_enabled_workspaces")).toStrictEqual([{ workspaces: ["blender"] }]);
  });
});

const item = (category: string, action: string, sourceKind: string): ShortcutItem => ({
  category,
  context: "3D 视图",
  action,
  description: "",
  shortcut: "Ctrl+B",
  command: action.toLowerCase(),
  source: sourceKind === "builtin" ? "Blender" : "Node Wrangler",
  sourceKind,
});

describe("shortcuts", () => {
  it("groups by category and filters by text and source", () => {
    const items = [item("编辑", "Bevel", "builtin"), item("插件", "Lazy Connect", "plugin"), item("编辑", "Bisect", "builtin")];
    expect(shortcutRows(items, "", "all").map((r) => (r.kind === "group" ? `#${r.category}${r.count}` : r.item.action))).toEqual([
      "#编辑2",
      "Bevel",
      "Bisect",
      "#插件1",
      "Lazy Connect",
    ]);
    expect(shortcutRows(items, "lazy", "all")).toHaveLength(2);
    expect(shortcutRows(items, "", "plugin").map((r) => r.kind)).toEqual(["group", "item"]);
    expect(shortcutRows(items, "bevel", "plugin")).toEqual([]);
  });

  it("lists the stored snapshots and collects the picked version", async () => {
    const version = payload<{ version: string }[]>("detect_blender_installs")[0].version;
    fake.on("list_workspace_shortcuts", () => payload("list_workspace_shortcuts"));
    fake.on("detect_blender_installs", () => payload("detect_blender_installs"));
    fake.on("collect_workspace_shortcuts", (a) => ({ workspace: a.workspace, version: a.version, fetchedAt: 1, items: [item("编辑", "Bevel", "builtin")] }));
    render(<Shortcuts workspace="blender" visible />);
    await screen.findByText("尚未采集快捷键。");
    await screen.findByRole("option", { name: version });
    fireEvent.click(screen.getByRole("button", { name: "采集" }));
    await waitFor(() => expect(fake.callsOf("collect_workspace_shortcuts")).toStrictEqual([{ workspace: "blender", version }]));
    await waitFor(() => expect(screen.queryByText("尚未采集快捷键。")).toBeNull());
  });
});
