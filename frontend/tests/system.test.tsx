import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { Updates } from "../src/views/Updates";
import { Hardware, Performance } from "../src/views/System";
import { Caches, InputGuard, Logs, Shutdown } from "../src/views/SystemTools";
import { offerUpdate, resetUpdate } from "../src/lib/update";
import { setSession } from "../src/lib/session";
import { deferred, flush, installFakeBridge, type Deferred, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge();
  resetUpdate();
  setSession({ kind: "checking" });
});
afterEach(() => vi.useRealTimers());

describe("update install", () => {
  it("downloads with a fresh id, follows only that id, and launches the installer with the path and the metadata unchanged", async () => {
    const announcement = payload("update-announcement");
    const download = deferred<string>();
    fake.on("download_update_file", () => download.promise);
    fake.on("launch_update_installer", () => Promise.reject("Native update helper was not found."));
    offerUpdate(announcement);
    render(<Updates />);
    fireEvent.click(screen.getByText("下载"));
    await flush();
    const [args] = fake.callsOf("download_update_file");
    const { id, ...rest } = args as { id: string };
    expect(rest).toEqual({
      url: announcement.url,
      filename: announcement.filename,
      expectedSha256: announcement.expectedSha256,
      expectedVersion: announcement.expectedVersion,
      signature: announcement.signature,
      keyId: announcement.keyId,
      signatureAlgorithm: announcement.signatureAlgorithm,
    });
    expect(id).toMatch(/^update-/);
    act(() => fake.send("client-download-progress", { ...payload("client-download-progress"), id: "someone-else" }));
    expect(document.querySelector(".progress-value")?.textContent).toBe("");
    act(() => fake.send("client-download-progress", { ...payload("client-download-progress"), id }));
    await waitFor(() => expect(document.querySelector(".progress-value")?.textContent).toBe("25% (256 KB／1.0 MB)"));
    download.resolve(payload("download_update_file"));
    fireEvent.click(await screen.findByText("立即安装"));
    screen.getByText("程序将退出并安装更新");
    expect(fake.callsOf("launch_update_installer")).toEqual([]);
    fireEvent.click(screen.getByText("确定"));
    expect(((await screen.findByRole("alert")) as HTMLElement).textContent).toBe("Native update helper was not found.");
    expect(fake.callsOf("launch_update_installer")).toEqual([
      {
        path: payload("download_update_file"),
        expectedSha256: announcement.expectedSha256,
        expectedVersion: announcement.expectedVersion,
        signature: announcement.signature,
        keyId: announcement.keyId,
        signatureAlgorithm: announcement.signatureAlgorithm,
        allowDowngrade: false,
      },
    ]);
    // A second download of the same announcement gets a new id.
    expect(fake.listenerCount("client-download-progress")).toBe(0);
  });
});

describe("performance polling", () => {
  const pending: Record<string, Deferred[]> = {};
  beforeEach(() => {
    vi.useFakeTimers();
    for (const cmd of ["system_performance_snapshot", "system_idle_snapshot", "system_temperature_snapshot"]) {
      pending[cmd] = [];
      fake.on(cmd, () => {
        const d = deferred();
        pending[cmd].push(d);
        return d.promise;
      });
    }
  });
  const count = (cmd: string) => fake.callsOf(cmd).length;
  const answer = async (cmd: string) => {
    pending[cmd].at(-1)!.resolve(payload(cmd));
    await act(() => flush());
  };

  it("keeps one call of each snapshot in flight, every 2 s and 5 s, and none while hidden or after unmount", async () => {
    const view = render(<Performance visible={false} />);
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    expect(fake.calls).toEqual([]);
    view.rerender(<Performance visible />);
    await act(() => flush());
    expect([count("system_performance_snapshot"), count("system_idle_snapshot"), count("system_temperature_snapshot")]).toEqual([1, 1, 1]);
    // Unanswered: no second call, however long.
    await act(async () => void (await vi.advanceTimersByTimeAsync(10000)));
    expect([count("system_performance_snapshot"), count("system_idle_snapshot"), count("system_temperature_snapshot")]).toEqual([1, 1, 1]);
    await answer("system_performance_snapshot");
    await answer("system_idle_snapshot");
    await answer("system_temperature_snapshot");
    expect(screen.getByText("AMD EPYC")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    expect([count("system_performance_snapshot"), count("system_idle_snapshot"), count("system_temperature_snapshot")]).toEqual([2, 2, 1]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(count("system_temperature_snapshot")).toBe(2);
    await answer("system_performance_snapshot");
    view.rerender(<Performance visible={false} />);
    await act(async () => void (await vi.advanceTimersByTimeAsync(10000)));
    expect(count("system_performance_snapshot")).toBe(2);
    view.rerender(<Performance visible />);
    await act(() => flush());
    expect(count("system_performance_snapshot")).toBe(3);
    await answer("system_performance_snapshot");
    view.unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(10000)));
    expect(count("system_performance_snapshot")).toBe(3);
  });
});

