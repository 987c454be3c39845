// The system page: update, performance, configuration, shutdown plans, input-method guard,
// software caches and system logs, as sub-tabs. Timers run only while their tab is shown.
import { useState } from "preact/hooks";
import { T } from "../texts";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { usePoll } from "../lib/useEvent";
import { useTask } from "../lib/task";
import { formatBytes } from "../lib/progress";
import { drawConfigurationPng } from "../lib/configImage";
import { ErrorMessage } from "../components/ErrorMessage";
import { SubTabs } from "../components/SubTabs";
import { Updates } from "./Updates";
import { Caches, InputGuard, Logs, Shutdown } from "./SystemTools";
import type { SystemHardwareConfiguration, SystemIdleSnapshot, SystemPerformanceSnapshot, SystemTemperatureSnapshot } from "../types";

export type SystemTab = "update" | "performance" | "hardware" | "shutdown" | "input" | "caches" | "logs";
const tabs: SystemTab[] = ["update", "performance", "hardware", "shutdown", "input", "caches", "logs"];

export function System(props: { tab: SystemTab; onTab: (t: SystemTab) => void; visible: boolean }) {
  const show = (t: SystemTab) => props.visible && props.tab === t;
  return (
    <div class="sys-page">
      <SubTabs<SystemTab> tabs={tabs} current={props.tab} label={(t) => T.systemTabs[t]} onChange={props.onTab} />
      <div class="sys-body">
        {props.tab === "update" ? <Updates /> : null}
        {props.tab === "performance" ? <Performance visible={show("performance")} /> : null}
        {props.tab === "hardware" ? <Hardware /> : null}
        {props.tab === "shutdown" ? <Shutdown visible={show("shutdown")} /> : null}
        {props.tab === "input" ? <InputGuard /> : null}
        {props.tab === "caches" ? <Caches /> : null}
        {props.tab === "logs" ? <Logs /> : null}
      </div>
    </div>
  );
}

const pct = (n: number) => `${Math.round(n)}%`;
const idleKey = "vantorel.idleRender";
export function idleRenderWanted(): boolean {
  try {
    return localStorage.getItem(idleKey) === "true";
  } catch {
    return false;
  }
}

export function Performance(props: { visible: boolean }) {
  const [perf, setPerf] = useState<SystemPerformanceSnapshot | null>(null);
  const [idle, setIdle] = useState<SystemIdleSnapshot | null>(null);
  const [temp, setTemp] = useState<SystemTemperatureSnapshot | null>(null);
  const [idleRender, setIdleRender] = useState(idleRenderWanted);
  const [error, setError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(messageOf(e));
  usePoll(() => call<SystemPerformanceSnapshot>("system_performance_snapshot").then(setPerf, fail), 2000, props.visible);
  usePoll(() => call<SystemIdleSnapshot>("system_idle_snapshot").then(setIdle, fail), 2000, props.visible);
  usePoll(() => call<SystemTemperatureSnapshot>("system_temperature_snapshot").then(setTemp, fail), 5000, props.visible);
  const toggleIdle = (enabled: boolean) =>
    call("set_idle_render_enabled", { enabled }).then(() => {
      setIdleRender(enabled);
      try {
        localStorage.setItem(idleKey, String(enabled));
      } catch {
        // Kept for this run only.
      }
    }, fail);
  const kinds = [...new Set((temp?.sensors ?? []).map((s) => s.kind))];
  return (
    <div class="performance">
      <ErrorMessage message={error} />
      {perf ? (
        <table class="kv perf">
          <tbody>
            <tr>
              <th>{T.cpu}</th>
              <td class="cpu-name">{perf.cpuName}</td>
              <td class="cpu">{pct(perf.cpuPercent)}</td>
            </tr>
            <tr>
              <th>{T.gpu}</th>
              <td class="gpu-name">{perf.gpuName && perf.gpuName !== T.gpu ? perf.gpuName : T.noGpu}</td>
              <td>{perf.gpuAvailable ? pct(perf.gpuPercent) : T.notMeasured}</td>
            </tr>
            <tr>
              <th>{T.memory}</th>
              <td colSpan={2} class="memory">
                {formatBytes(perf.memoryUsedBytes)}／{formatBytes(perf.memoryTotalBytes)}
              </td>
            </tr>
            <tr>
              <th>Blender</th>
              <td colSpan={2}>{perf.blenderRendering ? T.rendering : perf.blenderRunning ? T.running : T.notRunning}</td>
            </tr>
            <tr>
              <th>3ds Max</th>
              <td colSpan={2}>{perf.maxRendering ? T.rendering : perf.maxRunning ? T.running : T.notRunning}</td>
            </tr>
            <tr>
              <th>{T.previewRendering}</th>
              <td colSpan={2}>{perf.previewRendering ? T.rendering : T.notRunning}</td>
            </tr>
          </tbody>
        </table>
      ) : (
        <p class="muted">{T.loading}</p>
      )}
      {idle ? <p class="idle">{T.idleFor(idle.idleSeconds)}</p> : null}
      <h3>{T.temperatures}</h3>
      {temp?.error ? <ErrorMessage message={temp.error} /> : null}
      {temp && temp.sensors.length === 0 && !temp.error ? <p class="muted">{T.noSensors}</p> : null}
      {kinds.map((k) => (
        <div class="sensor-group" data-kind={k}>
          <h4>{T.sensorKinds[k] ?? k}</h4>
          {temp!.sensors
            .filter((s) => s.kind === k)
            .map((s) => (
              <div class="sensor">
                <span>{s.name}</span> <span>{s.temperatureC.toFixed(1)} °C</span>
              </div>
            ))}
        </div>
      ))}
      <label class="switch">
        <input type="checkbox" checked={idleRender} onChange={(e) => toggleIdle(e.currentTarget.checked)} />
        {T.idleRender}
        <span class="muted">{T.idleRenderHint}</span>
      </label>
    </div>
  );
}

export function Hardware() {
  const [config, setConfig] = useState<SystemHardwareConfiguration | null>(null);
  const { busy, error, setError, run } = useTask();
  const [saved, setSaved] = useState<string | null>(null);
  const read = () => run(call<SystemHardwareConfiguration>("system_hardware_configuration"), setConfig);
  const save = () => {
    if (!config) return;
    setError(null);
    setSaved(null);
    let pngBytes: number[];
    try {
      pngBytes = drawConfigurationPng(config, T.systemTabs.hardware);
    } catch (e) {
      setError(messageOf(e));
      return;
    }
    call<string | null>("save_system_configuration_image", { pngBytes }).then((p) => setSaved(p), (e) => setError(messageOf(e)));
  };
  return (
    <div class="hardware">
      <div class="buttons">
        <button disabled={busy} onClick={read}>
          {busy ? T.loading : T.readHardware}
        </button>
        <button disabled={!config || !config.sections.length} onClick={save}>
          {T.saveAsImage}
        </button>
      </div>
      <ErrorMessage message={error} />
      {config?.error ? <ErrorMessage message={config.error} /> : null}
      {saved ? (
        <p class="sys-notice">
          {T.imageSavedTo}
          <span class="path">{saved}</span>
        </p>
      ) : null}
      {config ? (
        <table class="kv config">
          {config.sections.map((s) => (
            <tbody>
              <tr class="section">
                <th colSpan={2}>{s.title}</th>
              </tr>
              {s.items.map((i) => (
                <tr>
                  <td>{i.label}</td>
                  <td>{i.value}</td>
                </tr>
              ))}
            </tbody>
          ))}
        </table>
      ) : null}
    </div>
  );
}
