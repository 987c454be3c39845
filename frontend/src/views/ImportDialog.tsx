// The import: analysis of the dropped paths, the confirm list, the run with this run's progress,
// and the results.
import { useEffect, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { LocalImportAnalysisItem, LocalImportProgress, LocalImportResult, ManagerStorageInfo } from "../types";
import { runImport, type ImportChoice, type ImportMode } from "../lib/importRun";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { formatBytes } from "../lib/progress";
import { newRunId, withListener } from "../lib/events";

export interface ImportDialogProps {
  paths: string[];
  category: string;
  section: string;
  categories: string[];
  storage: ManagerStorageInfo | null;
  onRunning: (running: boolean) => void;
  onClose: (importedIds: string[]) => void;
}

interface Row extends ImportChoice {
  include: boolean;
}

const isNonZipModelArchive = (item: LocalImportAnalysisItem) =>
  item.category === "模型" && /\.(rar|7z|tar|gz|tgz|bz2|xz)$/i.test(item.path);

export function ImportDialog(props: ImportDialogProps) {
  const [paths, setPaths] = useState(props.paths);
  const [category, setCategory] = useState(props.category);
  const [rows, setRows] = useState<Row[] | null>(null);
  const [analysisError, setAnalysisError] = useState<string | null>(null);
  const [analysisProgress, setAnalysisProgress] = useState<LocalImportProgress | null>(null);
  const [mode, setMode] = useState<ImportMode>("copy");
  const [progress, setProgress] = useState<LocalImportProgress | null>(null);
  const [running, setRunning] = useState(false);
  const [runError, setRunError] = useState<string | null>(null);
  const [result, setResult] = useState<LocalImportResult | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // The context of the library as it was at the analysis.
  const [context] = useState(props.storage);

  useEffect(() => {
    let stale = false;
    setRows(null);
    setAnalysisError(null);
    setAnalysisProgress(null);
    // This analysis' own progress, one event per file, until its answer (or a newer analysis).
    const runId = newRunId("analysis");
    withListener<LocalImportProgress, LocalImportAnalysisItem[]>(
      "local-import-progress",
      (event) => {
        if (stale || !event.payload || event.payload.id !== runId) return;
        setAnalysisProgress(event.payload);
      },
      () =>
        call<LocalImportAnalysisItem[]>("analyze_local_import_paths", {
          paths,
          category,
          section: category === props.category ? props.section : "",
          runId,
        }),
    ).then(
      (items) => {
        if (stale) return;
        setRows(items.map((item) => ({ item, title: item.title, subcategory: item.subcategory, include: item.supported })));
      },
      (e) => !stale && setAnalysisError(messageOf(e)),
    );
    return () => {
      stale = true;
    };
  }, [paths, category]);

  const start = async () => {
    if (!rows || !context) return;
    setRunning(true);
    props.onRunning(true);
    setRunError(null);
    setProgress(null);
    try {
      const answer = await runImport(
        rows.filter((r) => r.include && r.item.supported),
        mode,
        context,
        setProgress,
      );
      setResult(answer);
    } catch (e) {
      // The dialog stays, so the user can try again.
      setRunError(messageOf(e));
    } finally {
      setRunning(false);
      props.onRunning(false);
    }
  };

  const pickMax = () =>
    call<string[] | null>("select_max_external_material_files").then(
      (picked) => picked && picked.length && setPaths((p) => [...p, ...picked]),
      (e) => setAnalysisError(messageOf(e)),
    );

  const convert = () =>
    call<{ convertedCount: number; skippedCount: number; errors: string[] }>("convert_non_zip_model_archives_to_zip").then(
      (r) => setNote([T.convertArchivesDone(r.convertedCount, r.skippedCount), ...r.errors].join("\n")),
      (e) => setNote(messageOf(e)),
    );

  const chosen = rows?.filter((r) => r.include && r.item.supported).length ?? 0;
  const close = () => props.onClose(result ? result.resources.map((r) => r.resourceId) : []);

  return (
    <div class="modal">
      <div class="dialog import-dialog" role="dialog" aria-label={T.importTitle}>
        <h2>{T.importTitle}</h2>
        {result ? (
          <div class="import-result">
            <ProgressBar percent={100} caption={T.importPhases.complete} />
            <p>{T.importDone(result.resources.length)}</p>
            {result.errors.length ? (
              <>
                <p>{T.importErrors}</p>
                <ErrorMessage message={result.errors.join("\n")} />
              </>
            ) : null}
            {result.backgroundPreviewResourceIds.length ? (
              <p class="muted">{T.importBackgroundPreviews(result.backgroundPreviewResourceIds.length)}</p>
            ) : null}
            <div class="buttons">
              <button onClick={close}>{T.close2}</button>
            </div>
          </div>
        ) : (
          <>
            <div class="import-options">
              <label>
                {T.importCategory}
                <select
                  value={category}
                  disabled={running}
                  onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value)}
                >
                  <option value="">{T.allCategories}</option>
                  {props.categories.map((c) => (
                    <option value={c}>{c}</option>
                  ))}
                </select>
              </label>
              <label>
                {T.importModeLabel}
                <select value={mode} disabled={running} onChange={(e) => setMode((e.currentTarget as HTMLSelectElement).value as ImportMode)}>
                  {(["copy", "move", "link"] as ImportMode[]).map((m) => (
                    <option value={m}>{T.importModeNames[m]}</option>
                  ))}
                </select>
              </label>
              {category === "材质" && landed("select_max_external_material_files") ? (
                <button disabled={running} onClick={pickMax}>
                  {T.pickMaxMaterials}
                </button>
              ) : null}
              {rows?.some((r) => isNonZipModelArchive(r.item)) && landed("convert_non_zip_model_archives_to_zip") ? (
                <button disabled={running} onClick={convert}>
                  {T.convertArchives}
                </button>
              ) : null}
            </div>
            {note ? <pre class="note">{note}</pre> : null}
            {rows === null && analysisError === null ? (
              <div class="busy">
                {analysisProgress ? T.analyzingFile(analysisProgress.current, analysisProgress.total, analysisProgress.title) : T.analyzing}
              </div>
            ) : null}
            <ErrorMessage message={analysisError} />
            {rows ? (
              <div class="import-list">
                {rows.length === 0 ? <div class="muted">{T.importNothing}</div> : null}
                {rows.map((row, i) => (
                  <div class={`import-row${row.item.supported ? "" : " unsupported"}`} data-path={row.item.path}>
                    <input
                      type="checkbox"
                      checked={row.include && row.item.supported}
                      disabled={!row.item.supported || running}
                      onChange={(e) => {
                        const include = (e.currentTarget as HTMLInputElement).checked;
                        setRows((rs) => rs!.map((r, j) => (j === i ? { ...r, include } : r)));
                      }}
                    />
                    <input
                      class="import-title"
                      value={row.title}
                      disabled={!row.item.supported || running}
                      onInput={(e) => {
                        const title = (e.currentTarget as HTMLInputElement).value;
                        setRows((rs) => rs!.map((r, j) => (j === i ? { ...r, title } : r)));
                      }}
                    />
                    <input
                      class="import-tag"
                      placeholder={T.importTag}
                      value={row.subcategory}
                      disabled={!row.item.supported || running}
                      onInput={(e) => {
                        const subcategory = (e.currentTarget as HTMLInputElement).value;
                        setRows((rs) => rs!.map((r, j) => (j === i ? { ...r, subcategory } : r)));
                      }}
                    />
                    {extensionOf(row.item.path) ? <span class="import-ext">{extensionOf(row.item.path)}</span> : null}
                    <span class="import-kind">
                      {row.item.category}
                      {row.item.section ? `／${row.item.section}` : ""}
                    </span>
                    <span class="import-size">{formatBytes(row.item.fileSize)}</span>
                    {!row.item.supported ? <span class="badge missing">{T.importUnsupported}</span> : null}
                    {row.item.importIssue ? <pre class="issue">{row.item.importIssue}</pre> : null}
                  </div>
                ))}
              </div>
            ) : null}
            {running || progress ? (
              <ProgressBar
                percent={progress?.percent}
                current={progress?.current}
                total={progress?.total}
                caption={progress ? `${T.importPhases[progress.phase] ?? progress.phase}${progress.message ? `：${progress.message}` : ""}` : T.importing}
              />
            ) : null}
            <ErrorMessage message={runError} />
            <div class="buttons">
              <button class="primary" disabled={running || chosen === 0 || !context} onClick={start}>
                {T.importStart}
              </button>
              <button disabled={running} onClick={close}>
                {T.cancel}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

/** The file's extension in capitals ("FBX"), so that same-name files of two formats tell apart. */
export function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : "";
}
