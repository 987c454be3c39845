// The connections to 3ds Max and Blender: the detected versions with their bridges (install,
// remove, retry a failed update, close 3ds Max and install, repair a component that fails its
// check), whether a 3ds Max bridge or the Blender add-on is running now, and the 3ds Max settings
// the page keeps. The two bridge listings may update bridges, so they are read on entry and after
// each change only; the live states are polled every 5 s while the view is shown.
import { useEffect, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { BlenderBridgeStatus, MaxBridgeRuntimeStatus, MaxBridgeStatus, MaxInstallation } from "../types";
import { usePoll } from "../lib/useEvent";
import { nextFrames } from "../lib/frames";
import { loadTextureDragMode, saveTextureDragMode, type TextureDragMode } from "../lib/maxSettings";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm } from "./Library";

export const LIVE_POLL_MS = 5000;

export interface ConnectionsProps {
  visible: boolean;
  /** Shown while a command that holds the program's main loop runs. */
  setBusy: (text: string | null) => void;
}

export function Connections(props: ConnectionsProps) {
  const [maxInstalls, setMaxInstalls] = useState<MaxInstallation[] | null>(null);
  const [maxBridges, setMaxBridges] = useState<MaxBridgeStatus[]>([]);
  const [blenderBridges, setBlenderBridges] = useState<BlenderBridgeStatus[] | null>(null);
  const [runtime, setRuntime] = useState<MaxBridgeRuntimeStatus | null>(null);
  const [health, setHealth] = useState<"ok" | string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [closeVersions, setCloseVersions] = useState<string[] | null>(null);
  const [dragMode, setDragMode] = useState<TextureDragMode>(loadTextureDragMode);

  const fail = (e: unknown) => setError(messageOf(e));
  const detectMax = (refresh: boolean) =>
    landed("detect_max_installs")
      ? call<MaxInstallation[]>("detect_max_installs", { refresh }).then(setMaxInstalls, fail)
      : Promise.resolve();
  const listMax = () =>
    landed("list_max_bridge_status") ? call<MaxBridgeStatus[]>("list_max_bridge_status").then(setMaxBridges, fail) : Promise.resolve();
  const listBlender = () =>
    landed("list_bridge_status")
      ? call<BlenderBridgeStatus[]>("list_bridge_status").then(setBlenderBridges, fail)
      : Promise.resolve();
  const listAll = () => Promise.all([listMax(), listBlender()]);

  useEffect(() => {
    if (!props.visible) return;
    setError(null);
    detectMax(false);
    listAll();
  }, [props.visible]);

  usePoll(
    () =>
      call<MaxBridgeRuntimeStatus | null>("max_bridge_runtime_status").then(setRuntime, () => setRuntime(null)),
    LIVE_POLL_MS,
    props.visible && landed("max_bridge_runtime_status"),
  );
  usePoll(
    () =>
      call<{ status?: string }>("bridge_health").then(
        (h) => setHealth(h?.status === "ok" ? "ok" : null),
        (e) => setHealth(messageOf(e)),
      ),
    LIVE_POLL_MS,
    props.visible && landed("bridge_health"),
  );

  /** One change at a time; a synchronous command holds the program, so the busy state comes first. */
  const change = async <R,>(busyText: string, work: () => Promise<R>, apply: (r: R) => void) => {
    setError(null);
    setWorking(true);
    props.setBusy(busyText);
    try {
      await nextFrames();
      apply(await work());
    } catch (e) {
      fail(e);
    } finally {
      setWorking(false);
      props.setBusy(null);
    }
  };
  /** A click handler that runs one bridge command as a change and applies its answer. */
  const runCommand =
    <R,>(command: string, args: Record<string, unknown>, apply: (r: R) => void) =>
    () =>
      change(T.busy, () => call<R>(command, args), apply);
  const replaceMax = (row: MaxBridgeStatus) =>
    setMaxBridges((rows) => (rows.some((r) => r.version === row.version) ? rows.map((r) => (r.version === row.version ? row : r)) : [...rows, row]));
  const replaceBlender = (row: BlenderBridgeStatus) =>
    setBlenderBridges((rows) =>
      (rows ?? []).some((r) => r.blenderVersion === row.blenderVersion)
        ? (rows ?? []).map((r) => (r.blenderVersion === row.blenderVersion ? row : r))
        : [...(rows ?? []), row],
    );
  const mergeMaxList = (list: MaxBridgeStatus[]) => list.forEach(replaceMax);

  const repair = () =>
    change(T.busy, () => call("repair_shared_native_component"), () => {
      listAll();
    });

  const maxRows = (maxInstalls ?? []).map((m) => ({ install: m, bridge: maxBridges.find((b) => b.version === m.version) ?? null }));
  const connectedRow = runtime ? maxBridges.find((b) => b.version === runtime.maxVersion) : undefined;
  const w = working;

  return (
    <div class="connections-view">
      <h2>{T.pages.connections}</h2>
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      <section class="max-connections">
        <header>
          <h3>{T.maxVersions}</h3>
          <span class="live" data-connected={runtime ? "yes" : "no"}>
            {runtime ? T.maxConnected(runtime.maxVersion, runtime.bridgeVersion) : T.maxNotConnected}
          </span>
          {runtime?.rendering ? <span class="badge">{T.maxRendering}</span> : null}
          {runtime && connectedRow?.updateAvailable && landed("sync_connected_max_bridge") ? (
            <button
              disabled={w}
              onClick={runCommand<MaxBridgeStatus>("sync_connected_max_bridge", { version: runtime.maxVersion }, replaceMax)}
            >
              {T.syncConnectedBridge}
            </button>
          ) : null}
          {landed("detect_max_installs") ? (
            <button disabled={w} onClick={() => detectMax(true).then(listMax)}>
              {T.redetect}
            </button>
          ) : null}
        </header>
        {maxInstalls !== null && maxInstalls.length === 0 ? <div class="muted">{T.noMaxFound}</div> : null}
        <table class="bridge-table">
          <tbody>
            {maxRows.map(({ install, bridge }) => (
              <tr data-version={install.version}>
                <td>3ds Max {install.version}</td>
                <td class="state">
                  {bridge?.installed ? T.bridgeInstalled(bridge.bridgeVersion) : T.bridgeNotInstalled}
                  {bridge?.updateAvailable ? <span class="badge">{T.updateAvailable}</span> : null}
                  {bridge?.installed && !bridge.integrityOk ? <span class="badge warn">{T.integrityFailed}</span> : null}
                </td>
                <td class="message">{bridge?.updateError ? <pre class="error-text">{bridge.updateError}</pre> : null}</td>
                <td class="actions">
                  {bridge?.installed && landed("uninstall_vantorel_max_bridge") ? (
                    <button
                      disabled={w}
                      onClick={runCommand<MaxBridgeStatus>("uninstall_vantorel_max_bridge", { version: install.version }, replaceMax)}
                    >
                      {T.uninstall}
                    </button>
                  ) : null}
                  {!bridge?.installed && !bridge?.requiresMaxClose && landed("install_vantorel_max_bridge") ? (
                    <button
                      disabled={w}
                      onClick={runCommand<MaxBridgeStatus>("install_vantorel_max_bridge", { version: install.version }, replaceMax)}
                    >
                      {T.install}
                    </button>
                  ) : null}
                  {bridge?.updateError && landed("retry_max_bridge_updates") ? (
                    <button
                      disabled={w}
                      onClick={runCommand<MaxBridgeStatus[]>("retry_max_bridge_updates", { versions: [install.version] }, mergeMaxList)}
                    >
                      {T.retry}
                    </button>
                  ) : null}
                  {bridge?.requiresMaxClose && landed("close_max_and_install_bridge") ? (
                    <button disabled={w} onClick={() => setCloseVersions([install.version])}>
                      {T.closeMaxAndInstall}
                    </button>
                  ) : null}
                  {bridge?.installed && !bridge.integrityOk && landed("repair_shared_native_component") ? (
                    <button disabled={w} onClick={repair}>
                      {T.repair}
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div class="max-settings">
          <h4>{T.maxSettings}</h4>
          <label>
            {T.textureDragMode}
            <select
              aria-label={T.textureDragMode}
              value={dragMode}
              onChange={(e) => {
                const mode = (e.currentTarget as HTMLSelectElement).value === "standard" ? "standard" : "renderer";
                setDragMode(mode);
                saveTextureDragMode(mode);
              }}
            >
              {(["standard", "renderer"] as const).map((m) => (
                <option value={m}>{T.textureDragModes[m]}</option>
              ))}
            </select>
          </label>
        </div>
      </section>
      <section class="blender-connections">
        <header>
          <h3>{T.blenderVersions}</h3>
          <span class="live" data-connected={health === "ok" ? "yes" : "no"}>
            {health === "ok" ? T.blenderConnected : (health ?? T.maxNotConnected)}
          </span>
        </header>
        {blenderBridges !== null && blenderBridges.length === 0 ? <div class="muted">{T.noBlenderFound}</div> : null}
        <table class="bridge-table">
          <tbody>
            {(blenderBridges ?? []).map((b) => (
              <tr data-version={b.blenderVersion}>
                <td>Blender {b.blenderVersion}</td>
                <td class="state">
                  {b.installed ? T.bridgeInstalled(b.bridgeVersion) : T.bridgeNotInstalled}
                  {b.installed && !b.integrityOk ? <span class="badge warn">{T.integrityFailed}</span> : null}
                </td>
                <td class="message">{b.updateError ? <pre class="error-text">{b.updateError}</pre> : null}</td>
                <td class="actions">
                  {b.installed && landed("uninstall_vantorel_bridge") ? (
                    <button
                      disabled={w}
                      onClick={runCommand<BlenderBridgeStatus>("uninstall_vantorel_bridge", { blenderVersion: b.blenderVersion }, replaceBlender)}
                    >
                      {T.uninstall}
                    </button>
                  ) : null}
                  {!b.installed && landed("install_vantorel_bridge") ? (
                    <button
                      disabled={w}
                      onClick={runCommand<BlenderBridgeStatus>("install_vantorel_bridge", { blenderVersion: b.blenderVersion }, replaceBlender)}
                    >
                      {T.install}
                    </button>
                  ) : null}
                  {b.installed && !b.integrityOk && landed("repair_shared_native_component") ? (
                    <button disabled={w} onClick={repair}>
                      {T.repair}
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
      {closeVersions ? (
        <Confirm
          text={T.closeMaxConfirm(closeVersions.join("、"))}
          onYes={() => {
            const versions = closeVersions;
            setCloseVersions(null);
            change(T.busy, () => call<MaxBridgeStatus[]>("close_max_and_install_bridge", { versions }), mergeMaxList);
          }}
          onNo={() => setCloseVersions(null)}
        />
      ) : null}
    </div>
  );
}
