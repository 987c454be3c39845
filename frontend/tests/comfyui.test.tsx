import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ComfyStatus } from "../src/views/comfyui/ComfyStatus";
import { ComfyApps } from "../src/views/comfyui/ComfyApps";
import { DeepLinkCard } from "../src/views/comfyui/DeepLinkCard";
import { LocalResources } from "../src/views/comfyui/LocalResources";
import { formOverrides, type ApplicationInput } from "../src/lib/comfy";
import { deferred, flush, installFakeBridge, type FakeBridge } from "./fakeBridge";

const payload = <T = any>(name: string): T =>
  JSON.parse(readFileSync(join(process.cwd(), `tests/payloads/${name}.json`), "utf8")) as T;

const inputs = payload<ApplicationInput[]>("get_comfyui_application_inputs");
const workflows = payload("list_comfyui_resources");
const workflowPath = "/fixture/ComfyUI/user/default/workflows/text_to_image.json";
const running = payload("get_comfyui_status.running");
const stopped = payload("select_comfyui_root_path");
const starting = payload("start_comfyui");
const unconfigured = payload("get_comfyui_status.unconfigured");

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

const tick = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
};
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const progress = (p: Record<string, unknown>) =>
  act(() => fake.send("comfyui-download-progress", { fileIndex: 1, fileCount: 1, downloaded: 0, percent: 0, batchPercent: 0, ...p }));

