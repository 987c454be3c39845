import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { virtualRange } from "../src/lib/virtual";
import { moveFocus, shortcutText } from "../src/lib/keys";
import { badgesOf, chooseThumbnail } from "../src/lib/thumbnail";
import { progressModel } from "../src/lib/progress";

describe("virtual range", () => {
  const cases: [string, Parameters<typeof virtualRange>[0], [number, number, number, number, number]][] = [
    ["top of a grid", { scrollTop: 0, viewportHeight: 400, rowHeight: 100, columns: 5, count: 1000, overscanRows: 2 }, [0, 30, 0, 20, 20000]],
    ["middle", { scrollTop: 1000, viewportHeight: 400, rowHeight: 100, columns: 5, count: 1000, overscanRows: 2 }, [40, 80, 50, 70, 20000]],
    ["part rows", { scrollTop: 1050, viewportHeight: 400, rowHeight: 100, columns: 5, count: 1000, overscanRows: 1 }, [45, 80, 50, 75, 20000]],
    ["end clamps", { scrollTop: 99999, viewportHeight: 400, rowHeight: 100, columns: 5, count: 1000, overscanRows: 2 }, [970, 1000, 980, 1000, 20000]],
    ["last row short", { scrollTop: 0, viewportHeight: 1000, rowHeight: 100, columns: 4, count: 10, overscanRows: 2 }, [0, 10, 0, 10, 300]],
    ["empty", { scrollTop: 0, viewportHeight: 400, rowHeight: 100, columns: 5, count: 0 }, [0, 0, 0, 0, 0]],
    ["zero columns count as one", { scrollTop: 0, viewportHeight: 200, rowHeight: 50, columns: 0, count: 100, overscanRows: 0 }, [0, 4, 0, 4, 5000]],
    ["100,000 rows at the end", { scrollTop: 1e9, viewportHeight: 600, rowHeight: 184, columns: 6, count: 100_000, overscanRows: 2 }, [99_966, 100_000, 99_978, 100_000, 3_066_728]],
  ];
  it.each(cases)("%s", (_n, input, [first, last, vf, vl, height]) => {
    const r = virtualRange(input);
    expect([r.first, r.last, r.visibleFirst, r.visibleLast, r.totalHeight]).toEqual([first, last, vf, vl, height]);
  });
});

describe("grid key moves", () => {
  // 23 items in 5 columns, 2 rows per page.
  const cases: [string, number, number | null][] = [
    ["ArrowRight", 4, 5],
    ["ArrowRight", 22, 22],
    ["ArrowLeft", 0, 0],
    ["ArrowLeft", 5, 4],
    ["ArrowDown", 2, 7],
    ["ArrowDown", 19, 19],
    ["ArrowDown", 17, 22],
    ["ArrowUp", 7, 2],
    ["ArrowUp", 3, 3],
    ["Home", 12, 0],
    ["End", 3, 22],
    ["PageDown", 1, 11],
    ["PageDown", 20, 22],
    ["PageUp", 12, 2],
    ["PageUp", 4, 0],
    ["Enter", 4, null],
  ];
  it.each(cases)("%s from %i", (key, from, to) => {
    expect(moveFocus(key, from, 5, 23, 2)).toBe(to);
  });
  it("does nothing in an empty grid", () => expect(moveFocus("End", 0, 5, 0, 2)).toBeNull());
});

describe("thumbnail choice", () => {
  const cases: [string, Record<string, string | undefined>, string | null][] = [
    ["render thumbnail first", { renderThumbnailPath: "/a", thumbnailPath: "/b", renderPreviewPath: "/c", previewPath: "/d" }, "/a"],
    ["blank render thumbnail skipped", { renderThumbnailPath: "  ", thumbnailPath: "/b", previewPath: "/d" }, "/b"],
    ["render preview before preview", { renderPreviewPath: "/c", previewPath: "/d" }, "/c"],
    ["preview last", { previewPath: "/d" }, "/d"],
    ["none", { renderThumbnailPath: "", thumbnailPath: "\t" }, null],
  ];
  it.each(cases)("%s", (_n, record, expected) => expect(chooseThumbnail(record)).toBe(expected));

  it("badges", () => {
    const r = { resourceId: "a", title: "", category: "", subcategory: "", filePath: "" };
    expect(badgesOf({ ...r, favorite: true, importMode: "link", importStatus: "missing" })).toEqual(["favorite", "link", "missing"]);
    expect(badgesOf({ ...r, importStatus: "pending" })).toEqual(["pending"]);
    expect(badgesOf({ ...r, importStatus: "ready" })).toEqual([]);
  });
});

