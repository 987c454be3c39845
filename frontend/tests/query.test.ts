import { describe, expect, it } from "vitest";
import {
  buildRequest,
  defaultFilter,
  selectCategory,
  selectFavorites,
  selectSection,
  selectTag,
  selectUntagged,
  tagKey,
  type LibraryFilter,
} from "../src/lib/query";

const base = { category: "", section: "", subcategory: "", query: "", sort: "downloaded", direction: "desc" };

describe("requests made from the library filter", () => {
  const deep: LibraryFilter = { ...defaultFilter, category: "材质", section: "vray", subcategory: "金属", query: "钢" };
  const cases: [string, LibraryFilter, number | undefined, number | undefined, Record<string, unknown>][] = [
    ["defaults, ids", defaultFilter, undefined, undefined, base],
    ["defaults, first page", defaultFilter, 0, 200, { ...base, offset: 0, limit: 200 }],
    ["a category", selectCategory(defaultFilter, "模型"), 0, 200, { ...base, category: "模型", offset: 0, limit: 200 }],
    ["a category change clears section and tag", selectCategory(deep, "贴图"), 0, 200, { ...base, category: "贴图", query: "钢", offset: 0, limit: 200 }],
    ["a section", selectSection(selectCategory(defaultFilter, "模型"), "场景"), 200, 200, { ...base, category: "模型", section: "场景", offset: 200, limit: 200 }],
    ["a tag of a section", selectTag(selectCategory(defaultFilter, "材质"), "vray", "金属"), 0, 200, { ...base, category: "材质", section: "vray", subcategory: "金属", offset: 0, limit: 200 }],
    ["收藏", selectFavorites(deep), 0, 200, { ...base, category: "材质", query: "钢", favoriteOnly: true, offset: 0, limit: 200 }],
    ["未分类", selectUntagged(deep), 0, 200, { ...base, category: "材质", query: "钢", untaggedOnly: true, offset: 0, limit: 200 }],
    ["search text is trimmed", { ...defaultFilter, query: "  椅子 " }, 0, 200, { ...base, query: "椅子", offset: 0, limit: 200 }],
    ["sort by name ascending", { ...defaultFilter, sort: "name", ascending: true }, 0, 200, { ...base, sort: "name", direction: "asc", offset: 0, limit: 200 }],
    ["sort by size", { ...defaultFilter, sort: "size" }, 0, 200, { ...base, sort: "size", offset: 0, limit: 200 }],
    ["sort by creation", { ...defaultFilter, sort: "created" }, 0, 200, { ...base, sort: "created", offset: 0, limit: 200 }],
  ];
  it.each(cases)("%s", (_name, filter, offset, limit, expected) => {
    expect(buildRequest(filter, offset, limit)).toStrictEqual(expected);
  });

  it("keys the tag lists by category and section", () => {
    expect(tagKey("模型", "")).toBe("模型");
    expect(tagKey("材质", "vray")).toBe("材质::vray");
  });
});