describe("ComfyUI status", () => {
  const mount = (status: unknown, installation: unknown = payload("get_comfyui_installation")) => {
    fake.on("get_comfyui_status", () => status).on("get_comfyui_installation", () => installation);
    return render(<ComfyStatus visible />);
  };

  it("shows the phase, and offers stop only for a server the program started", async () => {
    mount(running);
    await screen.findByText("运行中");
    expect(screen.queryByRole("button", { name: "停止" })).toBeNull();
    expect(screen.queryByRole("button", { name: "启动" })).toBeNull();
    click("在浏览器中打开");
    expect(fake.callsOf("open_external")).toEqual([{ url: "http://127.0.0.1:8188" }]);
  });

  it("starts, then reads the status every 2 s while starting and stops reading once running", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let status: unknown = stopped;
    mount(stopped);
    fake.on("start_comfyui", () => (status = starting));
    fake.on("get_comfyui_status", () => status);
    await screen.findByText("已停止");
    click("启动");
    await screen.findByText("正在启动");
    const reads = () => fake.callsOf("get_comfyui_status").length;
    const before = reads();
    await act(() => tick(2100));
    expect(reads()).toBeGreaterThan(before);
    status = { ...running, managedProcess: true, pid: 7 };
    await act(() => tick(2100));
    await screen.findByText("运行中");
    const settled = reads();
    await act(() => tick(6000));
    expect(reads()).toBe(settled);
    expect(screen.getByRole("button", { name: "停止" })).toBeTruthy();
  });

  it.each([
    ["选择文件夹 with a port", "8190", () => click("选择文件夹"), "select_comfyui_root", { port: 8190 }],
    ["选择文件夹 without a port", "", () => click("选择文件夹"), "select_comfyui_root", {}],
    ["使用此路径", "9000", () => click("使用此路径"), "select_comfyui_root_path", { rootDirectory: "/srv/ComfyUI", port: 9000 }],
  ])("%s sends the exact arguments", async (_name, port, action, command, args) => {
    mount(unconfigured, null);
    fake.on("select_comfyui_root", () => null).on("select_comfyui_root_path", () => stopped);
    await screen.findByText("未配置");
    fireEvent.input(document.querySelector("input.port")!, { target: { value: port } });
    fireEvent.input(document.querySelector("input.root-path")!, { target: { value: "/srv/ComfyUI" } });
    action();
    await waitFor(() => expect(fake.callsOf(command)).toEqual([args]));
  });

  it("refuses a port outside 1–65535 without calling, and 浏览 fills the path field", async () => {
    mount(unconfigured, null);
    fake.on("browse_comfyui_root_folder", () => "/picked/ComfyUI");
    await screen.findByText("未配置");
    fireEvent.input(document.querySelector("input.port")!, { target: { value: "70000" } });
    click("选择文件夹");
    expect(fake.callsOf("select_comfyui_root")).toEqual([]);
    expect(screen.getAllByText("端口须为 1–65535 的整数。").length).toBeGreaterThan(0);
    click("浏览");
    await waitFor(() => expect((document.querySelector("input.root-path") as HTMLInputElement).value).toBe("/picked/ComfyUI"));
  });

  it("downloads the portable build: the chosen variant and a fresh run id, this run's progress only, one cancel", async () => {
    mount(unconfigured, null);
    const answer = deferred<unknown>();
    fake.on("download_and_install_comfyui_portable", () => answer.promise);
    fake.on("cancel_comfyui_download", () => null);
    await screen.findByText("未配置");
    fireEvent.change(document.querySelector(".comfy-portable select")!, { target: { value: "amd" } });
    click("一键安装");
    await waitFor(() => expect(fake.callsOf("download_and_install_comfyui_portable")).toHaveLength(1));
    const { variant, runId } = fake.callsOf("download_and_install_comfyui_portable")[0] as { variant: string; runId: string };
    expect(variant).toBe("amd");
    expect(runId).toMatch(/^comfyui-portable-/);
    expect(fake.listenerCount("comfyui-download-progress")).toBe(1);
    // Another run's events change nothing; this run's show its file, percent and whole-run percent.
    progress({ runId: "someone-else", fileName: "other.7z", percent: 90, batchPercent: 90 });
    expect(screen.queryByText("other.7z")).toBeNull();
    progress({ runId, fileName: "ComfyUI_windows_portable_amd.7z", downloaded: 50, total: 200, percent: 25, batchPercent: 25 });
    await screen.findByText("ComfyUI_windows_portable_amd.7z");
    expect(document.querySelector(".comfy-download [role=progressbar]")!.getAttribute("aria-valuenow")).toBe("25");
    progress({ runId, fileName: "正在解压安装包…", percent: 100, batchPercent: 100 });
    await screen.findByText("正在解压安装包…");
    click("取消");
    await waitFor(() => expect(fake.callsOf("cancel_comfyui_download")).toEqual([{ runId }]));
    fireEvent.click(screen.getByRole("button", { name: "正在取消…" }));
    expect(fake.callsOf("cancel_comfyui_download")).toHaveLength(1);
    answer.resolve({ rootDirectory: "", archiveBytes: 0, status: unconfigured, cancelled: true });
    await screen.findByText("下载已取消。");
    expect(fake.listenerCount("comfyui-download-progress")).toBe(0);
  });

  it("a cancelled picker (null) and a failure both remove the listener; the failure is shown unchanged", async () => {
    mount(unconfigured, null);
    let answer: () => unknown = () => null;
    fake.on("download_and_install_comfyui_portable", () => answer());
    await screen.findByText("未配置");
    click("一键安装");
    await waitFor(() => expect(fake.log.filter((l) => l.includes("comfyui-download-progress"))).toEqual(["listen comfyui-download-progress", "unlisten comfyui-download-progress"]));
    expect(document.querySelector(".error-text")).toBeNull();
    answer = () => Promise.reject("请先停止由 Vantorel 启动的 ComfyUI，再切换安装目录。");
    click("一键安装");
    expect((await screen.findByRole("alert")).textContent).toBe("请先停止由 Vantorel 启动的 ComfyUI，再切换安装目录。");
    expect(fake.listenerCount("comfyui-download-progress")).toBe(0);
  });
});

