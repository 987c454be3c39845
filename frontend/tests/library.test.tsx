import { beforeEach, describe, expect, it, vi, afterEach } from "vitest";
import { fireEvent, render, screen, waitFor, act } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Library } from "../src/views/Library";
import type { LocalResourceQueryPage, ManagerStorageInfo } from "../src/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

const recorded = JSON.parse(readFileSync(join(process.cwd(), "tests/payloads/query_local_resources.json"), "utf8")) as LocalResourceQueryPage;
const storage: ManagerStorageInfo = {
  rootDirectory: "/lib",
  workspace: "max",
  enabledWorkspaces: ["blender", "max"],
  enabledRenderersByWorkspace: { max: ["vray", "corona"] },
  workspaceDirectory: "/lib/max",
  usingDefaultRoot: true,
};
const sections = { 模型: [{ id: "custom-1", name: "我的分区", renderer: "" }] };
const snapshot = {
  sections: {},
  files: [],
  categories: ["模型", "材质"],
  subcategories: { 模型: ["家具"], "模型::单体": ["家具"], "材质::vray": ["金属"] },
};

let fake: FakeBridge;
const queries = () => fake.callsOf("query_local_resources").map((a) => a.request as Record<string, unknown>);
const pageQueries = () => queries().filter((q) => q.limit === 200);

function renderLibrary() {
  return render(
    <Library storage={storage} busy={null} setBusy={() => {}} changeKey={0} selectIds={[]} onWorkspace={() => {}} />,
  );
}

beforeEach(() => {
  fake = installFakeBridge();
  fake.on("get_local_resource_snapshot", () => snapshot);
  fake.on("list_local_resource_sections", () => sections);
  fake.on("query_local_resources", (a) => {
    const r = a.request as { limit?: number; offset?: number };
    if (r.limit === 1) return { ...recorded, items: [], total: 7, unfilteredTotal: 7 };
    return recorded;
  });
});

