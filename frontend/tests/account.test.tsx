import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { AccountPanel } from "../src/views/Account";
import { Downloads } from "../src/views/Downloads";
import { Messages } from "../src/views/Messages";
import { refreshSession, setSession } from "../src/lib/session";
import { resetDownloads, startDownload, type DownloadRequest } from "../src/lib/downloads";
import { deferred, flush, installFakeBridge, type FakeBridge } from "./fakeBridge";
import { payload } from "./payloads";

let fake: FakeBridge;
const deviceId = payload("get_client_device_id");

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge();
  fake.on("get_client_device_id", () => deviceId);
  setSession({ kind: "checking" });
  resetDownloads();
});

const typeInto = (name: string, value: string) =>
  fireEvent.input(document.querySelector(`input[name="${name}"]`)!, { target: { value } });

describe("session at start and from the tray", () => {
  it.each([
    ["refreshed", "已登录"],
    ["temporarily-unavailable", "网络暂不可用"],
  ])("answers %s with its state", async (word, text) => {
    fake.on("refresh_client_authentication", () => word);
    render(<AccountPanel />);
    await act(() => refreshSession());
    await screen.findByText(text);
  });

  it("shows the sign-in form when rejected, and retries after a network failure", async () => {
    const answers = ["temporarily-unavailable", payload("refresh_client_authentication")];
    fake.on("refresh_client_authentication", () => answers.shift());
    render(<AccountPanel />);
    await act(() => refreshSession());
    fireEvent.click(await screen.findByText("重试"));
    await screen.findByText("登录");
    expect(fake.callsOf("refresh_client_authentication")).toEqual([{}, {}]);
  });
});

describe("sign-in", () => {
  beforeEach(() => setSession({ kind: "signedOut" }));

  it("sends the e-mail and password exactly as typed with the device id, and keeps only the e-mail", async () => {
    fake.on("client_login", () => payload("client_login"));
    render(<AccountPanel />);
    typeInto("email", "  artist@example.com ");
    typeInto("password", " p w ");
    fireEvent.click(screen.getByText("登录"));
    await screen.findByText("已登录");
    expect(fake.callsOf("client_login")).toEqual([{ apiBase: "", email: "  artist@example.com ", password: " p w ", deviceId }]);
    const stored = Object.keys(localStorage).map((k) => localStorage.getItem(k) ?? "");
    expect(stored).toContain("  artist@example.com ");
    expect(stored.some((v) => v.includes(" p w "))).toBe(false);
    // Signed out again: the form remembers the address, never the password.
    fake.on("revoke_client_authentication", () => true);
    fireEvent.click(screen.getByText("退出登录"));
    await screen.findByText("已退出登录");
    expect((document.querySelector('input[name="email"]') as HTMLInputElement).value).toBe("  artist@example.com ");
    expect((document.querySelector('input[name="password"]') as HTMLInputElement).value).toBe("");
  });

  it("lists the sessions the reply names and signs in again with the chosen one removed", async () => {
    const answers = [payload("client_login-remove-device"), payload("client_login")];
    fake.on("client_login", () => answers.shift());
    render(<AccountPanel />);
    typeInto("email", "artist@example.com");
    typeInto("password", "secret");
    fireEvent.click(screen.getByText("登录"));
    await screen.findByText("deviceName: 笔记本");
    screen.getByText("lastActiveAt: 2026-12-01 20:14");
    fireEvent.click(document.querySelector('input[value="s-57"]')!);
    fireEvent.click(screen.getByText("移除并登录"));
    await screen.findByText("已登录");
    expect(fake.callsOf("client_login")).toEqual([
      { apiBase: "", email: "artist@example.com", password: "secret", deviceId },
      { apiBase: "", email: "artist@example.com", password: "secret", deviceId, removeSessionId: "s-57" },
    ]);
  });

  it("shows the command's refusal unchanged", async () => {
    fake.on("client_login", () => Promise.reject(payload("client_login-blank")));
    render(<AccountPanel />);
    typeInto("email", "   ");
    typeInto("password", "x");
    fireEvent.click(screen.getByText("登录"));
    expect((await screen.findByRole("alert")).textContent).toBe("请输入邮箱和密码");
  });

  it.each([
    [true, "已退出登录"],
    [false, "已退出本机登录（服务器未确认）"],
  ])("sign-out answered %s", async (answer, text) => {
    setSession({ kind: "signedIn" });
    fake.on("revoke_client_authentication", () => answer);
    render(<AccountPanel />);
    fireEvent.click(screen.getByText("退出登录"));
    await screen.findByText(text);
    screen.getByText("登录");
  });
});