describe("download link", () => {
  it("takes the link at start and on the event, and downloads it as one request followed by its item", async () => {
    let link: unknown = null;
    fake.on("take_comfyui_download_deep_link", () => {
      const l = link;
      link = null;
      return l;
    });
    fake.on("get_client_device_id", () => "device-1");
    const answer = deferred<unknown>();
    fake.on("download_comfyui_online_resources", () => answer.promise);
    render(<DeepLinkCard />);
    await waitFor(() => expect(fake.callsOf("take_comfyui_download_deep_link")).toHaveLength(1));
    expect(document.querySelector(".comfy-link")).toBeNull();
    link = { resourceId: "12345", resourceSlug: "flux-dev" };
    await waitFor(() => expect(fake.listenerCount("comfyui-download-link")).toBe(1));
    act(() => fake.send("comfyui-download-link", null));
    await screen.findByText("flux-dev");
    fireEvent.change(document.querySelector(".comfy-link select")!, { target: { value: "LoRA" } });
    click("下载");
    await waitFor(() => expect(fake.callsOf("download_comfyui_online_resources")).toHaveLength(1));
    const args = fake.callsOf("download_comfyui_online_resources")[0] as Record<string, unknown>;
    expect(args).toEqual({
      resources: [{ id: "12345", title: "flux-dev", category: "LoRA", url: "/api/v1/resources/12345/download" }],
      runId: expect.stringMatching(/^comfyui-link-/),
      token: "",
      deviceId: "device-1",
    });
    // Progress is followed by item: another item of the same run is not this card's.
    progress({ runId: args.runId, itemId: "other", fileName: "other.safetensors", percent: 80 });
    expect(screen.queryByText("other.safetensors")).toBeNull();
    progress({ runId: args.runId, itemId: "12345", fileName: "flux-dev.safetensors", percent: 40 });
    await screen.findByText("flux-dev.safetensors");
    // A new link during the download is taken when the download has ended.
    link = { resourceId: "777", resourceSlug: "sdxl-vae" };
    act(() => fake.send("comfyui-download-link", null));
    expect(fake.callsOf("take_comfyui_download_deep_link")).toHaveLength(2);
    answer.resolve({
      downloaded: [],
      skipped: [],
      failed: [],
      manual: [{ id: "12345", title: "flux-dev", category: "LoRA", targetPath: null, bytes: 0, sha256: null, message: "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。" }],
      downloadedCount: 0,
      skippedCount: 0,
      failedCount: 0,
      manualCount: 1,
      cancelled: false,
    });
    await screen.findByText("sdxl-vae");
    expect(fake.callsOf("take_comfyui_download_deep_link")).toHaveLength(3);
    // The finished download's outcome stays beside the new link.
    expect(screen.getByText("该资源使用 Vantorel 受控下载地址，请登录客户端后重试。")).toBeTruthy();
    expect(fake.listenerCount("comfyui-download-progress")).toBe(0);
  });
});

describe("local resources", () => {
  it("pages by cursor with limit 200, and starts the walk again when the cursor expired", async () => {
    const page = payload("scan_comfyui_local_resources");
    let expired = true;
    fake.on("scan_comfyui_local_resources", (args) => {
      if (!args.cursor) return { ...page, nextCursor: "comfy-1-1", hasMore: true };
      if (expired) {
        expired = false;
        return Promise.reject(payload("scan_comfyui_local_resources.expired"));
      }
      return { ...page, nextCursor: null, hasMore: false };
    });
    render(<LocalResources />);
    await waitFor(() => expect(fake.callsOf("scan_comfyui_local_resources").length).toBeGreaterThanOrEqual(4));
    expect(fake.callsOf("scan_comfyui_local_resources").slice(0, 4)).toEqual([
      { limit: 200 },
      { limit: 200, cursor: "comfy-1-1" },
      { limit: 200 },
      { limit: 200, cursor: "comfy-1-1" },
    ]);
    expect(document.querySelector(".error-text")).toBeNull();
    // A category starts a new walk with the filter; its later pages go by cursor alone.
    fireEvent.change(document.querySelector(".comfy-resources select")!, { target: { value: "loras" } });
    await waitFor(() => expect(fake.callsOf("scan_comfyui_local_resources")).toContainEqual({ limit: 200, category: "loras" }));
  });
});

