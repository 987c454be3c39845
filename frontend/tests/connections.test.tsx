import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { Connections } from "../src/views/Connections";
import type { BlenderBridgeStatus, MaxBridgeStatus } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
let busy: (string | null)[];
const maxRow = () => payload<MaxBridgeStatus[]>("list_max_bridge_status")[0];
const blenderRows = () => payload<BlenderBridgeStatus[]>("list_bridge_status");

beforeEach(() => {
  fake = installFakeBridge();
  busy = [];
  fake.on("detect_max_installs", () => payload("detect_max_installs"));
  fake.on("list_max_bridge_status", () => payload("list_max_bridge_status"));
  fake.on("list_bridge_status", () => payload("list_bridge_status"));
  fake.on("max_bridge_runtime_status", () => null);
  fake.on("bridge_health", () => Promise.reject(payload("bridge_health")));
});

const view = () => render(<Connections visible setBusy={(t) => busy.push(t)} />);

describe("connections view", () => {
  it("joins the detected 3ds Max versions with their bridges and sends each action's arguments", async () => {
    fake.on("uninstall_vantorel_max_bridge", () => ({ ...maxRow(), installed: false, updateError: "", updateAvailable: false, requiresMaxClose: false }));
    fake.on("install_vantorel_max_bridge", () => ({ ...maxRow(), bridgeVersion: "1.9.66", updateError: "", updateAvailable: false, requiresMaxClose: false, integrityOk: true }));
    fake.on("retry_max_bridge_updates", () => [maxRow()]);
    fake.on("close_max_and_install_bridge", () => [{ ...maxRow(), bridgeVersion: "1.9.66", updateError: "", updateAvailable: false, requiresMaxClose: false, maxRunning: false }]);
    fake.on("repair_shared_native_component", () => ({ repaired: true }));
    view();
    const row = await screen.findByText("3ds Max 2024").then((cell) => cell.closest("tr") as HTMLElement);
    await within(row).findByText("组件校验未通过");
    within(row).getByText("无法更新 3ds Max 2024 桥接：文件被占用");
    await screen.findByText("未连接");

    fireEvent.click(within(row).getByRole("button", { name: "重试" }));
    await waitFor(() => expect(fake.callsOf("retry_max_bridge_updates")).toStrictEqual([{ versions: ["2024"] }]));
    fireEvent.click(await within(row).findByRole("button", { name: "关闭 3ds Max 并安装" }));
    fireEvent.click(await screen.findByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("close_max_and_install_bridge")).toStrictEqual([{ versions: ["2024"] }]));
    fireEvent.click(await within(row).findByRole("button", { name: "移除" }));
    fireEvent.click(await within(row).findByRole("button", { name: "安装" }));
    await waitFor(() => expect(fake.callsOf("install_vantorel_max_bridge")).toStrictEqual([{ version: "2024" }]));
    expect(fake.callsOf("uninstall_vantorel_max_bridge")).toStrictEqual([{ version: "2024" }]);
    // Each synchronous change painted the busy state first and cleared it.
    expect(busy.filter((b) => b !== null).length).toBe(busy.filter((b) => b === null).length);

    const lists = fake.callsOf("list_max_bridge_status").length;
    fireEvent.click(screen.getByRole("button", { name: "重新检测" }));
    await waitFor(() => expect(fake.callsOf("detect_max_installs").at(-1)).toStrictEqual({ refresh: true }));
    await waitFor(() => expect(fake.callsOf("list_max_bridge_status")).toHaveLength(lists + 1));
  });

  it("shows the running bridge and updates it by its 3ds Max version; repairs a failed check", async () => {
    fake.on("max_bridge_runtime_status", () => payload("max_bridge_runtime_status"));
    fake.on("sync_connected_max_bridge", () => ({ ...maxRow(), bridgeVersion: "1.9.66", updateAvailable: false }));
    fake.on("repair_shared_native_component", () => ({}));
    view();
    await screen.findByText("3ds Max 2024 已连接 · 桥接 1.9.60");
    screen.getByText("渲染中");
    fireEvent.click(await screen.findByRole("button", { name: "更新已连接的桥接" }));
    await waitFor(() => expect(fake.callsOf("sync_connected_max_bridge")).toStrictEqual([{ version: "2024" }]));
    const lists = fake.callsOf("list_bridge_status").length;
    fireEvent.click(screen.getAllByRole("button", { name: "修复" })[0]);
    await waitFor(() => expect(fake.callsOf("list_bridge_status")).toHaveLength(lists + 1));
    expect(fake.callsOf("repair_shared_native_component")).toStrictEqual([{}]);
  });

  it("installs the Blender add-on for a detected version and shows the row installed", async () => {
    const first = blenderRows()[0];
    fake.on("install_vantorel_bridge", (a) => ({ ...first, blenderVersion: a.blenderVersion, installed: true, bridgeVersion: first.bundledVersion, integrityOk: true }));
    view();
    const row = await screen.findByText(`Blender ${first.blenderVersion}`).then((c) => c.closest("tr") as HTMLElement);
    fireEvent.click(within(row).getByRole("button", { name: "安装" }));
    await within(row).findByText(`已安装 ${first.bundledVersion}`);
    expect(fake.callsOf("install_vantorel_bridge")).toStrictEqual([{ blenderVersion: first.blenderVersion }]);
    await screen.findByText(payload<string>("bridge_health"));
  });
});
