import { beforeEach, describe, expect, it } from "vitest";
import { waitFor } from "@testing-library/preact";
import { setupIcon } from "../src/desktopIcon";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

let fake: FakeBridge;
let icon: HTMLElement;
const pointer = (type: string, x: number, y: number, button = 0) =>
  icon.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button, bubbles: true }));

beforeEach(() => {
  fake = installFakeBridge();
  document.body.innerHTML = '<div id="icon" class="icon"></div>';
  icon = document.getElementById("icon")!;
  setupIcon(icon);
});

describe("desktop icon", () => {
  it("draws the mark", () => expect(icon.querySelector("svg")).toBeTruthy());

  it("cancels whatever is dragged over or dropped on it, and calls nothing", () => {
    for (const type of ["dragover", "drop"]) {
      const event = new Event(type, { bubbles: true, cancelable: true });
      icon.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(fake.calls).toEqual([]);
  });

  it("a release without moving shows or hides the main window", () => {
    fake.on("toggle_main_window_from_icon", () => null);
    pointer("pointerdown", 20, 20);
    pointer("pointermove", 22, 21);
    pointer("pointerup", 22, 21);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["toggle_main_window_from_icon"]);
  });

  it("a press moved over 4 px moves the icon, and the release then does nothing more", () => {
    fake.on("start_drag_desktop_icon", () => null);
    pointer("pointerdown", 20, 20);
    pointer("pointermove", 23, 22);
    pointer("pointermove", 30, 20);
    pointer("pointerup", 30, 20);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["start_drag_desktop_icon"]);
  });

  it("the context menu opens at the page coordinates", () => {
    fake.on("show_desktop_icon_context_menu", () => null);
    icon.dispatchEvent(new MouseEvent("contextmenu", { clientX: 12.4, clientY: 40.6, bubbles: true, cancelable: true }));
    expect(fake.callsOf("show_desktop_icon_context_menu")).toEqual([{ x: 12, y: 41 }]);
  });

  it("a failure draws the error ring with the message as tooltip, cleared by the next success", async () => {
    fake.on("toggle_main_window_from_icon", () => Promise.reject("主窗口不可用"));
    pointer("pointerdown", 5, 5);
    pointer("pointerup", 5, 5);
    await waitFor(() => expect(icon.classList.contains("error")).toBe(true));
    expect(icon.title).toBe("主窗口不可用");
    fake.on("toggle_main_window_from_icon", () => null);
    pointer("pointerdown", 5, 5);
    pointer("pointerup", 5, 5);
    expect(icon.classList.contains("error")).toBe(false);
    expect(icon.hasAttribute("title")).toBe(false);
  });
});