describe("application form", () => {
  const control = (id: string) => document.querySelector(`[data-input="${id}"]`)!;

  it.each([
    ["6:text", "textarea"],
    ["3:steps", "input[inputmode=decimal]"],
    ["3:sampler_name", "select"],
    ["4:ckpt_name", "select"],
  ])("renders %s as %s", async (id, selector) => {
    await openForm();
    expect(control(id).querySelector(selector)).toBeTruthy();
  });

  it("renders a media input with 选择文件, whose prepared file name becomes the value sent", async () => {
    await openForm();
    fake.on("select_comfyui_application_input_file", () => "/home/me/photo.png");
    fake.on("prepare_comfyui_application_input", () => ({ filename: "photo.png", mediaType: "image", bytes: 79, copied: true }));
    fireEvent.click(control("10:image").querySelector("button")!);
    await waitFor(() => expect(control("10:image").textContent).toContain("photo.png"));
    expect(fake.callsOf("select_comfyui_application_input_file")).toEqual([{ mediaType: "image" }]);
    expect(fake.callsOf("prepare_comfyui_application_input")).toEqual([{ sourcePath: "/home/me/photo.png" }]);
    await run();
    expect(fake.callsOf("run_comfyui_workflow")[0].overrides).toEqual([{ nodeId: "10", inputName: "image", value: "photo.png" }]);
  });

  it("folds the advanced group and shows each input's help", async () => {
    await openForm();
    const advanced = [...document.querySelectorAll("details.app-group")];
    expect(advanced.map((d) => d.querySelector("summary")!.textContent)).toEqual(["高级参数"]);
    expect((advanced[0] as HTMLDetailsElement).open).toBe(false);
    expect(control("6:text").querySelector(".hint")!.textContent).toContain(inputs.find((i) => i.id === "6:text")!.help);
  });

  it.each([
    ["a changed prompt", { "6:text": "a stone table" }, [{ nodeId: "6", inputName: "text", value: "a stone table" }]],
    ["a value set back to the workflow's", { "6:text": "a wooden chair", "3:steps": "20" }, []],
    ["an integer", { "3:steps": "30" }, [{ nodeId: "3", inputName: "steps", value: 30 }]],
    ["a decimal", { "3:cfg": "6.5" }, [{ nodeId: "3", inputName: "cfg", value: 6.5 }]],
    ["a choice", { "3:sampler_name": "dpmpp_2m" }, [{ nodeId: "3", inputName: "sampler_name", value: "dpmpp_2m" }]],
    ["a switch", { "12:mode": false }, [{ nodeId: "12", inputName: "mode", value: false }]],
  ])("edits → overrides: %s", (_name, edits, expected) => {
    const withSwitch = [...inputs, { ...inputs[0], id: "12:mode", nodeId: "12", inputName: "mode", kind: "boolean" as const, value: true }];
    expect(formOverrides(withSwitch, edits)).toEqual({ overrides: expected, invalid: [] });
  });

  it("a number field without a number is not sent", () => {
    expect(formOverrides(inputs, { "3:steps": "2x" })).toEqual({ overrides: [], invalid: ["3:steps"] });
  });

  it("runs with the changed prompt only and a stable client id, polls every second until completed, then shows the output", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await openForm();
    fireEvent.input(control("6:text").querySelector("textarea")!, { target: { value: "a stone table" } });
    const task = { ...payload<Record<string, unknown>>("get_comfyui_workflow_task.completed"), status: "running", message: "ComfyUI 正在执行。", outputs: [] };
    let answer: unknown = task;
    fake.on("get_comfyui_workflow_task", () => answer);
    await run();
    const args = fake.callsOf("run_comfyui_workflow")[0];
    expect(args).toEqual({ path: workflowPath, overrides: [{ nodeId: "6", inputName: "text", value: "a stone table" }], clientId: expect.stringMatching(/^vantorel-page-/) });
    await screen.findByText("ComfyUI 正在执行。");
    expect(document.querySelector(".output img")).toBeNull();
    answer = payload("get_comfyui_workflow_task.completed");
    await act(() => tick(1100));
    await screen.findByText("ComfyUI 已完成，结果已收集。");
    const img = document.querySelector(".output img") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("asset://localhost/" + encodeURIComponent("/fixture/ComfyUI/output/vantorel_00001_.png"));
    const asked = fake.callsOf("get_comfyui_workflow_task").length;
    await act(() => tick(5000));
    expect(fake.callsOf("get_comfyui_workflow_task").length).toBe(asked);
    expect(fake.callsOf("get_comfyui_workflow_task")[0]).toEqual({ promptId: "fake-prompt-1" });
    // A second run keeps the page's client id.
    await run();
    expect(fake.callsOf("run_comfyui_workflow")[1].clientId).toBe(args.clientId);
    fake.on("save_comfyui_output_file", () => "/home/me/out.png");
    click("保存到…");
    await screen.findByText("已保存到 /home/me/out.png");
    expect(fake.callsOf("save_comfyui_output_file")).toEqual([{ sourcePath: "/fixture/ComfyUI/output/vantorel_00001_.png" }]);
  });

  it.each(["failed", "stopped"])("stops polling at %s", async (status) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await openForm();
    fake.on("get_comfyui_workflow_task", () => ({ promptId: "fake-prompt-1", status, message: `msg-${status}`, outputs: [] }));
    await run();
    await screen.findByText(`msg-${status}`);
    const asked = fake.callsOf("get_comfyui_workflow_task").length;
    await act(() => tick(4000));
    expect(fake.callsOf("get_comfyui_workflow_task").length).toBe(asked);
  });

  it("stops polling on unmount; 停止 sends the prompt id and shows its answer", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const view = await openForm();
    fake.on("get_comfyui_workflow_task", () => ({ promptId: "fake-prompt-1", status: "queued", message: "ComfyUI 正在队列中等待。", outputs: [] }));
    fake.on("cancel_comfyui_workflow_task", () => payload("cancel_comfyui_workflow_task"));
    await run();
    await screen.findByText("ComfyUI 正在队列中等待。");
    click("停止");
    await screen.findByText(payload<string>("cancel_comfyui_workflow_task"));
    expect(fake.callsOf("cancel_comfyui_workflow_task")).toEqual([{ promptId: "fake-prompt-1" }]);
    view.unmount();
    const asked = fake.callsOf("get_comfyui_workflow_task").length;
    await act(() => tick(4000));
    expect(fake.callsOf("get_comfyui_workflow_task").length).toBe(asked);
  });

  it("shows the server's refusal unchanged, and disables the controls while a run is submitted", async () => {
    await openForm();
    const answer = deferred<unknown>();
    fake.on("run_comfyui_workflow", () => answer.promise);
    click("运行");
    await screen.findByText("正在提交…");
    await waitFor(() => expect(fake.callsOf("run_comfyui_workflow")).toHaveLength(1));
    expect((screen.getByRole("button", { name: "运行" }) as HTMLButtonElement).disabled).toBe(true);
    expect((control("6:text").querySelector("textarea") as HTMLTextAreaElement).disabled).toBe(true);
    const refusal = payload("run_comfyui_workflow.refused") as string;
    answer.reject(refusal);
    // Its items, joined with "<br>", are shown as lines.
    const alert = await screen.findByRole("alert");
    expect(refusal).toContain("<br>");
    expect(alert.textContent).toBe(refusal.split("<br>").join(""));
    expect(alert.querySelectorAll("br")).toHaveLength(refusal.split("<br>").length - 1);
    expect(fake.callsOf("get_comfyui_workflow_task")).toEqual([]);
  });

  it("lists missing nodes with their package, installs one, and shows the preflight's reports", async () => {
    await openForm();
    await screen.findByText("ImpactWildcardProcessor");
    fake.on("download_and_install_custom_node", () => "已安装 ComfyUI_Impact_Pack");
    click("安装");
    await screen.findByText("已安装 ComfyUI_Impact_Pack");
    expect(fake.callsOf("download_and_install_custom_node")).toEqual([{ repo: "ltdrdata/ComfyUI-Impact-Pack", packageName: "ComfyUI_Impact_Pack" }]);
    fake.on("preflight_comfyui_workflow", () => ({
      ...payload<Record<string, unknown>>("preflight_comfyui_workflow"),
      invalidInputs: [{ nodeId: "3", classType: "KSampler", inputName: "sampler_name", label: "KSampler · sampler_name", value: "x", allowedValues: ["euler", "dpmpp_2m"] }],
    }));
    fake.on("detect_missing_workflow_inputs", () => payload("detect_missing_workflow_inputs"));
    fireEvent.input(control("3:steps").querySelector("input")!, { target: { value: "25" } });
    click("检查");
    await screen.findByText("可选值：euler、dpmpp_2m");
    expect(fake.callsOf("preflight_comfyui_workflow")).toEqual([{ path: workflowPath, overrides: [{ nodeId: "3", inputName: "steps", value: 25 }] }]);
    expect(fake.callsOf("detect_missing_workflow_inputs")).toEqual([{ path: workflowPath }]);
    // A canvas workflow: the input-file check refuses it, the preflight's report is shown alone.
    fake.on("detect_missing_workflow_inputs", () => Promise.reject("该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。"));
    fake.on("preflight_comfyui_workflow", () => ({ missingNodes: [], missingInputs: [], invalidInputs: [], cloudServices: [] }));
    click("检查");
    await waitFor(() => expect(fake.callsOf("detect_missing_workflow_inputs")).toHaveLength(2));
    await screen.findByText("检查通过：节点、输入文件和参数均可用。");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("downloads dependencies with its own run id and saves the workflow as an application", async () => {
    await openForm();
    fake.on("analyze_comfyui_workflow_dependencies", () => payload("analyze_comfyui_workflow_dependencies"));
    fake.on("download_comfyui_workflow_dependencies", () => ({ downloaded: [], skipped: [], failed: [], downloadedCount: 0, skippedCount: 0, failedCount: 0, cancelled: false }));
    click("依赖");
    click(await screen.findByRole("button", { name: "下载依赖" }).then(() => "下载依赖"));
    expect(document.querySelector(".deps li")!.textContent).toBe("sd15.safetensors 已在本地/fixture/ComfyUI/models/checkpoints/sd15.safetensors");
    await waitFor(() => expect(fake.callsOf("download_comfyui_workflow_dependencies")).toHaveLength(1));
    expect(fake.callsOf("download_comfyui_workflow_dependencies")[0]).toEqual({ path: workflowPath, runId: expect.stringMatching(/^comfyui-deps-/) });
    await waitFor(() => expect(fake.listenerCount("comfyui-download-progress")).toBe(0));
    fake.on("save_comfyui_workflow_as_custom_application", () => ({ title: "文生图 (2)", path: "/fixture/ComfyUI/user/default/workflows/自建应用/文生图 (2).json", relativePath: "user/default/workflows/自建应用/文生图 (2).json" }));
    fireEvent.input(document.querySelector("input.app-name")!, { target: { value: "文生图" } });
    click("另存为应用");
    await screen.findByText("已另存为应用“文生图 (2)”：user/default/workflows/自建应用/文生图 (2).json");
    expect(fake.callsOf("save_comfyui_workflow_as_custom_application")).toEqual([{ sourcePath: workflowPath, title: "文生图" }]);
  });
});

