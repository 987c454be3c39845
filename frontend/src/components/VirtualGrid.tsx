// The virtualised grid (or, with one column, list): only the rows in view plus a small overscan are
// in the DOM. It reports the rows in view once scrolling rests, and tells its items whether the
// view rests, so that image sources are set only for tiles in view.
import type { ComponentChildren, Ref } from "preact";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { virtualRange } from "../lib/virtual";

export interface VirtualGridProps {
  count: number;
  /** Item width in pixels (the grid fits as many columns as the width allows); 0 for a list. */
  itemWidth: number;
  rowHeight: number;
  overscanRows?: number;
  restMs?: number;
  className?: string;
  scrollRef?: Ref<HTMLDivElement>;
  /** Bumped by the owner to scroll to the top. */
  resetKey?: unknown;
  renderItem: (index: number, resting: boolean, inView: boolean) => ComponentChildren;
  onRest?: (first: number, last: number) => void;
  /** Scrolling started: what was reported at rest is no longer in view. */
  onMove?: () => void;
  onLayout?: (columns: number, rowsPerPage: number) => void;
  onKeyDown?: (event: KeyboardEvent) => void;
  onWheel?: (event: WheelEvent) => void;
}

export function VirtualGrid(props: VirtualGridProps) {
  const own = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [resting, setResting] = useState(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pointerDown = useRef(false);

  const element = () => own.current;
  const setRefs = useCallback(
    (node: HTMLDivElement | null) => {
      (own as { current: HTMLDivElement | null }).current = node;
      const r = props.scrollRef;
      if (typeof r === "function") r(node);
      else if (r) (r as { current: HTMLDivElement | null }).current = node;
    },
    [props.scrollRef],
  );

  useLayoutEffect(() => {
    const node = element();
    if (!node) return;
    const measure = () => setSize({ width: node.clientWidth, height: node.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const node = element();
    if (node) node.scrollTop = 0;
    setScrollTop(0);
  }, [props.resetKey]);

  const columns = props.itemWidth > 0 ? Math.max(1, Math.floor(size.width / props.itemWidth)) : 1;
  const range = virtualRange({
    scrollTop,
    viewportHeight: size.height,
    rowHeight: props.rowHeight,
    columns,
    count: props.count,
    overscanRows: props.overscanRows,
  });
  const rowsPerPage = Math.max(1, Math.floor(size.height / props.rowHeight));

  useEffect(() => props.onLayout?.(columns, rowsPerPage), [columns, rowsPerPage]);

  // At rest: report the rows in view (the owner fetches their pages).
  useEffect(() => {
    if (resting && size.height > 0) props.onRest?.(range.visibleFirst, range.visibleLast);
  }, [resting, range.visibleFirst, range.visibleLast, props.count, size.height]);

  const settle = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      // Never rest while the scrollbar is held: a query per drag position would queue up.
      if (!pointerDown.current) setResting(true);
    }, props.restMs ?? 120);
  };
  // The scrollbar may be let go outside the grid: the release is watched on the window.
  useEffect(() => {
    const release = () => {
      if (!pointerDown.current) return;
      pointerDown.current = false;
      settle();
    };
    window.addEventListener("pointerup", release);
    return () => {
      window.removeEventListener("pointerup", release);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const onScroll = (event: Event) => {
    setScrollTop((event.currentTarget as HTMLDivElement).scrollTop);
    if (resting) {
      setResting(false);
      props.onMove?.();
    }
    settle();
  };

  // A position the view has moved to whose scroll event has not come yet (a render for a page
  // that arrived meanwhile): the view is moving, and the rows the state holds as in view have left it.
  const live = own.current?.scrollTop;
  const showing = resting && (live === undefined || Math.abs(live - scrollTop) < 1);

  const items: ComponentChildren[] = [];
  const cellWidth = props.itemWidth > 0 ? size.width / columns : size.width;
  for (let i = range.first; i < range.last; i++) {
    const row = Math.floor(i / columns);
    const col = i % columns;
    const inView = i >= range.visibleFirst && i < range.visibleLast;
    items.push(
      <div
        key={i}
        class="vcell"
        style={{
          transform: `translate(${Math.floor(col * cellWidth)}px, ${row * props.rowHeight}px)`,
          width: `${Math.floor(cellWidth)}px`,
          height: `${props.rowHeight}px`,
        }}
      >
        {props.renderItem(i, showing, inView)}
      </div>,
    );
  }

  return (
    <div
      ref={setRefs}
      class={`vgrid ${props.className ?? ""}`}
      tabIndex={0}
      onScroll={onScroll}
      onKeyDown={props.onKeyDown}
      onWheel={props.onWheel}
      onPointerDown={() => (pointerDown.current = true)}
    >
      <div class="vgrid-body" style={{ height: `${range.totalHeight}px` }}>
        {items}
      </div>
    </div>
  );
}
