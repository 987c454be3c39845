// The library view's filter and the query requests made from it.
import type { LocalResourceQuery } from "../types";

export const PAGE_SIZE = 200;

export type SortKey = "downloaded" | "name" | "size" | "created";

export interface LibraryFilter {
  category: string;
  section: string;
  subcategory: string;
  favoriteOnly: boolean;
  untaggedOnly: boolean;
  query: string;
  sort: SortKey;
  ascending: boolean;
}

export const defaultFilter: LibraryFilter = {
  category: "",
  section: "",
  subcategory: "",
  favoriteOnly: false,
  untaggedOnly: false,
  query: "",
  sort: "downloaded",
  ascending: false,
};

/** The request of one page (or, without a range, of the ids) for a filter. */
export function buildRequest(filter: LibraryFilter, offset?: number, limit?: number): LocalResourceQuery {
  const request: LocalResourceQuery = {
    category: filter.category,
    section: filter.section,
    subcategory: filter.subcategory,
    query: filter.query.trim(),
    sort: filter.sort,
    direction: filter.ascending ? "asc" : "desc",
  };
  if (filter.favoriteOnly) request.favoriteOnly = true;
  if (filter.untaggedOnly) request.untaggedOnly = true;
  if (offset !== undefined) request.offset = offset;
  if (limit !== undefined) request.limit = limit;
  return request;
}

export function selectCategory(filter: LibraryFilter, category: string): LibraryFilter {
  return { ...filter, category, section: "", subcategory: "", favoriteOnly: false, untaggedOnly: false };
}

export function selectSection(filter: LibraryFilter, section: string): LibraryFilter {
  return { ...filter, section, subcategory: "", favoriteOnly: false, untaggedOnly: false };
}

export function selectTag(filter: LibraryFilter, section: string, subcategory: string): LibraryFilter {
  return { ...filter, section, subcategory, favoriteOnly: false, untaggedOnly: false };
}

export function selectFavorites(filter: LibraryFilter): LibraryFilter {
  return { ...filter, section: "", subcategory: "", favoriteOnly: true, untaggedOnly: false };
}

export function selectUntagged(filter: LibraryFilter): LibraryFilter {
  return { ...filter, section: "", subcategory: "", favoriteOnly: false, untaggedOnly: true };
}

/** The key of a tag list in the snapshot's `subcategories`: the category, or `category::section`. */
export function tagKey(category: string, section: string): string {
  return section ? `${category}::${section}` : category;
}

export function sameFilter(a: LibraryFilter, b: LibraryFilter): boolean {
  return JSON.stringify(buildRequest(a)) === JSON.stringify(buildRequest(b));
}