async function openForm() {
  fake.on("list_comfyui_resources", () => workflows);
  fake.on("get_comfyui_application_inputs", () => inputs);
  fake.on("detect_missing_custom_nodes", () => payload("detect_missing_custom_nodes"));
  fake.on("run_comfyui_workflow", () => payload("run_comfyui_workflow"));
  fake.on("get_comfyui_workflow_task", () => payload("get_comfyui_workflow_task.completed"));
  const view = render(<ComfyApps />);
  const canvas = await screen.findByRole("button", { name: "canvas" });
  expect((canvas as HTMLButtonElement).disabled).toBe(true);
  fireEvent.click(screen.getByRole("button", { name: "text_to_image" }));
  await waitFor(() => expect(document.querySelector('[data-input="6:text"]')).toBeTruthy());
  expect(fake.callsOf("get_comfyui_application_inputs")).toEqual([{ path: workflowPath }]);
  expect(fake.callsOf("detect_missing_custom_nodes")).toEqual([{ path: workflowPath }]);
  return view;
}

async function run() {
  const before = fake.callsOf("run_comfyui_workflow").length;
  fireEvent.click(screen.getByRole("button", { name: "运行" }));
  await waitFor(() => expect(fake.callsOf("run_comfyui_workflow").length).toBe(before + 1));
  await flush();
}
