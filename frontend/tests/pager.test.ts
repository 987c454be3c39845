import { describe, expect, it } from "vitest";
import { Pager } from "../src/lib/pager";
import { defaultFilter } from "../src/lib/query";
import type { LocalResourceQuery, LocalResourceQueryPage } from "../src/types";
import { deferred, flush, type Deferred } from "./fakeBridge";

function page(offset: number, count: number, total: number): LocalResourceQueryPage {
  return {
    items: Array.from({ length: count }, (_, i) => ({
      resourceId: `r${offset + i}`,
      title: `资源 ${offset + i}`,
      category: "模型",
      subcategory: "",
      filePath: `/lib/${offset + i}.zip`,
    })),
    total,
    unfilteredTotal: total,
    categoryCounts: {},
    subcategoryCounts: {},
  };
}

function harness() {
  const asked: { request: LocalResourceQuery; answer: Deferred<LocalResourceQueryPage> }[] = [];
  const pager = new Pager(
    (request) => {
      const answer = deferred<LocalResourceQueryPage>();
      asked.push({ request, answer });
      return answer.promise;
    },
    () => {},
    4,
  );
  return { pager, asked };
}

describe("paging", () => {
  it("asks for the first page at once and keeps one query in flight", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    pager.want(0, 1000);
    expect(asked.map((a) => a.request.offset)).toEqual([0]);
    asked[0].answer.resolve(page(0, 200, 10_000));
    await flush();
    expect(asked.map((a) => a.request.offset)).toEqual([0, 200]);
  });

  it("after a fast scroll over 50 pages, asks only where the view rests", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.resolve(page(0, 200, 20_000));
    await flush();
    // The grid reports rows only when scrolling rests: one report at the end.
    pager.want(50 * 200 + 10, 50 * 200 + 60);
    expect(asked.map((a) => a.request.offset)).toEqual([0, 10_000]);
    asked[1].answer.resolve(page(10_000, 200, 20_000));
    await flush();
    expect(asked).toHaveLength(2);
    expect(pager.item(10_010)?.resourceId).toBe("r10010");
  });

  it("the latest wish wins when pages are asked for while one is in flight", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.resolve(page(0, 200, 20_000));
    await flush();
    pager.want(2000, 2050);
    pager.want(4000, 4050);
    pager.want(6000, 6050);
    asked[1].answer.resolve(page(2000, 200, 20_000));
    await flush();
    expect(asked.map((a) => a.request.offset)).toEqual([0, 2000, 6000]);
  });

  it("drops an answer for a superseded filter that arrives last", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    pager.setFilter({ ...defaultFilter, query: "椅" });
    // The first query was still in flight: the new filter waits for it, then asks.
    asked[0].answer.resolve(page(0, 200, 999));
    await flush();
    expect(pager.state.total).toBeNull();
    expect(pager.item(0)).toBeUndefined();
    expect(asked[1].request.query).toBe("椅");
    asked[1].answer.resolve(page(0, 3, 3));
    await flush();
    expect(pager.state.total).toBe(3);
  });

  it("a changed total resizes the view and drops the cache", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.resolve(page(0, 200, 1000));
    await flush();
    pager.want(400, 450);
    asked[1].answer.resolve(page(400, 200, 900));
    await flush();
    expect(pager.state.total).toBe(900);
    expect(pager.cachedPages()).toEqual([2]);
    expect(pager.item(0)).toBeUndefined();
  });

  it("a short page leaves placeholders in place and is not asked again", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    // Two of the 200 rows could not be read: the total still counts them.
    const short = page(0, 198, 200);
    asked[0].answer.resolve(short);
    await flush();
    expect(pager.state.total).toBe(200);
    expect(pager.item(197)?.resourceId).toBe("r197");
    expect(pager.item(198)).toBeNull();
    expect(pager.item(199)).toBeNull();
    pager.want(150, 200);
    await flush();
    expect(asked).toHaveLength(1);
  });

  it("a reload asks again for the rows in view, not the first page", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.resolve(page(0, 200, 5000));
    await flush();
    pager.want(3000, 3040);
    asked[1].answer.resolve(page(3000, 200, 5000));
    await flush();
    pager.reload();
    expect(asked.map((a) => a.request.offset)).toEqual([0, 3000, 3000]);
    expect(pager.item(3000)).toBeUndefined();
    // The view keeps its size meanwhile, so the scroll position stays.
    expect(pager.state.total).toBe(5000);
  });

  it("keeps a bounded cache", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.resolve(page(0, 200, 100_000));
    await flush();
    for (let p = 1; p <= 10; p++) {
      pager.want(p * 200, p * 200 + 10);
      asked[asked.length - 1].answer.resolve(page(p * 200, 200, 100_000));
      await flush();
    }
    expect(pager.cachedPages().length).toBeLessThanOrEqual(4);
    expect(pager.cachedPages()).toContain(10);
  });

  it("a failed page shows its message and is asked again only on retry", async () => {
    const { pager, asked } = harness();
    pager.setFilter(defaultFilter);
    asked[0].answer.reject("查询本地资源分页失败：disk I/O error");
    await flush();
    expect(pager.state.error).toBe("查询本地资源分页失败：disk I/O error");
    pager.want(0, 10);
    expect(asked).toHaveLength(1);
    pager.retry();
    expect(asked).toHaveLength(2);
  });
});
