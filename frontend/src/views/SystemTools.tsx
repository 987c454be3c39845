// Shutdown plans, the input-method guard, software caches and the system log export.
import { useEffect, useState } from "preact/hooks";
import { T } from "../texts";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { useEvent } from "../lib/useEvent";
import { useTask } from "../lib/task";
import { formatBytes } from "../lib/progress";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm } from "./Library";
import type {
  InputMethodGuardStatus,
  InputMethodLayout,
  ShutdownPlan,
  SoftwareCacheCleanResult,
  SoftwareCacheScan,
  SystemLogExport,
} from "../types";

function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const hms = [Math.floor((s % 86400) / 3600), Math.floor((s % 3600) / 60), s % 60].map((n) => String(n).padStart(2, "0")).join(":");
  return d ? `${d} 天 ${hms}` : hms;
}

type Pending = { kind: "schedule"; delaySeconds: number; mode: string } | { kind: "arm"; condition: string };

export function Shutdown(props: { visible: boolean }) {
  const [plan, setPlan] = useState<ShutdownPlan | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [mode, setMode] = useState<"countdown" | "scheduled">("countdown");
  const [minutes, setMinutes] = useState("60");
  const [seconds, setSeconds] = useState("0");
  const [at, setAt] = useState("");
  const [condition, setCondition] = useState("blender");
  const [pending, setPending] = useState<Pending | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const fail = (e: unknown) => setError(messageOf(e));

  useEffect(() => void call<ShutdownPlan>("get_shutdown_plan").then(setPlan, fail), []);
  useEvent<ShutdownPlan>("shutdown-plan-changed", (p) => setPlan(p), props.visible);
  const ticking = props.visible && !!plan?.active && plan.targetAt > 0;
  useEffect(() => {
    if (!ticking) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  // The range is the command's to judge; a past time, a negative or an unreadable entry goes out as
  // 0 so that its message answers rather than the argument check of an unsigned number.
  const delay = () => {
    const s =
      mode === "countdown"
        ? Math.trunc(Number(minutes || 0)) * 60 + Math.trunc(Number(seconds || 0))
        : Math.round((new Date(at).getTime() - Date.now()) / 1000);
    return Number.isFinite(s) && s > 0 ? s : 0;
  };
  const run = (p: Pending) => {
    setPending(null);
    setError(null);
    const answer =
      p.kind === "schedule"
        ? call<ShutdownPlan>("schedule_system_shutdown", { delaySeconds: p.delaySeconds, mode: p.mode })
        : call<ShutdownPlan>("arm_render_shutdown", { condition: p.condition });
    answer.then(setPlan, fail);
  };

  return (
    <div class="shutdown">
      <div class="plan">
        {plan?.active ? (
          <>
            <p class="plan-message">{plan.message}</p>
            {plan.targetAt > 0 ? <p class="countdown">{T.remaining(duration(plan.targetAt - now / 1000))}</p> : null}
            <button onClick={() => call<ShutdownPlan>("cancel_system_shutdown").then(setPlan, fail)}>{T.cancelShutdown}</button>
          </>
        ) : (
          <p class="muted">{T.noPlan}</p>
        )}
      </div>
      <ErrorMessage message={error} />
      <fieldset>
        <label>
          <input type="radio" name="shutdownMode" checked={mode === "countdown"} onChange={() => setMode("countdown")} />
          {T.countdownShutdown}
        </label>
        <label>
          <input type="radio" name="shutdownMode" checked={mode === "scheduled"} onChange={() => setMode("scheduled")} />
          {T.scheduledShutdown}
        </label>
        {mode === "countdown" ? (
          <span class="countdown-input">
            <input name="minutes" type="number" min="0" value={minutes} onInput={(e) => setMinutes(e.currentTarget.value)} /> 分
            <input name="seconds" type="number" min="0" max="59" value={seconds} onInput={(e) => setSeconds(e.currentTarget.value)} /> 秒
          </span>
        ) : (
          <input name="at" type="datetime-local" value={at} onInput={(e) => setAt(e.currentTarget.value)} />
        )}
        <button disabled={mode === "scheduled" && !at} onClick={() => setPending({ kind: "schedule", delaySeconds: delay(), mode })}>
          {mode === "countdown" ? T.countdownShutdown : T.scheduledShutdown}
        </button>
      </fieldset>
      <fieldset>
        <select name="condition" value={condition} onChange={(e) => setCondition(e.currentTarget.value)}>
          {["max", "blender", "preview"].map((c) => (
            <option value={c}>{T.renderConditions[c]}</option>
          ))}
        </select>
        <button onClick={() => setPending({ kind: "arm", condition })}>{T.renderShutdown}</button>
      </fieldset>
      {pending ? <Confirm text={T.shutdownConfirm} onYes={() => run(pending)} onNo={() => setPending(null)} /> : null}
    </div>
  );
}

export function InputGuard() {
  const [status, setStatus] = useState<InputMethodGuardStatus | null>(null);
  const [layouts, setLayouts] = useState<InputMethodLayout[]>([]);
  const [error, setError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(messageOf(e));
  useEffect(() => {
    call<InputMethodGuardStatus>("input_method_guard_status").then(take, fail);
    call<InputMethodLayout[]>("list_input_method_guard_layouts").then(setLayouts, fail);
  }, []);
  // Only the status read on entry names both targets; the statuses that switching makes carry
  // none, and then the chosen ones stay shown.
  const take = (next: InputMethodGuardStatus) =>
    setStatus((prev) => ({
      ...next,
      targetInputMethod: next.targetInputMethod ?? prev?.targetInputMethod ?? null,
      chineseInputMethod: next.chineseInputMethod ?? prev?.chineseInputMethod ?? null,
    }));
  useEvent<InputMethodGuardStatus>("input-method-guard-status", take);
  const off = !status || status.supported === false;
  const set = (name: string, args: Record<string, unknown>) => {
    setError(null);
    call<InputMethodGuardStatus>(name, args).then(take, fail);
  };
  const select = (label: string, english: boolean, current: InputMethodLayout | null | undefined, command: string) => (
    <label>
      {label}
      <select
        name={command}
        disabled={off}
        value={current?.id ?? ""}
        onChange={(e) => e.currentTarget.value && set(command, { inputMethodId: e.currentTarget.value })}
      >
        <option value="">{T.chooseLayout}</option>
        {layouts
          .filter((l) => l.isEnglish === english)
          .map((l) => (
            <option value={l.id}>{l.name}</option>
          ))}
      </select>
    </label>
  );
  return (
    <div class="input-guard">
      {status && status.supported === false ? <p class="sys-notice">{T.guardUnsupported}</p> : null}
      <label class="switch">
        <input
          type="checkbox"
          name="guard"
          disabled={off}
          checked={!!status?.enabled}
          onChange={(e) => set("set_input_method_guard_enabled", { enabled: e.currentTarget.checked })}
        />
        {T.guardEnabled}
      </label>
      {select(T.englishTarget, true, status?.targetInputMethod, "set_input_method_guard_target")}
      {select(T.chineseTarget, false, status?.chineseInputMethod, "set_input_method_guard_chinese_target")}
      {status?.message ? <pre class="guard-message">{status.message}</pre> : null}
      <ErrorMessage message={error} />
    </div>
  );
}

export function Caches() {
  const [scan, setScan] = useState<SoftwareCacheScan | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [result, setResult] = useState<SoftwareCacheCleanResult | null>(null);
  const { busy, error, run } = useTask();
  const doScan = () =>
    run(call<SoftwareCacheScan>("scan_software_caches"), (s) => {
      setScan(s);
      setChosen((c) => c.filter((k) => s.entries.some((e) => e.key === k)));
    });
  const clean = () => {
    setConfirming(false);
    run(call<SoftwareCacheCleanResult>("clean_software_caches", { keys: chosen }), (r) => {
      setResult(r);
      doScan();
    });
  };
  return (
    <div class="caches">
      <div class="buttons">
        <button disabled={busy} onClick={doScan}>
          {busy ? T.scanning : T.scanCaches}
        </button>
        <button disabled={busy || chosen.length === 0} onClick={() => setConfirming(true)}>
          {T.cleanCaches}
        </button>
      </div>
      <ErrorMessage message={error} />
      {scan?.error ? <ErrorMessage message={scan.error} /> : null}
      {result ? (
        <div class="clean-result">
          {result.error ? <ErrorMessage message={result.error} /> : null}
          <p>{T.cleaned(formatBytes(result.freedBytes), result.fileCount, result.skippedCount)}</p>
          {result.cleaned.map((i) => (
            <p class="cleaned-item" data-key={i.key}>
              {i.name}：{T.cleaned(formatBytes(i.freedBytes), i.fileCount, i.skippedCount)}
            </p>
          ))}
        </div>
      ) : null}
      {scan ? (
        <table class="kv cache-list">
          <tbody>
            {/* An item whose folder this system does not have is marked and cannot be chosen. */}
            {scan.entries.map((e) => (
              <tr class={`cache-entry${e.detected ? "" : " absent"}`} data-key={e.key}>
                <td>
                  <input
                    type="checkbox"
                    aria-label={e.name}
                    disabled={!e.detected}
                    checked={chosen.includes(e.key)}
                    onChange={(ev) =>
                      setChosen((c) => (ev.currentTarget.checked ? [...c, e.key] : c.filter((k) => k !== e.key)))
                    }
                  />
                </td>
                <td>
                  {e.name}
                  <div class="muted">{e.detail}</div>
                </td>
                <td class="size">{e.detected ? formatBytes(e.sizeBytes) : T.notOnThisSystem}</td>
                <td>{e.detected ? T.files(e.fileCount) : ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {confirming ? <Confirm text={T.cleanConfirm(chosen.length)} onYes={clean} onNo={() => setConfirming(false)} /> : null}
    </div>
  );
}

export function Logs() {
  const [minutes, setMinutes] = useState("10");
  const [written, setWritten] = useState<SystemLogExport | null>(null);
  const { busy, error, setError, run: start } = useTask();
  const run = () =>
    start(call<SystemLogExport>("export_recent_system_logs", { minutes: Math.max(0, Math.trunc(Number(minutes) || 0)) }), setWritten);
  return (
    <div class="logs">
      <label>
        {T.logMinutes}
        <input name="minutes" type="number" min="1" max="60" value={minutes} onInput={(e) => setMinutes(e.currentTarget.value)} />
      </label>
      <button disabled={busy} onClick={run}>
        {busy ? T.exportingLogs : T.exportLogs}
      </button>
      <ErrorMessage message={error} />
      {written ? (
        <p class="sys-notice">
          {T.logWritten(written.eventCount)}
          <span class="path">{written.path}</span>
          <button onClick={() => call("reveal_file_path", { path: written.path }).catch((e) => setError(messageOf(e)))}>{T.revealFolder}</button>
        </p>
      ) : null}
    </div>
  );
}
