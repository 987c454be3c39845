import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { ErrorMessage } from "../src/components/ErrorMessage";
import { ShortcutRecorder } from "../src/components/ShortcutRecorder";
import { VirtualGrid } from "../src/components/VirtualGrid";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

describe("failure messages", () => {
  const cases: [string, string][] = [
    ["full-width colon", "统计本地资源失败：database is locked"],
    ["corner brackets", "无法删除「椅子」：文件正在使用"],
    ["joined parts", "第一项失败；第二项失败；第三项失败"],
    ["leading blanks", "   \n  前导空白"],
    ["2,000 characters", "长".repeat(1000) + "x".repeat(1000)],
  ];
  it.each(cases)("%s shown byte for byte", (_n, message) => {
    const { container } = render(<ErrorMessage message={message} />);
    const text = container.querySelector(".error-text")!;
    expect(text.textContent).toBe(message);
    expect(text.tagName).toBe("PRE");
  });
});

describe("messages joined with <br>", () => {
  it("shows each item on its own line, as text, never as HTML", () => {
    const message = "Prompt outputs failed validation<br>节点 3（KSampler）：<b>Value</b> not in list<br>";
    const { container } = render(<ErrorMessage message={message} />);
    const text = container.querySelector(".error-text")!;
    expect(text.querySelectorAll("br")).toHaveLength(2);
    expect(text.querySelector("b")).toBeNull();
    expect(text.textContent).toBe("Prompt outputs failed validation节点 3（KSampler）：<b>Value</b> not in list");
    expect(text.innerHTML).not.toContain("&lt;br&gt;");
  });
});

describe("shortcut recorder", () => {
  let fake: FakeBridge;
  const status = { enabled: true, shortcut: "Alt+.", registered: true };
  beforeEach(() => {
    fake = installFakeBridge();
    fake.on("set_desktop_icon_shortcut_capture", () => null);
  });
  const captures = () => fake.callsOf("set_desktop_icon_shortcut_capture").map((a) => a.active);

  it("records Ctrl+Shift+K, sends it, and turns capture off on success", async () => {
    fake.on("set_desktop_icon_shortcut", (a) => ({ enabled: true, shortcut: a.shortcut, registered: true }));
    const got: unknown[] = [];
    render(<ShortcutRecorder status={status} onStatus={(s) => got.push(s)} />);
    const box = screen.getByText("Alt+.");
    fireEvent.click(box);
    fireEvent.keyDown(box, { code: "ShiftLeft", shiftKey: true });
    fireEvent.keyDown(box, { code: "KeyK", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(got).toHaveLength(1));
    expect(fake.callsOf("set_desktop_icon_shortcut")).toEqual([{ enabled: true, shortcut: "Ctrl+Shift+K" }]);
    expect(captures()).toEqual([true, false]);
  });

  it("passes Alt+F1 on and shows the command's refusal unchanged, capture off", async () => {
    fake.on("set_desktop_icon_shortcut", () => Promise.reject("请在 Alt 或 Ctrl 后再按一个字母、数字或常用符号键。"));
    render(<ShortcutRecorder status={status} onStatus={() => {}} />);
    const box = screen.getByText("Alt+.");
    fireEvent.click(box);
    fireEvent.keyDown(box, { code: "F1", altKey: true });
    await screen.findByText("请在 Alt 或 Ctrl 后再按一个字母、数字或常用符号键。");
    expect(fake.callsOf("set_desktop_icon_shortcut")[0].shortcut).toBe("Alt+F1");
    expect(captures()).toEqual([true, false]);
  });

  it.each([
    ["Esc", (box: HTMLElement) => fireEvent.keyDown(box, { code: "Escape" })],
    ["blur", (box: HTMLElement) => fireEvent.blur(box)],
  ])("turns capture off on %s", async (_n, leave) => {
    render(<ShortcutRecorder status={status} onStatus={() => {}} />);
    const box = screen.getByText("Alt+.");
    fireEvent.click(box);
    leave(box);
    await waitFor(() => expect(captures()).toEqual([true, false]));
    expect(fake.callsOf("set_desktop_icon_shortcut")).toEqual([]);
  });

  it("turns capture off on unmount", async () => {
    const view = render(<ShortcutRecorder status={status} onStatus={() => {}} />);
    fireEvent.click(screen.getByText("Alt+."));
    view.unmount();
    expect(captures()).toEqual([true, false]);
  });
});

describe("virtual grid", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("keeps only rows in view in the DOM, reports the view only at rest, and shows images only in view at rest", () => {
    const rests: [number, number][] = [];
    const { container } = render(
      <VirtualGrid
        count={100_000}
        itemWidth={160}
        rowHeight={200}
        overscanRows={2}
        renderItem={(i, resting, inView) => <div class="t" data-i={i} data-img={resting && inView ? "1" : "0"} />}
        onRest={(a, b) => rests.push([a, b])}
      />,
    );
    const grid = container.querySelector(".vgrid") as HTMLDivElement;
    expect(rests).toEqual([[0, 15]]);
    // A fast scroll through 50 pages of rows: no report until it rests.
    for (let top = 0; top <= 2_000_000; top += 40_000) {
      grid.scrollTop = top;
      act(() => {
        fireEvent.scroll(grid);
        vi.advanceTimersByTime(16);
      });
    }
    expect(rests).toHaveLength(1);
    expect(container.querySelectorAll('[data-img="1"]').length).toBe(0);
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(rests).toEqual([[0, 15], [50_000, 50_015]]);
    const tiles = container.querySelectorAll(".t");
    expect(tiles.length).toBeLessThanOrEqual(35);
    expect(container.querySelectorAll('[data-img="1"]').length).toBe(15);
    // The end.
    grid.scrollTop = 1e9;
    act(() => {
      fireEvent.scroll(grid);
      vi.advanceTimersByTime(500);
    });
    expect(rests.at(-1)).toEqual([99_985, 100_000]);
    expect(container.querySelectorAll(".t").length).toBeLessThanOrEqual(35);
  });

  it("shows no image while a move's scroll event is still to come", () => {
    const grid = (props: { version: number }) => (
      <VirtualGrid
        count={100_000}
        itemWidth={160}
        rowHeight={200}
        overscanRows={2}
        renderItem={(i, resting, inView) => (
          <div class="t" data-i={i} data-v={props.version} data-img={resting && inView ? "1" : "0"} />
        )}
      />
    );
    const { container, rerender } = render(grid({ version: 1 }));
    expect(container.querySelectorAll('[data-img="1"]').length).toBe(15);
    // The view is flung to the end; before its scroll event, a page arrives and the grid renders.
    (container.querySelector(".vgrid") as HTMLDivElement).scrollTop = 1e6;
    rerender(grid({ version: 2 }));
    expect(container.querySelectorAll('[data-v="2"]').length).toBeGreaterThan(0);
    expect(container.querySelectorAll('[data-img="1"]').length).toBe(0);
    act(() => {
      fireEvent.scroll(container.querySelector(".vgrid")!);
      vi.advanceTimersByTime(500);
    });
    expect(container.querySelectorAll('[data-img="1"]').length).toBe(15);
    expect(container.querySelector('[data-img="1"]')!.getAttribute("data-i")).toBe("25000");
  });
});
