// Reorganising Blender assets into asset-library files: the preview of the library's selection,
// the dialog with mode, name and output folder, the run with its progress and cancellation, the
// result, and the history with undo.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type {
  BlenderHistoryItem,
  BlenderReorganizationResult,
  BlenderSelectionPreview,
} from "../types";
import { newRunId, withListener } from "../lib/events";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { VirtualGrid } from "../components/VirtualGrid";
import { Confirm } from "./Library";

export const NAME_LIMIT = 80;
/** Characters as the command counts them: code points, so an emoji or a CJK extension character is one. */
export const charCount = (text: string) => [...text].length;

export type ReorganizeMode = "each" | "catalog" | "merge";

interface Props {
  selectedIds: string[];
  busy: string | null;
  setBusy: (text: string | null) => void;
  onLibraryChanged: () => void;
}

export function ReorganizePanel(props: Props) {
  const [preview, setPreview] = useState<BlenderSelectionPreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [historyKey, setHistoryKey] = useState(0);
  const [opening, setOpening] = useState(false);
  const open = () => {
    setError(null);
    setOpening(true);
    call<BlenderSelectionPreview>("preview_blender_asset_selection", { resourceIds: props.selectedIds }).then(
      setPreview,
      (e) => setError(messageOf(e)),
    ).finally(() => setOpening(false));
  };
  return (
    <div class="tool-page reorganize">
      <section class="tool-section">
        <header>
          <h3>{T.reorganizeAction}</h3>
        </header>
        <div class="muted">
          {props.selectedIds.length ? T.reorganizeSelected(props.selectedIds.length) : T.reorganizeNoSelection}
        </div>
        <div class="buttons">
          <button disabled={!props.selectedIds.length || opening || props.busy !== null} onClick={open}>
            {T.reorganizeAction}
          </button>
        </div>
        <ErrorMessage message={error} />
      </section>
      <History
        refreshKey={historyKey}
        busy={props.busy}
        setBusy={props.setBusy}
        onLibraryChanged={props.onLibraryChanged}
      />
      {preview ? (
        <ReorganizeDialog
          preview={preview}
          resourceIds={props.selectedIds}
          busy={props.busy}
          setBusy={props.setBusy}
          onDone={() => {
            setHistoryKey((k) => k + 1);
            props.onLibraryChanged();
          }}
          onClose={() => setPreview(null)}
        />
      ) : null}
    </div>
  );
}

interface LibraryProgress {
  runId?: string;
  done?: number;
  total?: number;
}

