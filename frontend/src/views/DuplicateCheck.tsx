// The duplicate check of the current category (and tag) or of all main categories: one check at a
// time, its bar from the progress events of this request's scope, cancellation to a partial
// result, and deletion of chosen duplicates through the library's deletion.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { bridge, messageOf } from "../bridge";
import { T } from "../texts";
import type { DuplicateCheckProgress, DuplicateCheckResult, LocalResourceFile } from "../types";
import { withListener } from "../lib/events";
import { deleteResources } from "../lib/deletion";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { VirtualGrid } from "../components/VirtualGrid";
import { Confirm } from "./Library";
import { percentText } from "./VisualSearch";
import { categoryGlyph, chooseThumbnail } from "../lib/thumbnail";

export interface DuplicateRequest {
  category: string;
  subcategory: string;
  all: boolean;
}

/** Whether a progress event belongs to this request (the event carries no run id). */
export function progressMatches(request: DuplicateRequest, p: DuplicateCheckProgress | null | undefined): boolean {
  if (!p || p.all !== request.all || p.subcategory !== request.subcategory.trim()) return false;
  return request.all || p.category === request.category;
}

type Row =
  | { kind: "rep"; file: LocalResourceFile; group: number }
  | { kind: "dup"; file: LocalResourceFile; score: number | null; group: number };

export function rowsOf(result: DuplicateCheckResult): Row[] {
  const rows: Row[] = [];
  result.groups.forEach((g, group) => {
    rows.push({ kind: "rep", file: g.representative, group });
    for (const d of g.duplicates) rows.push({ kind: "dup", file: d.file, score: d.score, group });
  });
  return rows;
}

export function scoreText(score: number | null): string {
  if (score === 1) return T.dupSame;
  const p = percentText(score);
  return p === null ? "–" : T.dupSimilar(p);
}

