import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SearchInput } from "../src/lib/search";

describe("search box", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a burst of keystrokes sends one query", () => {
    const sent: string[] = [];
    const s = new SearchInput((t) => sent.push(t), 250);
    for (const t of ["椅", "椅子", "椅子 ", "椅子 木"]) {
      s.input(t);
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(300);
    expect(sent).toEqual(["椅子 木"]);
  });

  it("nothing is sent during IME composition", () => {
    const sent: string[] = [];
    const s = new SearchInput((t) => sent.push(t), 250);
    s.compositionStart();
    s.input("y");
    s.input("yi");
    s.input("yiz");
    vi.advanceTimersByTime(2000);
    expect(sent).toEqual([]);
    s.compositionEnd("椅子");
    vi.advanceTimersByTime(300);
    expect(sent).toEqual(["椅子"]);
  });

  it("Enter sends at once, once", () => {
    const sent: string[] = [];
    const s = new SearchInput((t) => sent.push(t), 250);
    s.input("木");
    s.flush("木");
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual(["木"]);
  });
});
