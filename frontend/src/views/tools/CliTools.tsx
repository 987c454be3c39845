// The command-line tools run as tasks: one form per tool, its output lines in a virtualised log,
// a bar while the tool reports a percentage, stop, and the end from the finished event.
import { useRef, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { ProgressBar } from "../../components/ProgressBar";
import { VirtualGrid } from "../../components/VirtualGrid";
import { useEvent } from "../../lib/useEvent";
import { Choice, SubTabs } from "../../components/SubTabs";

export const cliToolIds = ["yt-dlp", "gallery-dl", "whisper-cpp", "typst"] as const;
export type CliToolId = (typeof cliToolIds)[number];
const logLimit = 5000;

interface Progress {
  toolId: string;
  line: string;
  percent: number | null;
  speed: string;
  count: number;
}
interface Finished {
  toolId: string;
  success: boolean;
  cancelled: boolean;
  message: string;
}
interface Run {
  running: boolean;
  lines: string[];
  percent: number | null;
  speed: string;
  count: number;
  finished: Finished | null;
  error: string | null;
}
const idle: Run = { running: false, lines: [], percent: null, speed: "", count: 0, finished: null, error: null };

/** The keys of the request each tool uses, with their values from the form. */
export function cliRequest(toolId: CliToolId, form: Record<string, string | boolean>): Record<string, unknown> {
  const text = (k: string) => String(form[k] ?? "");
  switch (toolId) {
    case "yt-dlp":
      return { toolId, url: text("url"), outputDir: text("outputDir"), quality: text("quality") };
    case "gallery-dl": {
      const limit = text("limit").trim();
      return { toolId, url: text("url"), outputDir: text("outputDir"), limit: /^\d+$/.test(limit) ? Number(limit) : null, onlyNew: form.onlyNew === true };
    }
    case "whisper-cpp":
      return { toolId, mediaPath: text("mediaPath"), modelPath: text("modelPath"), outputFormat: text("outputFormat") || "txt", language: text("language") };
    case "typst":
      return { toolId, typPath: text("typPath") };
  }
}

export function CliTools() {
  const [tool, setTool] = useState<CliToolId>("yt-dlp");
  const [runs, setRuns] = useState<Record<string, Run>>({});
  const [forms, setForms] = useState<Record<string, Record<string, string | boolean>>>({});
  const running = useRef(new Set<string>());
  // Tools whose output this page shows: their last lines may come after the finished event.
  const followed = useRef(new Set<string>());

  const update = (toolId: string, change: (r: Run) => Run) => setRuns((m) => ({ ...m, [toolId]: change(m[toolId] ?? idle) }));
  useEvent<Progress>("cli-tool-progress", (p) => {
    if (!p || !followed.current.has(p.toolId)) return;
    update(p.toolId, (r) => ({
      ...r,
      lines: r.lines.length >= logLimit ? [...r.lines.slice(r.lines.length - logLimit + 1), p.line] : [...r.lines, p.line],
      percent: typeof p.percent === "number" ? p.percent : r.percent,
      speed: p.speed,
      count: p.count,
    }));
  });
  useEvent<Finished>("cli-tool-finished", (f) => {
    if (!f || !running.current.has(f.toolId)) return;
    running.current.delete(f.toolId);
    update(f.toolId, (r) => ({ ...r, running: false, finished: f }));
  });

  const form = forms[tool] ?? {};
  const set = (key: string, value: string | boolean) => setForms((m) => ({ ...m, [tool]: { ...(m[tool] ?? {}), [key]: value } }));
  const run = runs[tool] ?? idle;

  const start = async () => {
    const toolId = tool;
    // A second start while the tool runs is not sent.
    if (running.current.has(toolId)) return;
    running.current.add(toolId);
    followed.current.add(toolId);
    update(toolId, () => ({ ...idle, running: true }));
    try {
      await call("run_cli_tool_task", { request: cliRequest(toolId, forms[toolId] ?? {}) });
    } catch (e) {
      running.current.delete(toolId);
      followed.current.delete(toolId);
      update(toolId, (r) => ({ ...r, running: false, error: messageOf(e) }));
    }
  };
  const stop = () => call("stop_cli_tool_task", { toolId: tool }).catch((e) => update(tool, (r) => ({ ...r, error: messageOf(e) })));
  const pick = async (key: string, picker: () => Promise<string | null>) => {
    try {
      const chosen = await picker();
      if (chosen !== null) set(key, chosen);
    } catch (e) {
      update(tool, (r) => ({ ...r, error: messageOf(e) }));
    }
  };
  const pickOutput = (key: string) => pick(key, () => call<string | null>("select_cli_output_directory"));
  const pickInput = (key: string, kind: "typst" | "media") => pick(key, () => call<string | null>("select_cli_input_file", { kind }));

  const textField = (key: string, label: string, chooser?: () => void) => (
    <label class="cli-field" data-key={key}>
      <span>{label}</span>
      <input value={String(form[key] ?? "")} disabled={run.running} onInput={(e) => set(key, (e.currentTarget as HTMLInputElement).value)} />
      {chooser ? (
        <button onClick={chooser} disabled={run.running}>
          {T.tools.choose}
        </button>
      ) : null}
    </label>
  );

  return (
    <div class="cli-tools">
      <SubTabs tabs={cliToolIds} current={tool} label={(t) => `${T.tools.cliNames[t]}${runs[t]?.running ? " ●" : ""}`} onChange={setTool} />
      <div class="cli-form" data-tool={tool}>
        {tool === "yt-dlp" || tool === "gallery-dl" ? (
          <>
            {textField("url", T.tools.url)}
            {textField("outputDir", T.tools.outputDir, () => pickOutput("outputDir"))}
          </>
        ) : null}
        {tool === "yt-dlp" ? (
          <label class="cli-field">
            <span>{T.tools.quality}</span>
            <Choice value={String(form.quality ?? "")} labels={T.tools.qualities} disabled={run.running} onChange={(v) => set("quality", v)} />
          </label>
        ) : null}
        {tool === "gallery-dl" ? (
          <>
            {textField("limit", T.tools.limit)}
            <label class="cli-field">
              <input type="checkbox" checked={form.onlyNew === true} disabled={run.running} onChange={(e) => set("onlyNew", (e.currentTarget as HTMLInputElement).checked)} />
              <span>{T.tools.onlyNew}</span>
            </label>
          </>
        ) : null}
        {tool === "whisper-cpp" ? (
          <>
            {textField("mediaPath", T.tools.mediaPath, () => pickInput("mediaPath", "media"))}
            {textField("modelPath", T.tools.modelPath)}
            <label class="cli-field">
              <span>{T.tools.outputFormat}</span>
              <Choice value={String(form.outputFormat ?? "txt")} labels={T.tools.formats} disabled={run.running} onChange={(v) => set("outputFormat", v)} />
            </label>
            {textField("language", T.tools.language)}
          </>
        ) : null}
        {tool === "typst" ? textField("typPath", T.tools.typPath, () => pickInput("typPath", "typst")) : null}
        <div class="actions">
          <button class="primary" onClick={start} disabled={run.running}>
            {T.tools.start}
          </button>
          {run.running ? <button onClick={stop}>{T.tools.stop}</button> : null}
          {run.count ? <span class="muted">{T.tools.count(run.count)}</span> : null}
          {run.speed ? <span class="muted">{run.speed}</span> : null}
        </div>
        {run.running && run.percent !== null ? <ProgressBar percent={run.percent} /> : null}
        {run.finished ? (
          <p class={run.finished.success ? "notice" : "field-error"} data-finished>
            <b>{run.finished.success ? T.tools.finishedOk : run.finished.cancelled ? T.tools.finishedCancelled : T.tools.finishedFailed}</b>{" "}
            <span class="finished-message">{run.finished.message}</span>
          </p>
        ) : null}
        <ErrorMessage message={run.error} />
      </div>
      <VirtualGrid
        className="cli-log"
        count={run.lines.length}
        itemWidth={0}
        rowHeight={20}
        resetKey={tool}
        renderItem={(i) => <div class="cli-line">{run.lines[i]}</div>}
      />
    </div>
  );
}