describe("library view requests", () => {
  it("starts with the default request, without waiting for the snapshot", async () => {
    fake.on("get_local_resource_snapshot", () => new Promise(() => {}));
    renderLibrary();
    await waitFor(() => expect(pageQueries()).toHaveLength(1));
    expect(pageQueries()[0]).toStrictEqual({
      category: "",
      section: "",
      subcategory: "",
      query: "",
      sort: "downloaded",
      direction: "desc",
      offset: 0,
      limit: 200,
    });
  });

  it("turns clicks into the exact requests", async () => {
    renderLibrary();
    await screen.findByRole("tab", { name: /材质/ });
    const last = () => pageQueries().at(-1);
    const base = { category: "", section: "", subcategory: "", query: "", sort: "downloaded", direction: "desc", offset: 0, limit: 200 };

    fireEvent.click(screen.getByRole("tab", { name: /材质/ }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "材质" }));

    fireEvent.click(await screen.findByRole("button", { name: /V-Ray/ }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "材质", section: "vray" }));

    fireEvent.click(screen.getByRole("button", { name: "金属" }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "材质", section: "vray", subcategory: "金属" }));

    // A category change clears section and tag.
    fireEvent.click(screen.getByRole("tab", { name: /模型/ }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "模型" }));

    fireEvent.click(screen.getByRole("button", { name: /未分类/ }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "模型", untaggedOnly: true }));

    fireEvent.click(screen.getByRole("button", { name: /收藏/ }));
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "模型", favoriteOnly: true }));

    fireEvent.change(screen.getByRole("combobox", { name: "排序" }), { target: { value: "size" } });
    await waitFor(() => expect(last()).toStrictEqual({ ...base, category: "模型", favoriteOnly: true, sort: "size" }));

    fireEvent.click(screen.getByRole("button", { name: "降序" }));
    await waitFor(() =>
      expect(last()).toStrictEqual({ ...base, category: "模型", favoriteOnly: true, sort: "size", direction: "asc" }),
    );
  });

  it("counts a section by a one-row query's unfiltered total", async () => {
    renderLibrary();
    fireEvent.click(await screen.findByRole("tab", { name: /模型/ }));
    await waitFor(() => expect(queries().filter((q) => q.limit === 1).map((q) => q.section)).toEqual(["单体", "场景", "custom-1"]));
    expect(queries().find((q) => q.limit === 1)).toStrictEqual({ category: "模型", section: "单体", limit: 1 });
    await screen.findByRole("button", { name: /我的分区\s*7/ });
  });

  it("shows the snapshot's busy message with a way to ask again, and asks only once by itself", async () => {
    fake.on("get_local_resource_snapshot", () => Promise.reject("本地资源缓存正在更新"));
    renderLibrary();
    await screen.findByText("本地资源缓存正在更新");
    expect(fake.callsOf("get_local_resource_snapshot")).toHaveLength(1);
    fake.on("get_local_resource_snapshot", () => snapshot);
    fireEvent.click(screen.getByText("稍后重试"));
    await waitFor(() => expect(screen.queryByText("本地资源缓存正在更新")).toBeNull());
  });

  it("shows a failed query with a retry, and an empty library as the drop hint", async () => {
    fake.on("query_local_resources", () => Promise.reject("统计本地资源失败：database is locked"));
    renderLibrary();
    await screen.findByText("统计本地资源失败：database is locked");
    fake.on("query_local_resources", () => ({ ...recorded, items: [], total: 0, unfilteredTotal: 0, categoryCounts: {} }));
    fireEvent.click(screen.getByText("重试"));
    await screen.findByText("拖入文件或文件夹即可导入");
  });

  it("offers 清除搜索 when a search finds nothing", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      fake.on("query_local_resources", (a) =>
        (a.request as { query: string }).query ? { ...recorded, items: [], total: 0 } : recorded,
      );
      renderLibrary();
      const box = screen.getByPlaceholderText("搜索名称、标签、类型…");
      fireEvent.input(box, { target: { value: "不存在" } });
      act(() => {
        vi.advanceTimersByTime(400);
      });
      fireEvent.click(await screen.findByText("清除搜索"));
      await waitFor(() => expect(pageQueries().at(-1)?.query).toBe(""));
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("category and tag commands", () => {
  it("creates, renames and deletes a category with the exact arguments", async () => {
    fake.on("create_local_resource_category", () => ["模型", "材质", "扫描"]);
    fake.on("rename_local_resource_category", () => ["模型", "材质", "扫描件"]);
    fake.on("delete_local_resource_category", () => ["模型", "材质"]);
    renderLibrary();
    fireEvent.click(await screen.findByTitle("新建分类"));
    const input = await screen.findByLabelText("分类名称：");
    fireEvent.input(input, { target: { value: "扫描" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("create_local_resource_category")).toEqual([{ name: "扫描" }]));

    fireEvent.click(screen.getByRole("tab", { name: /材质/ }));
    fireEvent.click(await screen.findByRole("button", { name: "重命名分类" }));
    fireEvent.input(screen.getByDisplayValue("材质"), { target: { value: "材质库" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() =>
      expect(fake.callsOf("rename_local_resource_category")).toEqual([{ oldName: "材质", newName: "材质库" }]),
    );
    await waitFor(() => expect(pageQueries().at(-1)?.category).toBe("材质库"));

    fireEvent.click(screen.getByRole("button", { name: "删除分类" }));
    await screen.findByText("确定删除分类「材质库」吗？");
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("delete_local_resource_category")).toEqual([{ name: "材质库" }]));
    await waitFor(() => expect(pageQueries().at(-1)?.category).toBe(""));
  });

  it("creates a tag in the selected section and deletes it after asking what it holds", async () => {
    fake.on("create_local_resource_subcategory", () => ({}));
    fake.on("get_local_resource_subcategory_delete_info", () => ({ hasContents: true }));
    fake.on("delete_local_resource_subcategory", () => ({}));
    renderLibrary();
    fireEvent.click(await screen.findByRole("tab", { name: /模型/ }));
    fireEvent.click(await screen.findByRole("button", { name: /^单体/ }));
    fireEvent.click(screen.getByRole("button", { name: "＋ 新建标签" }));
    fireEvent.input(await screen.findByLabelText("标签名称："), { target: { value: "沙发" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() =>
      expect(fake.callsOf("create_local_resource_subcategory")).toEqual([{ category: "模型", name: "沙发", section: "单体" }]),
    );
    fireEvent.click(screen.getAllByRole("button", { name: "家具" })[0]);
    fireEvent.click(await screen.findByRole("button", { name: "删除标签" }));
    fireEvent.click(await screen.findByRole("button", { name: "连同资源一并删除" }));
    await waitFor(() =>
      expect(fake.callsOf("delete_local_resource_subcategory")).toEqual([
        { category: "模型", name: "家具", deleteContents: true, section: "单体" },
      ]),
    );
    expect(fake.callsOf("get_local_resource_subcategory_delete_info")).toEqual([{ category: "模型", name: "家具", section: "单体" }]);
  });
});

describe("resource actions", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  });
  afterEach(() => vi.restoreAllMocks());

  async function selectFirstTile(container: Element) {
    await waitFor(() => expect(container.querySelector('.tile[data-id="local-model-chair"]')).toBeTruthy());
    const tile = container.querySelector('.tile[data-id="local-model-chair"]') as HTMLElement;
    fireEvent.click(tile);
    return container.querySelector(".grid") as HTMLElement;
  }

  it("renames in place with F2 and shows the command's refusal unchanged", async () => {
    fake.on("rename_local_resource", (a) =>
      (a.title as string).trim() === "" ? Promise.reject("资源名称不能为空") : { ...recorded.items[0], title: a.title },
    );
    const { container } = renderLibrary();
    const grid = await selectFirstTile(container);
    fireEvent.keyDown(grid, { key: "F2" });
    const input = container.querySelector(".rename") as HTMLInputElement;
    input.value = "  ";
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("资源名称不能为空");
    input.value = "餐椅";
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(container.querySelector('.tile[data-id="local-model-chair"] .title')?.textContent).toBe("餐椅"));
    expect(fake.callsOf("rename_local_resource").at(-1)).toStrictEqual({ resourceId: "local-model-chair", title: "餐椅" });
  });

  it("favourite, and deletion one by one after confirmation", async () => {
    fake.on("set_local_resource_common", (a) => ({ ...recorded.items[0], favorite: a.favorite }));
    fake.on("delete_local_resource_file", () => null);
    const { container } = renderLibrary();
    const grid = await selectFirstTile(container);
    fireEvent.click(screen.getByRole("button", { name: "取消收藏" }));
    await waitFor(() => expect(fake.callsOf("set_local_resource_common")).toEqual([{ resourceId: "local-model-chair", favorite: false }]));
    fireEvent.keyDown(grid, { key: "Delete" });
    fireEvent.click(await screen.findByRole("button", { name: "确定" }));
    await waitFor(() => expect(fake.callsOf("delete_local_resource_file")).toEqual([{ resourceId: "local-model-chair" }]));
  });

  it("Ctrl+A selects every matching id through the id query", async () => {
    fake.on("query_local_resource_ids", () => ["a", "b", "local-model-chair"]);
    const { container } = renderLibrary();
    const grid = await selectFirstTile(container);
    fireEvent.keyDown(grid, { key: "a", ctrlKey: true });
    await screen.findAllByText("已选 3 项");
    expect(fake.callsOf("query_local_resource_ids")[0].request).toStrictEqual({
      category: "",
      section: "",
      subcategory: "",
      query: "",
      sort: "downloaded",
      direction: "desc",
    });
  });

  it("focus moved to a tile whose page is not loaded asks for that page", async () => {
    fake.on("query_local_resources", (a) => {
      const r = a.request as { offset: number };
      return { ...recorded, total: 5000, items: r.offset === 0 ? recorded.items : [] };
    });
    const { container } = renderLibrary();
    const grid = await selectFirstTile(container);
    fireEvent.keyDown(grid, { key: "End" });
    await waitFor(() => expect(pageQueries().map((q) => q.offset)).toContain(4800));
  });
});