describe("shutdown plans", () => {
  const refusal = payload("schedule_system_shutdown-out-of-range");
  beforeEach(() => {
    fake.on("get_shutdown_plan", () => payload("get_shutdown_plan"));
    fake.on("schedule_system_shutdown", (a) =>
      (a.delaySeconds as number) < 60 || (a.delaySeconds as number) > 2592000 ? Promise.reject(refusal) : payload("shutdown-plan-countdown"),
    );
    fake.on("arm_render_shutdown", () => Promise.reject(payload("arm_render_shutdown-not-rendering")));
    fake.on("cancel_system_shutdown", () => payload("get_shutdown_plan"));
  });
  const set = (name: string, value: string) => fireEvent.input(document.querySelector(`input[name="${name}"]`)!, { target: { value } });

  it.each([
    ["0", "59", 59, refusal],
    ["1", "0", 60, null],
    ["43200", "0", 2592000, null],
    ["43200", "1", 2592001, refusal],
    ["-1", "0", 0, refusal],
  ])("a countdown of %s min %s s asks first and sends %i", async (min, sec, delaySeconds, shown) => {
    render(<Shutdown visible />);
    await waitFor(() => expect(fake.callsOf("get_shutdown_plan")).toEqual([{}]));
    set("minutes", min);
    set("seconds", sec);
    fireEvent.click(document.querySelector("fieldset button")!);
    expect(fake.callsOf("schedule_system_shutdown")).toEqual([]);
    fireEvent.click(screen.getByText("确定"));
    await waitFor(() => expect(fake.callsOf("schedule_system_shutdown")).toEqual([{ delaySeconds, mode: "countdown" }]));
    if (shown) expect((await screen.findByRole("alert")).textContent).toBe(shown);
    else await screen.findByText("已开始关机倒计时");
  });

  it("arms a render condition after asking, shows the refusal, and cancels", async () => {
    render(<Shutdown visible />);
    fireEvent.change(document.querySelector('select[name="condition"]')!, { target: { value: "blender" } });
    fireEvent.click(screen.getByText("渲染完成后关机"));
    fireEvent.click(screen.getByText("确定"));
    expect((await screen.findByRole("alert")).textContent).toBe(payload("arm_render_shutdown-not-rendering"));
    expect(fake.callsOf("arm_render_shutdown")).toEqual([{ condition: "blender" }]);
    act(() => fake.send("shutdown-plan-changed", payload("shutdown-plan-render")));
    await screen.findByText("等待Blender 渲染完成");
    fireEvent.click(screen.getByText("取消"));
    await screen.findByText("当前没有关机计划");
    expect(fake.callsOf("cancel_system_shutdown")).toEqual([{}]);
  });

  it("replaces the shown plan on shutdown-plan-changed and counts down to its time", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    const plan = payload("shutdown-plan-countdown");
    vi.setSystemTime((plan.targetAt - 90) * 1000);
    render(<Shutdown visible />);
    await screen.findByText("当前没有关机计划");
    act(() => fake.send("shutdown-plan-changed", plan));
    await screen.findByText("已开始关机倒计时");
    expect(document.querySelector(".countdown")?.textContent).toBe("剩余 00:01:30");
    act(() => void vi.advanceTimersByTime(2000));
    expect(document.querySelector(".countdown")?.textContent).toBe("剩余 00:01:28");
  });
});

describe("input-method guard", () => {
  beforeEach(() => {
    fake.on("list_input_method_guard_layouts", () => payload("list_input_method_guard_layouts"));
    fake.on("set_input_method_guard_target", (a) => ({ ...payload("input_method_guard_status"), message: `目标英文输入法已设为 ${a.inputMethodId}。` }));
    fake.on("set_input_method_guard_chinese_target", () => Promise.reject("请先暂停英文锁定，再修改中文输入法。"));
    fake.on("set_input_method_guard_enabled", (a) => ({ ...payload("input_method_guard_status"), enabled: a.enabled }));
  });

  it("sends the switch and both targets with their exact keys, and follows the status event", async () => {
    fake.on("input_method_guard_status", () => payload("input_method_guard_status"));
    render(<InputGuard />);
    await screen.findByText("英文锁定已暂停。");
    const english = document.querySelector('select[name="set_input_method_guard_target"]')!;
    await waitFor(() => expect([...english.querySelectorAll("option")].map((o) => o.value)).toEqual(["", "00000409", "00000809"]));
    fireEvent.change(english, { target: { value: "00000809" } });
    await screen.findByText("目标英文输入法已设为 00000809。");
    fireEvent.change(document.querySelector('select[name="set_input_method_guard_chinese_target"]')!, { target: { value: "E0200804" } });
    expect((await screen.findByRole("alert")).textContent).toBe("请先暂停英文锁定，再修改中文输入法。");
    fireEvent.click(document.querySelector('input[name="guard"]')!);
    await waitFor(() => expect(fake.callsOf("set_input_method_guard_enabled")).toEqual([{ enabled: true }]));
    expect(fake.callsOf("set_input_method_guard_target")).toEqual([{ inputMethodId: "00000809" }]);
    expect(fake.callsOf("set_input_method_guard_chinese_target")).toEqual([{ inputMethodId: "E0200804" }]);
    act(() => fake.send("input-method-guard-status", { ...payload("input_method_guard_status"), enabled: true, message: "英文锁定已启用，中文输入法将保持英文模式。" }));
    await screen.findByText("英文锁定已启用，中文输入法将保持英文模式。");
  });

  it("keeps both chosen targets shown when switching answers a status without them", async () => {
    const [us, , pinyin] = payload("list_input_method_guard_layouts");
    fake.on("input_method_guard_status", () => ({ ...payload("input_method_guard_status"), targetInputMethod: us, chineseInputMethod: pinyin }));
    render(<InputGuard />);
    const english = document.querySelector('select[name="set_input_method_guard_target"]') as HTMLSelectElement;
    const chinese = document.querySelector('select[name="set_input_method_guard_chinese_target"]') as HTMLSelectElement;
    await waitFor(() => expect([english.value, chinese.value]).toEqual(["00000409", "E0200804"]));
    fireEvent.click(document.querySelector('input[name="guard"]')!);
    await waitFor(() => expect((document.querySelector('input[name="guard"]') as HTMLInputElement).checked).toBe(true));
    expect([english.value, chinese.value]).toEqual(["00000409", "E0200804"]);
    act(() => fake.send("input-method-guard-status", { ...payload("input_method_guard_status"), enabled: false }));
    await waitFor(() => expect((document.querySelector('input[name="guard"]') as HTMLInputElement).checked).toBe(false));
    expect([english.value, chinese.value]).toEqual(["00000409", "E0200804"]);
  });

  it("disables the controls where the system has no guard", async () => {
    fake.on("input_method_guard_status", () => payload("input-method-guard-status-unsupported"));
    render(<InputGuard />);
    await screen.findByText("当前系统不支持");
    expect([...document.querySelectorAll(".input-guard input, .input-guard select")].every((c) => (c as HTMLInputElement).disabled)).toBe(true);
  });
});

