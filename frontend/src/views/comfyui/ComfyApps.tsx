// Workflows as applications: the installation's workflows, and for the open one its form, checks,
// dependencies, run with the task followed to its end, and the outputs.
import { nextFrames } from "../../lib/frames";
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../commands";
import { bridge, messageOf } from "../../bridge";
import { downloadWording, T } from "../../texts";
import { ErrorMessage, TextWithBreaks } from "../../components/ErrorMessage";
import { usePoll } from "../../lib/useEvent";
import {
  finalTaskStatuses,
  formOverrides,
  inputGroups,
  pageClientId,
  useDownloadRun,
  type ApplicationInput,
  type ComfyResourceRecord,
  type InputValue,
  type MissingCustomNode,
  type MissingWorkflowInput,
  type PreflightReport,
  type WorkflowTask,
} from "../../lib/comfy";
import { DownloadBar, DownloadResult, type DownloadLists } from "./DownloadParts";

export function ComfyApps() {
  const [records, setRecords] = useState<ComfyResourceRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<ComfyResourceRecord | null>(null);

  const load = () =>
    call<ComfyResourceRecord[]>("list_comfyui_resources").then(
      (r) => setRecords(r.filter((x) => x.workflowFormat !== null)),
      (e) => setError(messageOf(e)),
    );
  useEffect(() => {
    load();
  }, []);

  return (
    <div class="comfy-apps">
      <aside class="comfy-workflows">
        <div class="toolbar">
          <b>{T.comfy.workflows}</b>
          <span class="spacer" />
          <button onClick={load}>{T.comfy.refresh}</button>
        </div>
        <ErrorMessage message={error} />
        {records === null && !error ? <p class="muted">{T.loading}</p> : null}
        {records && !records.length ? <p class="muted">{T.comfy.noWorkflows}</p> : null}
        <ul>
          {(records ?? []).map((r) => (
            <li key={r.id}>
              <button
                class={`workflow${open?.id === r.id ? " active" : ""}`}
                data-path={r.path}
                disabled={!r.workflowRunnable}
                title={r.workflowRunnable ? r.path : T.comfy.notRunnable}
                onClick={() => setOpen(r)}
              >
                {r.title}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div class="comfy-app-body">
        {open ? <ApplicationForm key={open.id} workflow={open} /> : <p class="muted">{T.comfy.pickWorkflow}</p>}
      </div>
    </div>
  );
}

function Field(props: {
  input: ApplicationInput;
  value: InputValue;
  invalid: boolean;
  disabled: boolean;
  onChange: (v: InputValue) => void;
  onError: (m: string) => void;
}) {
  const { input } = props;
  const [picking, setPicking] = useState(false);
  const media = input.kind === "image" || input.kind === "video" || input.kind === "audio";
  const pick = async () => {
    setPicking(true);
    try {
      const chosen = await call<string | null>("select_comfyui_application_input_file", { mediaType: input.kind });
      if (chosen !== null) {
        const prepared = await call<{ filename: string }>("prepare_comfyui_application_input", { sourcePath: chosen });
        props.onChange(prepared.filename);
      }
    } catch (e) {
      props.onError(messageOf(e));
    } finally {
      setPicking(false);
    }
  };
  const paste = () =>
    call<string>("read_comfyui_clipboard_text").then((t) => props.onChange(t), (e) => props.onError(messageOf(e)));

  let control;
  if (media) {
    control = (
      <div class="row">
        <span class="media-value">{String(props.value) || T.comfy.noFile}</span>
        <button onClick={pick} disabled={props.disabled || picking}>
          {T.comfy.pickFile}
        </button>
      </div>
    );
  } else if (input.options.length) {
    control = (
      <select
        value={String(props.value)}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {input.options.includes(String(props.value)) ? null : <option value={String(props.value)}>{String(props.value)}</option>}
        {input.options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    );
  } else if (input.kind === "boolean") {
    control = (
      <input
        type="checkbox"
        role="switch"
        checked={props.value === true}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    );
  } else if (input.kind === "number") {
    control = (
      <input
        type="text"
        inputMode="decimal"
        data-min={input.minimum ?? undefined}
        data-max={input.maximum ?? undefined}
        data-step={input.step ?? undefined}
        aria-invalid={props.invalid}
        value={String(props.value)}
        disabled={props.disabled}
        onInput={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)}
      />
    );
  } else {
    control = (
      <div class="text-field">
        <textarea
          rows={3}
          value={String(props.value)}
          disabled={props.disabled}
          onInput={(e) => props.onChange((e.currentTarget as HTMLTextAreaElement).value)}
        />
        <button onClick={paste} disabled={props.disabled}>
          {T.comfy.paste}
        </button>
      </div>
    );
  }
  const bounds =
    input.kind === "number" && (input.minimum !== null || input.maximum !== null)
      ? `${input.minimum ?? "…"} – ${input.maximum ?? "…"}${input.step !== null ? `，步长 ${input.step}` : ""}`
      : "";
  return (
    <div class="app-field" data-input={input.id} data-kind={input.kind}>
      <label>{input.label}</label>
      {control}
      {props.invalid ? <div class="field-error">{T.comfy.badNumber}</div> : null}
      <div class="hint">
        {input.help}
        {bounds ? ` （${bounds}）` : ""}
      </div>
    </div>
  );
}

type Busy = null | "check" | "deps" | "run" | "node";

function ApplicationForm({ workflow }: { workflow: ComfyResourceRecord }) {
  const path = workflow.path;
  const [inputs, setInputs] = useState<ApplicationInput[] | null>(null);
  const [missing, setMissing] = useState<MissingCustomNode[]>([]);
  const [edits, setEdits] = useState<Record<string, InputValue>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [report, setReport] = useState<{ preflight: PreflightReport; inputs: MissingWorkflowInput[] } | null>(null);
  const [deps, setDeps] = useState<{ models: { reference: string; status: string; localPath: string | null }[]; note: string } | null>(null);
  const [depResult, setDepResult] = useState<DownloadLists | null>(null);
  const [installed, setInstalled] = useState<Record<string, string>>({});
  const [task, setTask] = useState<WorkflowTask | null>(null);
  const [taskNote, setTaskNote] = useState<string | null>(null);
  const [promptId, setPromptId] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<string[]>([]);
  const [saved, setSaved] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [appName, setAppName] = useState(workflow.title);
  const download = useDownloadRun();
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  useEffect(() => {
    call<ApplicationInput[]>("get_comfyui_application_inputs", { path }).then(setInputs, (e) => setError(messageOf(e)));
    call<MissingCustomNode[]>("detect_missing_custom_nodes", { path }).then(setMissing, (e) => setError(messageOf(e)));
  }, [path]);

  // The task is asked for every second until it ends, and never after the form is gone.
  const following = promptId !== null && (task === null || !finalTaskStatuses.includes(task.status));
  usePoll(
    async () => {
      if (!promptId) return;
      try {
        const t = await call<WorkflowTask>("get_comfyui_workflow_task", { promptId });
        if (mounted.current) setTask(t);
      } catch (e) {
        if (mounted.current) {
          setError(messageOf(e));
          setPromptId(null);
        }
      }
    },
    1000,
    following,
  );

  const value = (i: ApplicationInput) => (i.id in edits ? edits[i.id] : i.value);
  const change = (i: ApplicationInput, v: InputValue) => {
    setEdits((old) => ({ ...old, [i.id]: v }));
    setInvalid((old) => old.filter((id) => id !== i.id));
  };
  const overrides = () => {
    const { overrides, invalid } = formOverrides(inputs ?? [], edits);
    setInvalid(invalid);
    return invalid.length ? null : overrides;
  };

  const guarded = async (kind: Busy, work: () => Promise<void>) => {
    setBusy(kind);
    setError(null);
    setNotice(null);
    try {
      await nextFrames();
      await work();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };
  const check = () => {
    const o = overrides();
    if (!o) return;
    guarded("check", async () => {
      // The input-file check reads API workflows only and refuses a canvas workflow; the preflight
      // converts it and checks the same input files, so its report stands alone then.
      const [preflight, missingInputs] = await Promise.all([
        call<PreflightReport>("preflight_comfyui_workflow", { path, overrides: o }),
        call<MissingWorkflowInput[]>("detect_missing_workflow_inputs", { path }).catch(() => [] as MissingWorkflowInput[]),
      ]);
      setReport({ preflight, inputs: missingInputs });
    });
  };
  const analyse = () =>
    guarded("deps", async () => {
      setDeps(await call("analyze_comfyui_workflow_dependencies", { path }));
    });
  const downloadDeps = async () => {
    setError(null);
    setDepResult(null);
    try {
      setDepResult(
        await download.start("comfyui-deps", (runId) =>
          call<DownloadLists>("download_comfyui_workflow_dependencies", { path, runId }),
        ),
      );
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const installNode = (node: MissingCustomNode) =>
    guarded("node", async () => {
      try {
        const answer = await call<string>("download_and_install_custom_node", { repo: node.repo, packageName: node.packageName });
        setInstalled((m) => ({ ...m, [node.classType]: answer }));
      } catch (e) {
        // The download's refusals speak of a model: this is a node package.
        throw downloadWording(messageOf(e), T.comfy.nodePackage);
      }
    });
  const run = () => {
    const o = overrides();
    if (!o) return;
    guarded("run", async () => {
      setTask(null);
      setTaskNote(null);
      setSaved({});
      const result = await call<{ promptId: string }>("run_comfyui_workflow", { path, overrides: o, clientId: pageClientId() });
      setPromptId(result.promptId);
    });
  };
  const stop = () => {
    if (!promptId) return;
    call<string>("cancel_comfyui_workflow_task", { promptId }).then(setTaskNote, (e) => setTaskNote(messageOf(e)));
  };
  const saveOutput = (localPath: string) =>
    call<string | null>("save_comfyui_output_file", { sourcePath: localPath }).then(
      (p) => p !== null && setSaved((m) => ({ ...m, [localPath]: p })),
      (e) => setError(messageOf(e)),
    );
  const saveAsApp = () => {
    const title = appName.trim();
    if (!title) return;
    call<{ title: string; path: string; relativePath: string }>("save_comfyui_workflow_as_custom_application", { sourcePath: path, title }).then(
      (copy) => setNotice(T.comfy.appSaved(copy.title, copy.relativePath)),
      (e) => setError(messageOf(e)),
    );
  };

  const locked = busy !== null || following;
  const grouped = inputGroups
    .map((g) => ({ group: g, items: (inputs ?? []).filter((i) => i.group === g) }))
    .concat([{ group: "", items: (inputs ?? []).filter((i) => !inputGroups.includes(i.group)) }])
    .filter((g) => g.items.length);
  const busyText = { check: T.comfy.checking, deps: T.comfy.analyzing, run: T.comfy.running, node: T.comfy.installing };

  return (
    <div class="app-form" aria-busy={busy !== null}>
      <header class="toolbar">
        <b class="app-title">{workflow.title}</b>
        <span class="spacer" />
        {busy ? <span class="busy" role="status">{busyText[busy]}</span> : null}
        <button onClick={check} disabled={locked || !inputs}>
          {T.comfy.check}
        </button>
        <button onClick={analyse} disabled={locked}>
          {T.comfy.deps}
        </button>
        <input
          class="app-name"
          aria-label={T.comfy.appTitle}
          value={appName}
          onInput={(e) => setAppName((e.currentTarget as HTMLInputElement).value)}
        />
        <button onClick={saveAsApp} disabled={!appName.trim()}>
          {T.comfy.saveAsApp}
        </button>
        {following ? (
          <button class="danger" onClick={stop}>
            {T.comfy.stopTask}
          </button>
        ) : (
          <button class="primary run" onClick={run} disabled={locked || !inputs}>
            {T.comfy.run}
          </button>
        )}
      </header>
      <ErrorMessage message={error} />
      {notice ? <p class="comfy-notice">{notice}</p> : null}
      {task || taskNote ? (
        <section class="task">
          <h4>{T.comfy.results}</h4>
          {task ? (
            <p class="task-message" data-status={task.status}>
              <TextWithBreaks text={task.message} />
            </p>
          ) : null}
          {taskNote ? <p class="task-note">{taskNote}</p> : null}
          <div class="outputs">
            {(task?.outputs ?? []).map((o) => (
              <figure key={o.id} class="output" data-output={o.id}>
                {o.localPath && o.mediaType === "image" ? <img src={bridge().assetUrl(o.localPath)} alt={o.filename} /> : null}
                {o.localPath && o.mediaType === "video" ? <video src={bridge().assetUrl(o.localPath)} controls /> : null}
                {o.localPath && o.mediaType === "audio" ? <audio src={bridge().assetUrl(o.localPath)} controls /> : null}
                <figcaption>
                  {o.filename}
                  {o.localPath ? <button onClick={() => saveOutput(o.localPath!)}>{T.comfy.saveAs}</button> : null}
                  {o.localPath && saved[o.localPath] ? <span class="muted">{T.comfy.saved(saved[o.localPath])}</span> : null}
                </figcaption>
              </figure>
            ))}
          </div>
        </section>
      ) : null}
      {missing.length ? (
        <section class="missing-nodes">
          <h4>{T.comfy.missingNodes}</h4>
          <ul>
            {missing.map((n) => (
              <li key={n.classType}>
                <code>{n.classType}</code> {n.packageName ?? T.comfy.unknownPackage}
                {n.repo && n.packageName ? (
                  installed[n.classType] ? (
                    <span class="muted"> {installed[n.classType]}</span>
                  ) : (
                    <button onClick={() => installNode(n)} disabled={locked}>
                      {T.comfy.install}
                    </button>
                  )
                ) : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {report ? <Report report={report} /> : null}
      {deps ? (
        <section class="deps">
          <h4>{T.comfy.deps}</h4>
          {deps.models.length ? (
            <ul>
              {deps.models.map((m, i) => (
                <li key={i}>
                  {m.reference} <span class="muted" data-status={m.status}>{T.comfy.depStatus[m.status] ?? m.status}</span>
                  {m.localPath ? <div class="muted path">{m.localPath}</div> : null}
                </li>
              ))}
            </ul>
          ) : (
            <p class="muted">{T.comfy.noDeps}</p>
          )}
          <p class="muted">{deps.note}</p>
          <button onClick={downloadDeps} disabled={download.runId !== null}>
            {T.comfy.downloadDeps}
          </button>
          {download.runId ? (
            <DownloadBar
              progress={download.progress}
              cancelling={download.cancelling}
              onCancel={() => download.cancel().then((m) => m && setError(m))}
            />
          ) : null}
          {depResult ? <DownloadResult result={depResult} /> : null}
        </section>
      ) : null}
      {inputs === null && !error ? <p class="muted">{T.loading}</p> : null}
      {grouped.map(({ group, items }) => {
        const fields = items.map((i) => (
          <Field
            key={i.id}
            input={i}
            value={value(i)}
            invalid={invalid.includes(i.id)}
            disabled={locked}
            onChange={(v) => change(i, v)}
            onError={setError}
          />
        ));
        return group === "高级参数" ? (
          <details class="app-group" key={group}>
            <summary>{group}</summary>
            {fields}
          </details>
        ) : (
          <fieldset class="app-group" key={group}>
            <legend>{group}</legend>
            {fields}
          </fieldset>
        );
      })}
    </div>
  );
}

function Report({ report }: { report: { preflight: PreflightReport; inputs: MissingWorkflowInput[] } }) {
  const p = report.preflight;
  const missingInputs = p.missingInputs.length ? p.missingInputs : report.inputs;
  const clean = !p.missingNodes.length && !missingInputs.length && !p.invalidInputs.length && !p.cloudServices.length;
  return (
    <section class="preflight">
      {clean ? <p class="comfy-notice">{T.comfy.checkClean}</p> : null}
      {p.missingNodes.length ? (
        <>
          <h4>{T.comfy.missingNodes}</h4>
          <ul>
            {p.missingNodes.map((n) => (
              <li key={n.classType}>
                <code>{n.classType}</code> {n.packageName ?? T.comfy.unknownPackage}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {missingInputs.length ? (
        <>
          <h4>{T.comfy.missingInputs}</h4>
          <ul>
            {missingInputs.map((m) => (
              <li key={`${m.nodeId}:${m.inputName}`}>
                {m.label} <span class="muted">{m.currentValue}</span>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {p.invalidInputs.length ? (
        <>
          <h4>{T.comfy.invalidInputs}</h4>
          <ul>
            {p.invalidInputs.map((m) => (
              <li key={`${m.nodeId}:${m.inputName}`} class="invalid-input">
                {m.label}：{m.value}
                <div class="muted">
                  {T.comfy.allowed}
                  {m.allowedValues.join("、")}
                </div>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {p.cloudServices.length ? (
        <>
          <h4>{T.comfy.cloud}</h4>
          <ul>
            {p.cloudServices.map((c) => (
              <li key={c.classType}>
                {c.classType} · {c.service}
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}