export function DuplicateCheck(props: {
  category: string;
  subcategory: string;
  busy: string | null;
  onLibraryChanged: () => void;
}) {
  const [all, setAll] = useState(false);
  const [running, setRunning] = useState<{ progress: DuplicateCheckProgress | null; cancelled: boolean } | null>(null);
  const [result, setResult] = useState<DuplicateCheckResult | null>(null);
  const [rows, setRows] = useState<Row[]>([]);
  const [partial, setPartial] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState<{ done: number; all: number } | null>(null);
  const cancelled = useRef(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const start = async () => {
    if (running) return;
    const request: DuplicateRequest = all
      ? { category: props.category, subcategory: "", all: true }
      : { category: props.category, subcategory: props.subcategory, all: false };
    cancelled.current = false;
    setError(null);
    setResult(null);
    setRows([]);
    setChosen(new Set());
    setRunning({ progress: null, cancelled: false });
    let answered = false;
    try {
      const answer = await withListener<DuplicateCheckProgress, DuplicateCheckResult>(
        "duplicate-check-progress",
        (event) => {
          if (answered || !alive.current || !progressMatches(request, event.payload)) return;
          setRunning((r) => (r ? { ...r, progress: event.payload } : r));
        },
        () => call<DuplicateCheckResult>("find_duplicate_local_resources", { ...request }),
      );
      answered = true;
      if (!alive.current) return;
      setPartial(cancelled.current);
      setResult(answer);
      setRows(rowsOf(answer));
    } catch (e) {
      answered = true;
      if (alive.current) setError(messageOf(e));
    } finally {
      if (alive.current) setRunning(null);
    }
  };

  const cancel = () => {
    if (!running || running.cancelled) return;
    cancelled.current = true;
    setRunning({ ...running, cancelled: true });
    call("cancel_duplicate_resource_check").catch((e) => setError(messageOf(e)));
  };

  const toggle = (id: string) => {
    const next = new Set(chosen);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setChosen(next);
  };

  const remove = async () => {
    const ids = [...chosen];
    setConfirming(false);
    setError(null);
    setDeleting({ done: 0, all: ids.length });
    const { deleted, failures } = await deleteResources(ids, (done) => alive.current && setDeleting({ done, all: ids.length }));
    if (!alive.current) return;
    setDeleting(null);
    const gone = new Set(deleted);
    // Drop the deleted rows, and a group left without duplicates; nothing is read again.
    const kept = rows.filter((r) => !(r.kind === "dup" && gone.has(r.file.resourceId)));
    const withDuplicates = new Set(kept.filter((r) => r.kind === "dup").map((r) => r.group));
    setRows(kept.filter((r) => withDuplicates.has(r.group)));
    setChosen(new Set([...chosen].filter((id) => !gone.has(id))));
    if (failures.length) setError(failures.join("\n"));
    if (deleted.length) props.onLibraryChanged();
  };

  const p = running?.progress;
  return (
    <div class="tool-page duplicates">
      <section class="tool-section dup-scope">
        <fieldset disabled={running !== null}>
          <legend>{T.dupScope}</legend>
          <label>
            <input type="radio" name="dup-scope" checked={!all} onChange={() => setAll(false)} />
            {T.dupScopeCurrent(props.category, props.subcategory)}
          </label>
          <label>
            <input type="radio" name="dup-scope" checked={all} onChange={() => setAll(true)} />
            {T.dupScopeAll}
          </label>
        </fieldset>
        <div class="buttons">
          <button class="primary" disabled={running !== null} onClick={start}>
            {T.start}
          </button>
          {running ? (
            <button disabled={running.cancelled} onClick={cancel}>
              {running.cancelled ? T.cancelling : T.cancel}
            </button>
          ) : null}
        </div>
        {running ? <ProgressBar caption={p?.title ?? ""} current={p?.current} total={p?.total} /> : null}
      </section>
      <ErrorMessage message={error} />
      {result ? (
        <section class="tool-section dup-result">
          {partial ? <div class="notice">{T.dupCancelled}</div> : null}
          <div class="dup-summary">{T.dupSummary(result.scanned, result.skipped, result.groups.length)}</div>
          {rows.length === 0 ? <div class="muted">{T.dupEmpty}</div> : null}
          {chosen.size ? (
            <div class="buttons">
              <button class="danger" disabled={deleting !== null || props.busy !== null} onClick={() => setConfirming(true)}>
                {T.dupDelete(chosen.size)}
              </button>
            </div>
          ) : null}
          {deleting ? <div class="status-line">{T.deleting(deleting.done, deleting.all)}</div> : null}
        </section>
      ) : null}
      {rows.length ? (
        <VirtualGrid
          className="tool-list dup-list"
          count={rows.length}
          itemWidth={0}
          rowHeight={44}
          renderItem={(i) => {
            const r = rows[i];
            if (!r) return null;
            return (
              <div class={`row dup-row ${r.kind}`} data-id={r.file.resourceId}>
                {r.kind === "dup" ? (
                  <input type="checkbox" checked={chosen.has(r.file.resourceId)} onChange={() => toggle(r.file.resourceId)} />
                ) : (
                  <span class="rep-mark">{categoryGlyph(r.file.category)}</span>
                )}
                <DupThumb file={r.file} />
                <span class="grow" title={r.file.filePath}>
                  {r.file.title}
                </span>
                <span class="muted">{r.file.category}</span>
                {r.kind === "dup" ? <span class="score">{scoreText(r.score)}</span> : null}
              </div>
            );
          }}
        />
      ) : null}
      {confirming ? <Confirm text={T.deleteConfirm(chosen.size)} onYes={remove} onNo={() => setConfirming(false)} /> : null}
    </div>
  );
}

const imageFile = /\.(png|jpe?g|webp|gif|bmp|tiff?|tga)$/i;

/** The picture of a duplicate row: the record's thumbnail, else the image file itself. */
export function dupThumbnailPath(file: LocalResourceFile): string | null {
  return chooseThumbnail(file) ?? (imageFile.test(file.filePath ?? "") ? file.filePath : null);
}

function DupThumb(props: { file: LocalResourceFile }) {
  const [failed, setFailed] = useState(false);
  const path = dupThumbnailPath(props.file);
  return (
    <span class="dup-thumb">
      {path && !failed ? (
        <img src={bridge().assetUrl(path)} alt="" loading="lazy" decoding="async" onError={() => setFailed(true)} />
      ) : (
        <span class="glyph">{categoryGlyph(props.file.category)}</span>
      )}
    </span>
  );
}
