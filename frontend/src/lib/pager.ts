// The pages of one library view: fetched at rest, one query in flight, the latest wish wins, a
// bounded cache. An answer for an older filter is dropped; a changed total resizes the view and
// drops the cache. Rows a page could not read stay placeholders and are not asked for again.
import type { LibraryFilter } from "./query";
import { buildRequest, PAGE_SIZE } from "./query";
import type { LocalResourceFile, LocalResourceQuery, LocalResourceQueryPage } from "../types";
import { messageOf } from "../bridge";

export type Fetch = (request: LocalResourceQuery) => Promise<LocalResourceQueryPage>;

export interface PagerState {
  total: number | null;
  loading: boolean;
  error: string | null;
  counts: Pick<LocalResourceQueryPage, "categoryCounts" | "subcategoryCounts" | "unfilteredTotal"> | null;
}

export class Pager {
  private pages = new Map<number, (LocalResourceFile | null)[]>();
  private filter: LibraryFilter | null = null;
  private generation = 0;
  private inFlight: { page: number; generation: number } | null = null;
  private wanted: [number, number] = [0, 0];
  private failedPage: number | null = null;
  state: PagerState = { total: null, loading: false, error: null, counts: null };

  constructor(
    private readonly fetch: Fetch,
    private readonly onChange: () => void,
    private readonly maxPages = 24,
    readonly pageSize = PAGE_SIZE,
  ) {}

  /** A new filter: the cache goes and the first page is asked for at once. */
  setFilter(filter: LibraryFilter): void {
    this.filter = filter;
    this.restart([0, this.pageSize], null);
  }

  /** The same filter asked again (after a change to the library), for the rows now in view. */
  reload(): void {
    // The view keeps its size (and so its scroll position) until the answer tells otherwise.
    if (this.filter) this.restart(this.wanted, this.state.total);
  }

  private restart(wanted: [number, number], total: number | null): void {
    this.generation += 1;
    this.pages.clear();
    this.failedPage = null;
    this.wanted = wanted;
    this.state = { total, loading: true, error: null, counts: this.state.counts };
    this.onChange();
    this.pump();
  }

  /** The rows now in view (first inclusive, last exclusive); called only when scrolling rests. */
  want(first: number, last: number): void {
    this.wanted = [first, Math.max(first, last)];
    this.pump();
  }

  retry(): void {
    this.failedPage = null;
    this.state = { ...this.state, error: null };
    this.onChange();
    this.pump();
  }

  /** A row: the record, null for a row the library could not read, undefined while not loaded. */
  item(index: number): LocalResourceFile | null | undefined {
    const page = this.pages.get(Math.floor(index / this.pageSize));
    if (!page) return undefined;
    const row = page[index % this.pageSize];
    return row === undefined ? null : row;
  }

  isLoaded(index: number): boolean {
    return this.pages.has(Math.floor(index / this.pageSize));
  }

  /** Replaces one record in the cache (after a rename or a favourite change). */
  update(resourceId: string, change: (record: LocalResourceFile) => LocalResourceFile): void {
    for (const page of this.pages.values()) {
      const at = page.findIndex((r) => r?.resourceId === resourceId);
      if (at >= 0) page[at] = change(page[at]!);
    }
    this.onChange();
  }

  /** The index of a loaded record, or -1. */
  indexOf(resourceId: string): number {
    for (const [n, page] of this.pages) {
      const at = page.findIndex((r) => r?.resourceId === resourceId);
      if (at >= 0) return n * this.pageSize + at;
    }
    return -1;
  }

  cachedPages(): number[] {
    return [...this.pages.keys()].sort((a, b) => a - b);
  }

  private nextPage(): number | null {
    const total = this.state.total;
    const [first, last] = this.wanted;
    const firstPage = Math.floor(first / this.pageSize);
    const lastPage = Math.floor(Math.max(first, last - 1) / this.pageSize);
    for (let p = firstPage; p <= lastPage; p++) {
      if (total !== null && p * this.pageSize >= total && p > 0) break;
      if (!this.pages.has(p) && p !== this.failedPage) return p;
    }
    return null;
  }

  private pump(): void {
    if (!this.filter || this.inFlight) return;
    const page = this.nextPage();
    if (page === null) {
      if (this.state.loading) {
        this.state = { ...this.state, loading: false };
        this.onChange();
      }
      return;
    }
    const generation = this.generation;
    this.inFlight = { page, generation };
    if (!this.state.loading) {
      this.state = { ...this.state, loading: true };
      this.onChange();
    }
    this.fetch(buildRequest(this.filter, page * this.pageSize, this.pageSize)).then(
      (answer) => this.accept(page, generation, answer),
      (error) => this.fail(page, generation, messageOf(error)),
    );
  }

  private accept(page: number, generation: number, answer: LocalResourceQueryPage): void {
    this.inFlight = null;
    if (generation === this.generation) {
      if (this.state.total !== null && answer.total !== this.state.total) this.pages.clear();
      const expected = Math.max(0, Math.min(this.pageSize, answer.total - page * this.pageSize));
      const rows: (LocalResourceFile | null)[] = answer.items.slice(0, expected);
      while (rows.length < expected) rows.push(null);
      this.pages.set(page, rows);
      this.evict(page);
      this.state = {
        total: answer.total,
        loading: false,
        error: null,
        counts: {
          categoryCounts: answer.categoryCounts,
          subcategoryCounts: answer.subcategoryCounts,
          unfilteredTotal: answer.unfilteredTotal,
        },
      };
      this.onChange();
    }
    this.pump();
  }

  private fail(page: number, generation: number, message: string): void {
    this.inFlight = null;
    if (generation === this.generation) {
      this.failedPage = page;
      this.state = { ...this.state, loading: false, error: message };
      this.onChange();
    }
    this.pump();
  }

  private evict(keep: number): void {
    if (this.pages.size <= this.maxPages) return;
    const far = [...this.pages.keys()].sort((a, b) => Math.abs(b - keep) - Math.abs(a - keep));
    for (const p of far) {
      if (this.pages.size <= this.maxPages) break;
      if (p !== keep) this.pages.delete(p);
    }
  }
}