describe("caches, logs and the configuration", () => {
  it("cleans the chosen keys after asking and shows each item's outcome", async () => {
    fake.on("scan_software_caches", () => payload("scan_software_caches"));
    fake.on("clean_software_caches", () => payload("clean_software_caches"));
    render(<Caches />);
    fireEvent.click(screen.getByText("扫描缓存"));
    await waitFor(() => expect(document.querySelectorAll(".cache-entry").length).toBe(10));
    expect(document.querySelector('.cache-entry[data-key="chrome"] .size')?.textContent).toBe("5.0 KB");
    // An item whose folder this system lacks is marked and cannot be chosen.
    expect(document.querySelector('.cache-entry[data-key="edge"] .size')?.textContent).toBe("此系统上不存在");
    expect((document.querySelector('.cache-entry[data-key="edge"] input') as HTMLInputElement).disabled).toBe(true);
    for (const key of ["vscode", "chrome", "edge"]) fireEvent.click(document.querySelector(`.cache-entry[data-key="${key}"] input`)!);
    fireEvent.click(document.querySelector(`.cache-entry[data-key="edge"] input`)!);
    fireEvent.click(screen.getByText("清理所选"));
    screen.getByText("确定清理所选的 1 项缓存吗？");
    fireEvent.click(screen.getByText("确定"));
    await waitFor(() => expect(document.querySelector('.cleaned-item[data-key="chrome"]')?.textContent).toBe("Google Chrome：已释放 5.0 KB，删除 2 个文件，跳过 0 项"));
    expect(fake.callsOf("clean_software_caches")).toEqual([{ keys: ["chrome"] }]);
  });

  it("exports the last 10 minutes by default and reveals the file", async () => {
    fake.on("export_recent_system_logs", () => payload("export_recent_system_logs"));
    fake.on("reveal_file_path", () => null);
    render(<Logs />);
    fireEvent.click(screen.getByText("导出日志"));
    await screen.findByText(payload("export_recent_system_logs").path);
    fireEvent.click(screen.getByText("打开所在文件夹"));
    expect(fake.callsOf("export_recent_system_logs")).toEqual([{ minutes: 10 }]);
    expect(fake.callsOf("reveal_file_path")).toEqual([{ path: payload("export_recent_system_logs").path }]);
  });

  it("shows the configuration as a table and sends the drawn PNG's bytes", async () => {
    const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 255];
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue(`data:image/png;base64,${btoa(String.fromCharCode(...png))}`);
    const answers: unknown[] = [null, "/home/artist/Vantorel-PC-Config.png"];
    fake.on("system_hardware_configuration", () => payload("system_hardware_configuration"));
    fake.on("save_system_configuration_image", () => answers.shift());
    render(<Hardware />);
    fireEvent.click(screen.getByText("读取电脑配置"));
    await screen.findByText("系统与主机");
    screen.getByText("Debian GNU/Linux 12 (bookworm)");
    fireEvent.click(screen.getByText("保存为图片"));
    await waitFor(() => expect(fake.callsOf("save_system_configuration_image")).toEqual([{ pngBytes: png }]));
    expect(document.querySelector(".hardware .sys-notice")).toBeNull();
    fireEvent.click(screen.getByText("保存为图片"));
    await screen.findByText("/home/artist/Vantorel-PC-Config.png");
  });
});