describe("progress bar model", () => {
  const cases: [string, Parameters<typeof progressModel>[0], string, number | undefined][] = [
    ["percent", { percent: 42 }, "determinate", 42],
    ["percent clamps", { percent: 140 }, "determinate", 100],
    ["counts", { current: 1, total: 4 }, "determinate", 25],
    ["zero total is indeterminate", { current: 0, total: 0 }, "indeterminate", undefined],
    ["missing count", { total: 10 }, "indeterminate", undefined],
    ["bytes without total", { current: 2048, total: null, bytes: true }, "bytes", undefined],
    ["NaN percent falls back to counts", { percent: NaN, current: 3, total: 6 }, "determinate", 50],
    ["nothing", {}, "indeterminate", undefined],
  ];
  it.each(cases)("%s", (_n, input, kind, value) => {
    const m = progressModel(input);
    expect(m.kind).toBe(kind);
    if (m.kind === "determinate") {
      expect(m.value).toBe(value);
      expect(m.label).not.toContain("NaN");
    }
    if (m.kind === "bytes") expect(m.label).toBe("2.0 KB");
  });
});

describe("shortcut recorder texts", () => {
  const key = (code: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  const cases: [string, ReturnType<typeof key>, string | null][] = [
    ["Ctrl+Shift+KeyK", key("KeyK", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+K"],
    ["Alt+Period", key("Period", { altKey: true }), "Alt+."],
    ["Alt+F1 passed on", key("F1", { altKey: true }), "Alt+F1"],
    ["Ctrl+Digit7", key("Digit7", { ctrlKey: true }), "Ctrl+7"],
    ["Alt+Slash", key("Slash", { altKey: true }), "Alt+/"],
    ["Ctrl+Alt+BracketLeft", key("BracketLeft", { ctrlKey: true, altKey: true }), "Ctrl+Alt+["],
    ["modifier alone waits", key("ControlLeft", { ctrlKey: true }), null],
    ["a bare letter is passed on for the command to judge", key("KeyA"), "A"],
  ];
  it.each(cases)("%s", (_n, event, expected) => expect(shortcutText(event)).toBe(expected));
});

describe("the bridge's asset addresses", () => {
  it("round-trip spaces, #, %, ? and Chinese", () => {
    // The real bridge script, run against a stand-in of the shell's message handler.
    const source = readFileSync(join(process.cwd(), "assets", "event.js"), "utf8");
    const scope: Record<string, unknown> = {
      webkit: { messageHandlers: { vantorel: { postMessage: () => Promise.resolve(null) } } },
    };
    new Function("window", source)(scope);
    const bridge = scope.vantorel as { assetUrl: (p: string) => string };
    for (const path of ["/home/a b/c.png", "/x/#1.jpg", "/x/100%.png", "/x/what?.png", "/资源/椅子 预览.webp", "/a/%20b#c?d.png"]) {
      const url = bridge.assetUrl(path);
      expect(url.startsWith("asset://localhost/")).toBe(true);
      const rest = url.slice("asset://localhost/".length);
      expect(rest).not.toMatch(/[ #?]/);
      expect(decodeURIComponent(new URL(url).pathname.slice(1))).toBe(path);
    }
  });
});

describe("the bridge's answers", () => {
  // The shell answers every call in text through the reply's message; the bridge turns it back.
  const cases: [string, () => Promise<unknown>, { value?: unknown; error?: string }][] = [
    ["a result", () => Promise.reject(new Error('={"rows":[1,"二"],"more":null}')), { value: { rows: [1, "二"], more: null } }],
    ["a null result", () => Promise.reject(new Error("=null")), { value: null }],
    ["a failure", () => Promise.reject(new Error("!导入失败：磁盘已满")), { error: "导入失败：磁盘已满" }],
    ["a failure whose message starts with a mark", () => Promise.reject(new Error("!=x")), { error: "=x" }],
    ["the web view's own rejection", () => Promise.reject(new Error("page closed")), { error: "page closed" }],
    ["a plain value", () => Promise.resolve(7), { value: 7 }],
  ];
  it.each(cases)("%s", async (_n, reply, expected) => {
    const source = readFileSync(join(process.cwd(), "assets", "event.js"), "utf8");
    const scope: Record<string, unknown> = { webkit: { messageHandlers: { vantorel: { postMessage: reply } } } };
    new Function("window", source)(scope);
    const bridge = scope.vantorel as { invoke: (cmd: string) => Promise<unknown> };
    const outcome = await bridge.invoke("any").then(
      (value) => ({ value }),
      (error: unknown) => ({ error: error as string }),
    );
    expect(outcome).toEqual(expected);
  });
});
