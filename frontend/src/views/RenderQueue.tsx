// The render queue of the active workspace: its rows, the run state and a bar of finished items,
// the run controls and the options of the next start. Every store a command answers replaces the
// shown one; the runner's events merge into it between answers.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T, vocabularyLabel } from "../texts";
import type {
  BlenderInstallation,
  MaxInstallation,
  RenderQueueSnapshot,
  ResourceRenderOptions,
  ResourceRenderQueueStore,
} from "../types";
import { blenderResolution, emptyStore, maxResolutions, mergeSnapshot, queueMessage, queueProgress, runStateOf, startOptions } from "../lib/renderQueue";
import { useEvent } from "../lib/useEvent";
import { normalizeKind } from "../lib/resourceKind";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm } from "./Library";

export interface RenderQueueProps {
  workspace: string;
  visible: boolean;
}

type QueueCommand =
  | "pause_resource_render_queue"
  | "stop_resource_render_queue"
  | "cancel_resource_render_queue"
  | "clear_resource_render_queue"
  | "clear_pending_resource_render_queue";

export function RenderQueue(props: RenderQueueProps) {
  const { workspace } = props;
  const [store, setStore] = useState<ResourceRenderQueueStore | null>(null);
  const [options, setOptions] = useState<ResourceRenderOptions | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [blenders, setBlenders] = useState<BlenderInstallation[]>([]);
  const [maxes, setMaxes] = useState<MaxInstallation[]>([]);
  const shown = useRef<ResourceRenderQueueStore | null>(null);
  shown.current = store;

  const answered = (s: ResourceRenderQueueStore) => {
    setStore(s);
    setOptions((o) => o ?? { ...s.options });
  };

  const list = () =>
    call<ResourceRenderQueueStore>("list_resource_render_queue", { workspace }).then(answered, (e) => setError(messageOf(e)));

  useEffect(() => {
    if (!props.visible) return;
    setError(null);
    setOptions(null);
    list();
    if (landed("detect_blender_installs"))
      call<BlenderInstallation[]>("detect_blender_installs", { refresh: false }).then(setBlenders, () => setBlenders([]));
    if (workspace === "max" && landed("detect_max_installs"))
      call<MaxInstallation[]>("detect_max_installs", { refresh: false }).then(setMaxes, () => setMaxes([]));
  }, [props.visible, workspace]);

  useEvent<RenderQueueSnapshot>("resource-render-progress", (snapshot) => {
    const current = shown.current;
    if (!current) return;
    const merged = mergeSnapshot(current, snapshot, workspace);
    if (!merged) return;
    setStore(merged.store);
    if (merged.runEnded) list();
  });

  const run = async (work: () => Promise<ResourceRenderQueueStore>) => {
    setError(null);
    setPending(true);
    try {
      answered(await work());
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setPending(false);
    }
  };
  const command = (cmd: QueueCommand) => run(() => call<ResourceRenderQueueStore>(cmd, { workspace }));
  const start = () =>
    run(() =>
      call<ResourceRenderQueueStore>("start_resource_render_queue", {
        workspace,
        options: startOptions(workspace, options ?? (store ?? emptyStore()).options),
      }),
    );

  const s = store ?? emptyStore();
  const state = runStateOf(s);
  const { done, completed, failed, total } = queueProgress(s);
  const hasPending = s.items.some((i) => i.status === "pending");
  const hasFinished = s.items.some((i) => i.status !== "pending" && i.status !== "rendering");
  const o = options ?? s.options;
  const setOption = (patch: Partial<ResourceRenderOptions>) => setOptions({ ...o, ...patch });
  const d = pending;

  return (
    <div class="queue-view">
      <header class="queue-header">
        <h2>{T.pages.queue}</h2>
        <span class="queue-state" data-state={state ?? "stopped"}>
          {state ? T.queueStates[state] : ""}
        </span>
        {total > 0 ? <QueueBar completed={completed} failed={failed} total={total} /> : null}
      </header>
      <div class="queue-controls">
        {!s.running && landed("start_resource_render_queue") ? (
          <button class="primary" disabled={d || !hasPending} onClick={start}>
            {T.queueStart}
          </button>
        ) : null}
        {s.running && !s.pauseRequested && !s.stopRequested && landed("pause_resource_render_queue") ? (
          <button disabled={d} onClick={() => command("pause_resource_render_queue")}>
            {T.queuePause}
          </button>
        ) : null}
        {(s.running || s.paused) && !s.stopRequested && landed("stop_resource_render_queue") ? (
          <button disabled={d} onClick={() => command("stop_resource_render_queue")}>
            {T.queueStop}
          </button>
        ) : null}
        {s.items.length > 0 && landed("cancel_resource_render_queue") ? (
          <button class="danger" disabled={d} onClick={() => setConfirmCancel(true)}>
            {T.queueCancelAll}
          </button>
        ) : null}
        {hasFinished && landed("clear_resource_render_queue") ? (
          <button disabled={d} onClick={() => command("clear_resource_render_queue")}>
            {T.queueClearCompleted}
          </button>
        ) : null}
        {hasPending && landed("clear_pending_resource_render_queue") ? (
          <button disabled={d} onClick={() => command("clear_pending_resource_render_queue")}>
            {T.queueClearPending}
          </button>
        ) : null}
      </div>
      {!s.running ? (
        <fieldset class="queue-options" disabled={d}>
          <legend>{T.queueOptions}</legend>
          <label>
            {T.optionBlender}
            <select
              aria-label={T.optionBlender}
              value={o.blenderVersion}
              onChange={(e) => setOption({ blenderVersion: (e.currentTarget as HTMLSelectElement).value })}
            >
              <option value="">{blenders.length ? T.autoInstallation : T.noInstallation}</option>
              {blenders.map((b) => (
                <option value={b.version}>{b.version}</option>
              ))}
            </select>
          </label>
          {workspace === "max" ? (
            <label>
              {T.optionMax}
              <select
                aria-label={T.optionMax}
                value={o.maxExecutable}
                onChange={(e) => setOption({ maxExecutable: (e.currentTarget as HTMLSelectElement).value })}
              >
                <option value="">{maxes.length ? T.autoInstallation : T.noInstallation}</option>
                {maxes.map((m) => (
                  <option value={m.executable}>{m.version}</option>
                ))}
              </select>
            </label>
          ) : null}
          <label>
            {T.optionEngine}
            <select
              aria-label={T.optionEngine}
              value={o.engine}
              onChange={(e) => setOption({ engine: (e.currentTarget as HTMLSelectElement).value })}
            >
              {(workspace === "max" ? ["eevee", "workbench", "vray"] : ["eevee", "workbench"]).map((k) => (
                <option value={k}>{T.engines[k]}</option>
              ))}
            </select>
          </label>
          <label>
            {T.optionResolution}
            {workspace === "max" ? (
              <select
                aria-label={T.optionResolution}
                value={String(o.resolution)}
                onChange={(e) => setOption({ resolution: Number((e.currentTarget as HTMLSelectElement).value) })}
              >
                {maxResolutions.map((r) => (
                  <option value={String(r)}>{r}</option>
                ))}
              </select>
            ) : (
              <input
                aria-label={T.optionResolution}
                type="number"
                min={blenderResolution.min}
                max={blenderResolution.max}
                step={32}
                value={o.resolution}
                onChange={(e) => setOption({ resolution: Number((e.currentTarget as HTMLInputElement).value) })}
              />
            )}
          </label>
          {workspace === "blender" ? (
            <label>
              {T.optionFormat}
              <select
                aria-label={T.optionFormat}
                value={o.previewFormat === "png" ? "png" : "jpg"}
                onChange={(e) => setOption({ previewFormat: (e.currentTarget as HTMLSelectElement).value })}
              >
                <option value="jpg">JPG</option>
                <option value="png">PNG</option>
              </select>
            </label>
          ) : (
            <label>
              {T.optionBackground}
              <select
                aria-label={T.optionBackground}
                value={o.previewBackground === "white" ? "white" : "transparent"}
                onChange={(e) => setOption({ previewBackground: (e.currentTarget as HTMLSelectElement).value })}
              >
                {["transparent", "white"].map((b) => (
                  <option value={b}>{T.backgrounds[b]}</option>
                ))}
              </select>
            </label>
          )}
        </fieldset>
      ) : null}
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      {store === null && error === null ? <div class="grid-state busy">{T.loading}</div> : null}
      {store !== null && s.items.length === 0 ? <div class="view-empty">{T.queueEmpty}</div> : null}
      {s.items.length > 0 ? (
        <table class="queue-table">
          <thead>
            <tr>
              <th>{T.queueColumns.title}</th>
              <th>{T.queueColumns.kind}</th>
              <th>{T.queueColumns.status}</th>
              <th>{T.queueColumns.message}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {s.items.map((item) => (
              <tr data-id={item.resourceId} data-status={item.status}>
                <td>{item.title}</td>
                <td class="kind">{vocabularyLabel("assetType", normalizeKind(item.assetType ?? "", "")) ?? item.assetType}</td>
                <td class="status">{T.queueStatuses[item.status] ?? item.status}</td>
                <td class="message">{queueMessage(item.message)}</td>
                <td>
                  {landed("remove_resource_render_queue_item") && !(s.running && item.status === "rendering") ? (
                    <button
                      disabled={d}
                      onClick={() =>
                        run(() =>
                          call<ResourceRenderQueueStore>("remove_resource_render_queue_item", {
                            workspace,
                            resourceId: item.resourceId,
                          }),
                        )
                      }
                    >
                      {T.queueRemove}
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {confirmCancel ? (
        <Confirm
          text={T.queueCancelConfirm}
          onYes={() => {
            setConfirmCancel(false);
            command("cancel_resource_render_queue");
          }}
          onNo={() => setConfirmCancel(false)}
        />
      ) : null}
    </div>
  );
}

/** The finished share of the queue, rendered and failed apart in their colours. */
function QueueBar(props: { completed: number; failed: number; total: number }) {
  const { completed, failed, total } = props;
  const share = (n: number) => `${(n / total) * 100}%`;
  return (
    <div class="queue-bar">
      <div
        class="queue-bar-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(((completed + failed) / total) * 100)}
      >
        <div class="queue-bar-fill completed" style={{ width: share(completed) }} />
        <div class="queue-bar-fill failed" style={{ width: share(failed) }} />
      </div>
      <span class="queue-counts">{T.queueCounts(completed, failed, total)}</span>
    </div>
  );
}