const resource: DownloadRequest = {
  kind: "resource",
  title: "橡木椅",
  args: {
    url: "https://www.example.com/api/v1/downloads/res-77",
    token: "",
    resourceId: "res-77",
    slug: "oak-chair",
    title: "橡木椅",
    category: "模型",
    fileType: "zip",
    fileSize: 2097152,
  },
};
const dcc: DownloadRequest = { kind: "dcc", title: "Octane 2026.1", args: { versionId: "v-octane", sourceId: null, expectedSha256: "" } };
const plugin: DownloadRequest = {
  kind: "plugin",
  title: "Quick UV",
  args: {
    apiBase: "",
    token: "",
    versionId: "v-3",
    pluginId: "p-9",
    slug: "quick-uv",
    name: "Quick UV",
    version: "1.2.0",
    platform: "linux",
    blenderVersion: "4.2",
    extensionsDirectory: "/home/artist/.config/blender/4.2/extensions/user_default",
  },
};

describe("downloads", () => {
  it("sends nothing while signed out", async () => {
    setSession({ kind: "signedOut" });
    render(<Downloads />);
    screen.getByText("请先登录账号");
    for (const r of [resource, dcc, plugin]) await expect(startDownload(r)).rejects.toBe("请先登录账号");
    expect(fake.calls).toEqual([]);
  });

  it("starts each kind with its command's exact keys and follows only its own events", async () => {
    setSession({ kind: "signedIn" });
    const running = { res: deferred(), dcc: deferred(), plugin: deferred() };
    fake.on("download_resource_file", () => running.res.promise);
    fake.on("download_dcc_package", () => running.dcc.promise);
    fake.on("download_and_install", () => running.plugin.promise);
    fake.on("reveal_file_path", () => null);
    render(<Downloads />);
    const done = [startDownload(resource), startDownload(dcc), startDownload(plugin)];
    await flush();
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["download_resource_file", resource.args],
      ["download_dcc_package", dcc.args],
      ["download_and_install", plugin.args],
    ]);
    const row = (kind: string) => document.querySelector(`.download-row[data-kind="${kind}"]`)!;
    await waitFor(() => expect(row("plugin").querySelector(".progress")?.getAttribute("data-kind")).toBe("indeterminate"));
    // Another download's id, or the other event, changes nothing.
    act(() => {
      fake.send("resource-download-progress", { ...payload("resource-download-progress"), id: "res-other" });
      fake.send("dcc-package-download-progress", payload("resource-download-progress"));
    });
    expect(row("resource").querySelector(".progress")?.getAttribute("data-kind")).toBe("indeterminate");
    act(() => {
      fake.send("resource-download-progress", payload("resource-download-progress"));
      fake.send("dcc-package-download-progress", payload("dcc-package-download-progress"));
    });
    await waitFor(() => expect(row("resource").querySelector(".progress-value")?.textContent).toBe("50% (1.0 MB／2.0 MB)"));
    expect(row("dcc").querySelector(".progress")?.getAttribute("data-kind")).toBe("bytes");
    expect(row("dcc").querySelector(".progress-value")?.textContent).toBe("512 KB");

    running.res.resolve(payload("download_resource_file"));
    running.dcc.resolve(payload("download_dcc_package-saved"));
    running.plugin.resolve(payload("download_and_install"));
    await Promise.all(done);
    await waitFor(() => expect(row("plugin").textContent).toContain("已安装"));
    expect(row("dcc").textContent).toContain(payload("download_dcc_package-saved").filePath);
    fireEvent.click(row("resource").querySelector("button")!);
    expect(fake.callsOf("reveal_file_path")).toEqual([{ path: payload("download_resource_file").filePath }]);
  });

  it.each([
    ["https://pan.example.com/s/abc123", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["pan.example.com/s/abc", false],
  ])("an outside link %s is opened in the browser only when it is a web address", async (url, opens) => {
    setSession({ kind: "signedIn" });
    fake.on("download_dcc_package", () => ({ ...payload("download_dcc_package-external"), externalUrl: url }));
    fake.on("open_external", () => null);
    render(<Downloads />);
    await act(async () => void (await startDownload(dcc)));
    const row = document.querySelector(".download-row")!;
    const button = [...row.querySelectorAll("button")].find((b) => b.textContent === "在浏览器中打开");
    expect(!!button).toBe(opens);
    if (button) fireEvent.click(button);
    else expect(row.textContent).toContain(url);
    expect(fake.callsOf("open_external")).toEqual(opens ? [{ url }] : []);
  });

  it("shows a failure message unchanged", async () => {
    setSession({ kind: "signedIn" });
    fake.on("download_dcc_package", () => Promise.reject("安装包校验失败，请重新下载"));
    render(<Downloads />);
    await act(async () => void (await startDownload(dcc)));
    expect(screen.getByRole("alert").textContent).toBe("安装包校验失败，请重新下载");
  });
});