export function ReorganizeDialog(props: {
  preview: BlenderSelectionPreview;
  resourceIds: string[];
  busy: string | null;
  setBusy: (text: string | null) => void;
  onDone: () => void;
  onClose: () => void;
}) {
  const [mode, setMode] = useState<ReorganizeMode>("each");
  const [name, setName] = useState(props.preview.assets[0]?.title ?? "");
  const [output, setOutput] = useState<string | null>(null);
  const [running, setRunning] = useState<{ runId: string; progress: LibraryProgress | null; cancelling: boolean } | null>(null);
  const [result, setResult] = useState<BlenderReorganizationResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const count = charCount(name);

  const choose = () => {
    setError(null);
    call<string | null>("select_blender_asset_output_directory").then(
      (dir) => {
        if (dir !== null && dir !== undefined) setOutput(dir);
      },
      (e) => setError(messageOf(e)),
    );
  };

  const start = async () => {
    const runId = newRunId("reorganize");
    setError(null);
    setResult(null);
    setRunning({ runId, progress: null, cancelling: false });
    props.setBusy(T.reorganizing);
    let answered = false;
    const args: Record<string, unknown> = { resourceIds: props.resourceIds, name, mode, runId };
    if (output !== null) args.outputDirectory = output;
    try {
      const answer = await withListener<LibraryProgress, BlenderReorganizationResult>(
        "blender-library-progress",
        (event) => {
          if (answered || event.payload?.runId !== runId) return;
          setRunning((r) => (r && r.runId === runId ? { ...r, progress: event.payload } : r));
        },
        () => call<BlenderReorganizationResult>("reorganize_blender_assets", args),
      );
      answered = true;
      setResult(answer);
      props.onDone();
    } catch (e) {
      answered = true;
      setError(messageOf(e));
    } finally {
      setRunning(null);
      props.setBusy(null);
    }
  };

  const cancel = () => {
    if (!running || running.cancelling) return;
    setRunning({ ...running, cancelling: true });
    // The run ends on its own answer; the cancel's answer only matters when it fails.
    call("cancel_blender_library_operation", { runId: running.runId }).catch((e) => setError(messageOf(e)));
  };

  const p = running?.progress;
  const locked = running !== null;
  return (
    <div class="modal">
      <div class="dialog reorganize-dialog" role="dialog">
        <h2>{T.reorganizeTitle}</h2>
        {!result ? (
          <>
            <h4>{T.reorganizeAssets(props.preview.assets.length)}</h4>
            <VirtualGrid
              className="tool-list preview-assets"
              count={props.preview.assets.length}
              itemWidth={0}
              rowHeight={26}
              renderItem={(i) => {
                const a = props.preview.assets[i];
                return a ? (
                  <div class="row" data-id={a.resourceId}>
                    <span>{a.title}</span>
                    <span class="muted">{a.subcategory}</span>
                  </div>
                ) : null;
              }}
            />
            <h4>{T.reorganizeSources}</h4>
            <ul class="sources">
              {props.preview.sources.map((s) => (
                <li data-path={s.path}>
                  <span class="path">{s.path}</span>
                  <span class="muted">{T.reorganizeSelectedCount(s.selectedCount)}</span>
                  {s.stillUsed ? <span class="source-note">{T.stillUsed}</span> : null}
                  {s.external ? <span class="source-note">{T.external}</span> : null}
                </li>
              ))}
            </ul>
            <fieldset class="modes" disabled={locked}>
              <legend>{T.reorganizeMode}</legend>
              {(["each", "catalog", "merge"] as ReorganizeMode[]).map((m) => (
                <label>
                  <input type="radio" name="reorganize-mode" value={m} checked={mode === m} onChange={() => setMode(m)} />
                  {T.reorganizeModes[m]}
                </label>
              ))}
            </fieldset>
            <label class="name-field">
              {T.reorganizeName}
              <input
                class="reorganize-name"
                value={name}
                disabled={locked}
                onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
              />
              <span class={`counter${count > NAME_LIMIT ? " over" : ""}`}>{`${count}／${NAME_LIMIT}`}</span>
            </label>
            <div class="output-field">
              <span>{T.reorganizeOutput}</span>
              <span class="path output-path">{output ?? T.reorganizeOutputDefault}</span>
              <button disabled={locked} onClick={choose}>
                {T.reorganizeChoose}
              </button>
              {output !== null ? (
                <button disabled={locked} onClick={() => setOutput(null)}>
                  {T.reorganizeUseDefault}
                </button>
              ) : null}
            </div>
          </>
        ) : (
          <div class="reorganize-result">
            <p>{T.reorganizeDone(result.changedCount)}</p>
            <ul>
              {result.outputPaths.map((path) => (
                <li data-path={path}>
                  <span class="path">{path}</span>
                  <button onClick={() => call("reveal_file_path", { path }).catch((e) => setError(messageOf(e)))}>
                    {T.revealFile}
                  </button>
                </li>
              ))}
            </ul>
            {result.notices.map((n) => (
              <pre class="notice-line">{n}</pre>
            ))}
          </div>
        )}
        {running ? (
          <ProgressBar
            caption={
              running.cancelling
                ? T.cancelling
                : p && typeof p.done === "number" && typeof p.total === "number"
                  ? T.reorganizeProgress(p.done, p.total)
                  : T.reorganizeStarting
            }
            current={p?.done}
            total={p?.total}
          />
        ) : null}
        <ErrorMessage message={error} />
        <div class="buttons">
          {!result && !running ? (
            <button class="primary" disabled={props.busy !== null} onClick={start}>
              {T.start}
            </button>
          ) : null}
          {running ? (
            <button disabled={running.cancelling} onClick={cancel}>
              {T.cancel}
            </button>
          ) : (
            <button onClick={props.onClose}>{T.close2}</button>
          )}
        </div>
      </div>
    </div>
  );
}

export function History(props: {
  refreshKey: number;
  busy: string | null;
  setBusy: (text: string | null) => void;
  onLibraryChanged: () => void;
}) {
  const [items, setItems] = useState<BlenderHistoryItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const load = () =>
    call<BlenderHistoryItem[]>("blender_asset_reorganization_history").then(
      (list) => alive.current && setItems(list),
      (e) => alive.current && setError(messageOf(e)),
    );
  useEffect(() => void load(), [props.refreshKey]);

  const undo = async (id: string) => {
    setConfirm(null);
    setError(null);
    props.setBusy(T.undoing);
    try {
      await call("undo_blender_asset_reorganization", { id });
      props.onLibraryChanged();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      props.setBusy(null);
    }
    await load();
  };

  return (
    <section class="tool-section history">
      <header>
        <h3>{T.historyTitle}</h3>
      </header>
      <ErrorMessage message={error} />
      {items && items.length === 0 ? <div class="muted">{T.historyEmpty}</div> : null}
      {items && items.length ? (
        <VirtualGrid
          className="tool-list history-list"
          count={items.length}
          itemWidth={0}
          rowHeight={54}
          renderItem={(i) => {
            const h = items[i];
            if (!h) return null;
            return (
              <div class="row history-row" data-id={h.id}>
                <div class="grow">
                  <div>
                    {new Date(h.createdAt * 1000).toLocaleString("zh-CN")} · {T.historyItem(h.count)}
                  </div>
                  <div class="path muted" title={h.paths.join("\n")}>
                    {h.paths.join("；")}
                  </div>
                </div>
                <button disabled={props.busy !== null} onClick={() => setConfirm(h.id)}>
                  {T.undo}
                </button>
              </div>
            );
          }}
        />
      ) : null}
      {confirm ? <Confirm text={T.undoConfirm} onYes={() => undo(confirm)} onNo={() => setConfirm(null)} /> : null}
    </section>
  );
}
