// The rows of a virtualised grid or list that are in view, with a small overscan.

export interface VirtualInput {
  scrollTop: number;
  viewportHeight: number;
  rowHeight: number;
  columns: number;
  count: number;
  overscanRows?: number;
}

export interface VirtualRange {
  /** First and last (exclusive) item index to put in the DOM. */
  first: number;
  last: number;
  /** First and last (exclusive) item index actually in view, without overscan. */
  visibleFirst: number;
  visibleLast: number;
  totalHeight: number;
}

export function virtualRange(input: VirtualInput): VirtualRange {
  const columns = Math.max(1, Math.floor(input.columns) || 1);
  const rowHeight = Math.max(1, input.rowHeight);
  const count = Math.max(0, Math.floor(input.count));
  const rows = Math.ceil(count / columns);
  const totalHeight = rows * rowHeight;
  const overscan = input.overscanRows ?? 2;
  const maxTop = Math.max(0, totalHeight - input.viewportHeight);
  const top = Math.min(Math.max(0, input.scrollTop), maxTop);
  const firstRow = Math.floor(top / rowHeight);
  const lastRow = Math.min(rows, Math.ceil((top + Math.max(0, input.viewportHeight)) / rowHeight));
  const clampItem = (row: number) => Math.min(count, Math.max(0, row) * columns);
  return {
    first: clampItem(firstRow - overscan),
    last: clampItem(Math.min(rows, lastRow + overscan)),
    visibleFirst: clampItem(firstRow),
    visibleLast: clampItem(lastRow),
    totalHeight,
  };
}

/** The scroll position that brings an item fully into view (unchanged when it already is). */
export function scrollToItem(
  index: number,
  columns: number,
  rowHeight: number,
  scrollTop: number,
  viewportHeight: number,
): number {
  const row = Math.floor(index / Math.max(1, columns));
  const top = row * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewportHeight) return Math.max(0, top + rowHeight - viewportHeight);
  return scrollTop;
}