describe("messages", () => {
  const all = payload("message_records_load");
  const byPartner: Record<number, unknown> = { 1001: payload("message_records_load-1001"), 2002: payload("message_records_load-2002") };

  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    fake.on("message_records_load", (a) => (a.partnerUid === undefined ? all : byPartner[a.partnerUid as number]));
    fake.on("message_records_mark_read", () => null);
    fake.on("message_image_absolute_path", (a) =>
      a.name === "lamp.png" ? payload("message_image_absolute_path") : Promise.reject(payload("message_image_absolute_path-missing")),
    );
    fake.on("message_image_read", () => payload("message_image_read"));
  });

  const conversation = (uid: number) => document.querySelector(`.conversation[data-uid="${uid}"]`) as HTMLElement;

  it("groups by partner with unread counts; opening loads the partner and marks read only with unread rows", async () => {
    render(<Messages visible />);
    await waitFor(() => expect(document.querySelectorAll(".conversation").length).toBe(2));
    expect(fake.callsOf("message_records_load")[0]).toEqual({});
    expect([...document.querySelectorAll(".conversation .name")].map((n) => n.textContent)).toEqual(["林木", "客服小周"]);
    expect(conversation(1001).querySelector(".unread")?.textContent).toBe("2 条未读");
    expect(conversation(1001).querySelector(".role")?.textContent).toBe("设计师");
    expect(conversation(2002).querySelector(".unread")).toBeNull();

    fireEvent.click(conversation(2002));
    await screen.findByText("发送失败");
    expect(fake.callsOf("message_records_load")[1]).toEqual({ partnerUid: 2002 });
    expect(fake.callsOf("message_records_mark_read")).toEqual([]);
    fireEvent.click(screen.getByText("返回会话列表"));

    await waitFor(() => expect(conversation(1001)).toBeTruthy());
    fireEvent.click(conversation(1001));
    await screen.findByText("发送中");
    expect([...document.querySelectorAll(".message")].map((m) => m.getAttribute("data-id"))).toEqual(["m-1001", "m-1002", "m-1003"]);
    await waitFor(() => expect(fake.callsOf("message_records_mark_read")).toEqual([{ partnerUid: 1001 }]));
    // One image through the asset protocol, the other (no longer on disk by that name) inline.
    await waitFor(() => expect(document.querySelectorAll(".message img").length).toBe(2));
    const srcs = [...document.querySelectorAll(".message img")].map((i) => i.getAttribute("src"));
    expect(srcs).toEqual([`data:image/png;base64,${payload("message_image_read")}`, fake.assetUrl(payload("message_image_absolute_path"))]);
  });

  it("clears a conversation after confirmation and deletes exactly the images its rows named", async () => {
    fake.on("message_records_clear_partner", () => null);
    fake.on("message_image_delete", (a) => (a.name === "lamp.png" ? Promise.reject("删除图片失败：Permission denied") : null));
    render(<Messages visible />);
    await waitFor(() => expect(conversation(1001)).toBeTruthy());
    fireEvent.click(conversation(1001));
    await screen.findByText("发送中");
    fireEvent.click(screen.getByText("清空会话"));
    screen.getByText("确定清空与 林木 的全部本地消息吗？");
    expect(fake.callsOf("message_records_clear_partner")).toEqual([]);
    fireEvent.click(screen.getByText("确定"));
    await screen.findByText(/以下图片未能删除/);
    expect(fake.callsOf("message_records_clear_partner")).toEqual([{ partnerUid: 1001 }]);
    expect(fake.callsOf("message_image_delete")).toEqual([{ name: "image.png" }, { name: "lamp.png" }]);
    expect(screen.getByText(/以下图片未能删除/).textContent).toBe("以下图片未能删除：\nlamp.png：删除图片失败：Permission denied");
  });

  it("says so when there are no messages", async () => {
    fake.on("message_records_load", () => []);
    render(<Messages visible />);
    await screen.findByText("暂无消息");
  });
});
