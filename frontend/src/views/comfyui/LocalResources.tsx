// The installation's local resources, walked page by page: the next page is asked as the list nears
// its end; an expired cursor starts the walk again.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { VirtualGrid } from "../../components/VirtualGrid";
import { formatBytes } from "../../lib/progress";
import type { ComfyLocalResource, ComfyScanPage } from "../../lib/comfy";
import { Choice } from "../../components/SubTabs";

const pageLimit = 200;
const ceiling = 50_000;
const expired = "ComfyUI 本地扫描游标已失效，请重新开始扫描。";

export function LocalResources() {
  const [category, setCategory] = useState("");
  const [items, setItems] = useState<ComfyLocalResource[]>([]);
  const [more, setMore] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const walk = useRef({ cursor: null as string | null, generation: 0, loading: false, count: 0 });

  const next = async () => {
    const w = walk.current;
    if (w.loading || w.count >= ceiling) return;
    const generation = w.generation;
    w.loading = true;
    setLoading(true);
    const args: Record<string, unknown> = { limit: pageLimit };
    if (w.cursor) args.cursor = w.cursor;
    else if (category) args.category = category;
    try {
      const page = await call<ComfyScanPage>("scan_comfyui_local_resources", args);
      if (generation !== w.generation) return;
      w.cursor = page.nextCursor;
      w.count += page.items.length;
      setItems((old) => (page.items.length ? [...old, ...page.items].slice(0, ceiling) : old));
      setMore(page.hasMore && w.count < ceiling);
      setMessage(page.readiness === "ready" ? null : page.message);
    } catch (e) {
      if (generation !== w.generation) return;
      if (messageOf(e) === expired && w.cursor) {
        restart();
        return;
      }
      setError(messageOf(e));
      setMore(false);
    } finally {
      if (generation === w.generation) {
        w.loading = false;
        setLoading(false);
      }
    }
  };
  const restart = () => {
    const w = walk.current;
    w.generation += 1;
    w.cursor = null;
    w.loading = false;
    w.count = 0;
    setItems([]);
    setMore(false);
    setError(null);
    setTimeout(next, 0);
  };
  useEffect(restart, [category]);

  // An empty page can come with more to follow: keep walking while the list does not fill the view.
  const onRest = (_first: number, last: number) => {
    if (more && !walk.current.loading && last >= items.length - 40) next();
  };
  useEffect(() => {
    if (more && items.length < 40 && !walk.current.loading) next();
  }, [more, items.length, loading]);

  return (
    <div class="comfy-resources">
      <div class="toolbar">
        <label>
          {T.comfy.scanCategory}{" "}
          <Choice value={category} labels={T.comfy.scanCategories} onChange={setCategory} />
        </label>
        <span class="spacer" />
        <span class="count">{T.comfy.scanCount(items.length, more)}</span>
        <button onClick={restart}>{T.comfy.refresh}</button>
      </div>
      {message ? <p class="muted">{message}</p> : null}
      <ErrorMessage message={error} />
      {!items.length && !more && !loading && !message && !error ? <p class="muted">{T.comfy.scanEmpty}</p> : null}
      <VirtualGrid
        className="comfy-resource-list"
        count={items.length}
        itemWidth={0}
        rowHeight={30}
        resetKey={category}
        onRest={onRest}
        renderItem={(i) => {
          const item = items[i];
          return (
            <div class="comfy-resource-row" title={item.path}>
              <span class="category">{item.category}</span>
              <span class="title">{item.title}</span>
              <span class="muted">{item.resourceType === "custom_node" ? "" : formatBytes(item.size)}</span>
            </div>
          );
        }}
      />
    </div>
  );
}
