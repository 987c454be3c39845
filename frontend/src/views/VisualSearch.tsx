// Similar-image search: the model's status and download, a query from the selected resource's
// preview, a dropped image file or a pasted image, and the results as tiles. Searches run one at a
// time in the program: a new query first cancels the running one and waits for its answer.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { bridge, messageOf } from "../bridge";
import { T } from "../texts";
import type { LocalResourceFile, ScoredLocalResource, VisualSearchModelStatus } from "../types";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { VirtualGrid } from "../components/VirtualGrid";
import { categoryGlyph, chooseThumbnail } from "../lib/thumbnail";

export interface SearchQuery {
  queryImagePath: string;
  queryImageData: string;
}

/** The query of a selected resource: its preview, else its thumbnail; null without either. */
export function queryOfRecord(record: LocalResourceFile | null): SearchQuery | null {
  for (const path of [record?.previewPath, record?.thumbnailPath]) {
    if (typeof path === "string" && path.trim() !== "") return { queryImagePath: path, queryImageData: "" };
  }
  return null;
}

export const percentText = (score: number | null | undefined) =>
  typeof score === "number" && Number.isFinite(score) ? `${Math.round(score * 1000) / 10}` : null;

export function VisualSearch(props: {
  /** Pasted images are queries only while the view is shown. */
  visible?: boolean;
  category: string;
  selected: LocalResourceFile | null;
  /** Set while the view is shown: a file dropped on the window is a query, never an import. */
  dropTarget: { current: ((paths: string[]) => void) | null };
  onPick: (resourceId: string) => void;
}) {
  const [status, setStatus] = useState<VisualSearchModelStatus | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [searching, setSearching] = useState(false);
  const [results, setResults] = useState<ScoredLocalResource[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const pending = useRef<Promise<unknown> | null>(null);
  const generation = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  useEffect(() => {
    call<VisualSearchModelStatus>("get_visual_search_model_status").then(
      (s) => alive.current && setStatus(s),
      (e) => alive.current && setError(messageOf(e)),
    );
  }, []);

  const download = () => {
    setDownloading(true);
    setError(null);
    call<VisualSearchModelStatus>("download_visual_search_model").then(
      (s) => alive.current && setStatus(s),
      (e) => alive.current && setError(messageOf(e)),
    ).finally(() => alive.current && setDownloading(false));
  };

  const search = async (query: SearchQuery) => {
    const mine = ++generation.current;
    setError(null);
    setSearching(true);
    // The program waits for a running search: cancel it and take its answer first.
    const before = pending.current;
    if (before) {
      await call("cancel_visual_image_search").catch(() => undefined);
      await before.catch(() => undefined);
    }
    if (mine !== generation.current) return;
    const run = call<ScoredLocalResource[]>("search_local_resource_images", { category: props.category, ...query });
    pending.current = run;
    try {
      const list = await run;
      if (alive.current && mine === generation.current) setResults(list);
    } catch (e) {
      if (alive.current && mine === generation.current) setError(messageOf(e));
    } finally {
      if (pending.current === run) pending.current = null;
      if (alive.current && mine === generation.current) setSearching(false);
    }
  };

  const cancel = () => call("cancel_visual_image_search").catch((e) => setError(messageOf(e)));

  const installed = status?.installed === true;
  const latest = useRef(search);
  latest.current = search;
  const shown = useRef(props.visible !== false);
  shown.current = props.visible !== false;
  useEffect(() => {
    if (!installed) return;
    props.dropTarget.current = (paths) => {
      if (paths.length !== 1) setError(T.searchDropOne);
      else latest.current({ queryImagePath: paths[0], queryImageData: "" });
    };
    const onPaste = (event: ClipboardEvent) => {
      if (!shown.current) return;
      const item = [...(event.clipboardData?.items ?? [])].find((i) => i.kind === "file" && i.type.startsWith("image/"));
      const file = item?.getAsFile();
      if (!file) return;
      event.preventDefault();
      const reader = new FileReader();
      reader.onload = () => {
        if (typeof reader.result === "string") latest.current({ queryImagePath: "", queryImageData: reader.result });
      };
      reader.onerror = () => setError(messageOf(reader.error));
      reader.readAsDataURL(file);
    };
    window.addEventListener("paste", onPaste);
    return () => {
      props.dropTarget.current = null;
      window.removeEventListener("paste", onPaste);
    };
  }, [installed]);

  const selectedQuery = queryOfRecord(props.selected);
  return (
    <div class="tool-page visual-search">
      <ErrorMessage message={error} />
      {status && !installed ? (
        <section class="tool-section model-card">
          <p>{T.searchModelMissing}</p>
          <p class="muted">{T.searchModelSize((status.downloadBytes / 1048576).toFixed(1))}</p>
          {status.unavailableReason ? (
            <p class="muted">{status.unavailableReason}</p>
          ) : (
            <>
              {downloading ? <ProgressBar caption={T.searchDownloading} /> : null}
              <button class="primary" disabled={downloading} onClick={download}>
                {T.searchDownload}
              </button>
            </>
          )}
        </section>
      ) : null}
      {installed ? (
        <>
          <section class="tool-section search-query">
            <div>{T.searchCategory(props.category)}</div>
            <div class="buttons">
              <button
                disabled={selectedQuery === null}
                title={selectedQuery === null ? T.searchNeedOne : undefined}
                onClick={() => selectedQuery && search(selectedQuery)}
              >
                {T.searchUseSelected}
              </button>
              {searching ? <button onClick={cancel}>{T.cancel}</button> : null}
            </div>
            <div class="muted">{T.searchHint}</div>
            {searching ? <ProgressBar caption={T.searchRunning} /> : null}
          </section>
          {results && results.length === 0 && !searching ? <div class="grid-state empty">{T.searchEmpty}</div> : null}
          {results && results.length ? (
            <VirtualGrid
              className="grid search-results"
              count={results.length}
              itemWidth={162}
              rowHeight={184}
              renderItem={(i, resting, inView) => {
                const r = results[i];
                return r ? (
                  <ResultTile
                    file={r.file}
                    caption={percentText(r.score) === null ? "–" : `${percentText(r.score)}%`}
                    showImage={resting && inView}
                    onClick={() => props.onPick(r.file.resourceId)}
                  />
                ) : null;
              }}
            />
          ) : null}
        </>
      ) : null}
    </div>
  );
}

/** A result tile: the image source is set once the tile has been in view with the grid at rest. */
export function ResultTile(props: { file: LocalResourceFile; caption: string; showImage: boolean; onClick?: () => void }) {
  const [shown, setShown] = useState(props.showImage);
  useEffect(() => {
    if (props.showImage) setShown(true);
  }, [props.showImage]);
  const path = chooseThumbnail(props.file);
  return (
    <div class="tile result-tile" data-id={props.file.resourceId} onClick={props.onClick}>
      <div class="thumb">
        {path && shown ? (
          <img src={bridge().assetUrl(path)} alt="" decoding="async" draggable={false} />
        ) : (
          <span class="glyph">{categoryGlyph(props.file.category)}</span>
        )}
      </div>
      <div class="title" title={props.file.title}>
        {props.file.title}
      </div>
      <div class="score">{props.caption}</div>
    </div>
  );
}
