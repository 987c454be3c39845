import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { attachDragRegion } from "../src/views/TitleBar";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

let fake: FakeBridge;
let bar: HTMLElement;
let detach: () => void;
const pointer = (target: EventTarget, type: string, x: number, y: number) =>
  target.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }));

beforeEach(() => {
  fake = installFakeBridge();
  fake.on("start_drag_main_window", () => null);
  fake.on("toggle_maximize_main_window", () => null);
  document.body.innerHTML = '<header data-drag-region><span>标题</span><button>⚙</button></header>';
  bar = document.querySelector("header")!;
  detach = attachDragRegion(bar, () => {});
});
afterEach(() => detach());

describe("window frame", () => {
  it("starts a window move only once the pointer has moved past 4 px, and only once", () => {
    pointer(bar.querySelector("span")!, "pointerdown", 100, 10);
    pointer(window, "pointermove", 102, 11);
    expect(fake.calls).toEqual([]);
    pointer(window, "pointermove", 110, 12);
    pointer(window, "pointermove", 140, 12);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["start_drag_main_window"]);
  });

  it("a click without moving, or a press on a button, moves nothing", () => {
    pointer(bar, "pointerdown", 100, 10);
    pointer(window, "pointerup", 100, 10);
    pointer(window, "pointermove", 150, 10);
    pointer(bar.querySelector("button")!, "pointerdown", 100, 10);
    pointer(window, "pointermove", 150, 10);
    expect(fake.calls).toEqual([]);
  });

  it("a double click on the bar toggles maximise", () => {
    bar.querySelector("span")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(fake.calls.map((c) => c.cmd)).toEqual(["toggle_maximize_main_window"]);
  });
});
