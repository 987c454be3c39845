import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { AddonPresets } from "../src/views/AddonPresets";
import type { AddonPresetsDocument } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
let signature: string;
const created = () => payload<AddonPresetsDocument>("mutate_blender_addon_presets.create");
const presetId = () => (created().presets[0] as { id: string }).id;
const plugins = [
  { pluginId: "pl-1", slug: "node-wrangler", name: "Node Wrangler", versionId: "v-1", version: "3.5.0", platform: "blender", blenderVersion: "3.4", extensionId: "node_wrangler", installDirectory: "/ext/node_wrangler", checksum: "", installedAt: 1 },
  { pluginId: "pl-2", slug: "no-module", name: "无模块", versionId: "v-2", version: "1.0", platform: "blender", blenderVersion: "3.4", extensionId: "", installDirectory: "/ext/x", checksum: "", installedAt: 1 },
];

beforeEach(() => {
  fake = installFakeBridge();
  signature = "1766059200000:120";
  fake.on("read_blender_addon_presets", () => created());
  fake.on("blender_addon_presets_signature", () => signature);
  fake.on("take_blender_addon_install_requests", () => null);
  fake.on("bridge_health", () => Promise.reject(payload("bridge_health")));
  fake.on("list_blender_installed_plugins", () => plugins);
  fake.on("mutate_blender_addon_presets", () => {
    const doc = created();
    signature = "1766059201000:140";
    return { ...doc, revision: (doc.revision ?? 0) + 1 };
  });
});

/** A button once the change before it has finished. */
async function enabled(name: string) {
  const button = screen.getByRole("button", { name }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  return button;
}

describe("add-on presets", () => {
  it("sends each action's exact payload and tells a connected Blender only", async () => {
    render(<AddonPresets visible />);
    await screen.findByRole("option", { name: /建模/ });
    const id = presetId();

    fireEvent.click(screen.getByRole("button", { name: "＋ 新建预设" }));
    fireEvent.input(await screen.findByLabelText("预设名称："), { target: { value: "渲染" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("mutate_blender_addon_presets")).toHaveLength(1));

    fireEvent.click(await enabled("重命名"));
    fireEvent.input(await screen.findByLabelText("预设名称："), { target: { value: "建模二" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("mutate_blender_addon_presets")).toHaveLength(2));

    fireEvent.click(await enabled("添加插件"));
    await screen.findByText("Node Wrangler");
    expect(screen.queryByText("无模块")).toBeNull();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("mutate_blender_addon_presets")).toHaveLength(3));

    fake.on("bridge_health", () => ({ status: "ok", blenderVersion: "3.4.1" }));
    fake.on("notify_blender_addon_presets", () => ({ ok: true }));
    fireEvent.click(await enabled("删除预设"));
    fireEvent.click(await screen.findByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("notify_blender_addon_presets")).toHaveLength(1));

    expect(fake.callsOf("mutate_blender_addon_presets")).toStrictEqual([
      { action: "create", payload: { name: "渲染", blenderVersion: "" } },
      { action: "rename", payload: { presetId: id, name: "建模二" } },
      {
        action: "addAddons",
        payload: {
          presetId: id,
          addons: [{ module: "node_wrangler", name: "Node Wrangler", version: "3.5.0", kind: "extension", pluginId: "pl-1", versionId: "v-1" }],
        },
      },
      { action: "delete", payload: { presetId: id } },
    ]);
  });

  it("keeps the shown document when an action is refused and shows the message unchanged", async () => {
    const refusal = payload<string>("mutate_blender_addon_presets.rename_empty");
    fake.on("mutate_blender_addon_presets", () => Promise.reject(refusal));
    const { container } = render(<AddonPresets visible />);
    await screen.findByRole("option", { name: /建模/ });
    fireEvent.click(screen.getByRole("button", { name: "重命名" }));
    fireEvent.input(await screen.findByLabelText("预设名称："), { target: { value: " " } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(container.querySelector(".error-text")?.textContent).toBe(refusal));
    expect(screen.getByRole("option", { name: /建模/ })).toBeTruthy();
    expect(fake.callsOf("notify_blender_addon_presets")).toHaveLength(0);
  });

  it("re-reads on a changed signature and keeps install requests until dismissed", async () => {
    fake.on("take_blender_addon_install_requests", () => ({ requests: [{ module: "node_wrangler" }] }));
    render(<AddonPresets visible />);
    await screen.findByText("Blender 发来的插件安装请求");
    await waitFor(() => expect(fake.callsOf("blender_addon_presets_signature").length).toBeGreaterThan(0));
    const reads = fake.callsOf("read_blender_addon_presets").length;
    signature = "1766059300000:160";
    await waitFor(() => expect(fake.callsOf("read_blender_addon_presets").length).toBe(reads + 1), { timeout: 5000 });
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByText("Blender 发来的插件安装请求")).toBeNull();
    expect(fake.callsOf("take_blender_addon_install_requests")).toHaveLength(1);
  });
});
