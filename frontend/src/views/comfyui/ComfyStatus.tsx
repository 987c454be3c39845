// The ComfyUI status card: phase and details, start and stop, the root and port, and the download
// of the official portable build when nothing is installed.
import { nextFrames } from "../../lib/frames";
import { useEffect, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { downloadWording, T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { usePoll } from "../../lib/useEvent";
import { useDownloadRun, type ComfyInstallation, type ComfyStatus as Status } from "../../lib/comfy";
import { DownloadBar } from "./DownloadParts";
import { Choice } from "../../components/SubTabs";

/** The port field's value as sent: undefined when empty, null when it is no valid port. */
export function portOf(text: string): number | undefined | null {
  const t = text.trim();
  if (t === "") return undefined;
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

/** The port of an address ("http://127.0.0.1:8188" → "8188"); empty when it names none. */
export function urlPort(url: string | undefined): string {
  const m = /^[a-z]+:\/\/[^/:]+:(\d{1,5})(\/|$)/i.exec(url ?? "");
  return m ? m[1] : "";
}

export function ComfyStatus(props: { visible: boolean; onStatus?: (s: Status) => void }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [installation, setInstallation] = useState<ComfyInstallation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [path, setPath] = useState("");
  const [portText, setPortText] = useState("");
  const [variant, setVariant] = useState<string>("nvidia");
  const download = useDownloadRun();

  const show = (s: Status) => {
    setStatus(s);
    props.onStatus?.(s);
  };
  const refresh = async () => {
    try {
      const [s, i] = await Promise.all([
        call<Status>("get_comfyui_status"),
        call<ComfyInstallation | null>("get_comfyui_installation"),
      ]);
      show(s);
      setInstallation(i);
      // The port in use shows in the field, the default one too while nothing is configured.
      if (!portText) {
        const shown = i ? String(i.port) : urlPort(s.url);
        if (shown) setPortText((t) => t || shown);
      }
    } catch (e) {
      setError(messageOf(e));
    }
  };
  // Read on entry, and every 2 s while the server is starting.
  useEffect(() => {
    if (props.visible) refresh();
  }, [props.visible]);
  usePoll(refresh, 2000, props.visible && status?.phase === "starting");

  /** Runs one action: busy first, the answer's status shown, then a fresh read. */
  const act = async (work: () => Promise<Status | null | undefined>) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await nextFrames();
      const s = await work();
      if (s) show(s);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
    await refresh();
  };

  const port = portOf(portText);
  const portArgs = (): Record<string, unknown> | null => {
    if (port === null) {
      setError(T.comfy.badPort);
      return null;
    }
    return port === undefined ? {} : { port };
  };
  const selectFolder = () => {
    const args = portArgs();
    if (args) act(() => call<Status | null>("select_comfyui_root", args));
  };
  const usePath = () => {
    const args = portArgs();
    if (args) act(() => call<Status>("select_comfyui_root_path", { rootDirectory: path, ...args }));
  };
  const browse = async () => {
    setError(null);
    try {
      const chosen = await call<string | null>("browse_comfyui_root_folder");
      if (chosen !== null) setPath(chosen);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const installPortable = async () => {
    setError(null);
    setNotice(null);
    try {
      const result = await download.start("comfyui-portable", (runId) =>
        call<{ rootDirectory: string; status: Status; cancelled: boolean } | null>(
          "download_and_install_comfyui_portable",
          { variant, runId },
        ),
      );
      if (result) {
        show(result.status);
        setNotice(result.cancelled ? T.comfy.downloadCancelled : T.comfy.installed(result.rootDirectory));
      }
    } catch (e) {
      setError(downloadWording(messageOf(e), T.comfy.portablePackage));
    }
    await refresh();
  };
  const cancelDownload = async () => {
    const failed = await download.cancel();
    if (failed) setError(failed);
  };

  const phase = status?.phase;
  const locked = busy || download.runId !== null;
  const live = phase === "running" || phase === "starting";
  return (
    <section class="comfy-card comfy-status" aria-busy={locked}>
      <header>
        <h3>{T.comfy.status}</h3>
        {status ? (
          <span class={`phase phase-${phase}`} data-phase={phase}>
            {T.comfy.phases[phase!] ?? phase}
          </span>
        ) : (
          <span class="muted">{T.loading}</span>
        )}
        <span class="spacer" />
        <button onClick={() => act(async () => null)} disabled={locked}>
          {T.comfy.refresh}
        </button>
      </header>
      {status ? (
        <>
          <p class="status-message">{status.message}</p>
          {status.error && status.error !== status.message ? <ErrorMessage message={status.error} /> : null}
          <dl>
            {status.rootDirectory ? (
              <>
                <dt>{T.comfy.root}</dt>
                <dd class="path">{status.rootDirectory}</dd>
              </>
            ) : null}
            {status.launchExecutable ? (
              <>
                <dt>{T.comfy.python}</dt>
                <dd class="path">{status.launchExecutable}</dd>
              </>
            ) : null}
            <dt>{T.comfy.address}</dt>
            <dd>{status.url}</dd>
            {status.pid !== null ? (
              <>
                <dt>{T.comfy.pid}</dt>
                <dd>{status.pid}</dd>
              </>
            ) : null}
          </dl>
          <div class="actions">
            {status.configured && status.valid && !live ? (
              <button class="primary" onClick={() => act(() => call<Status>("start_comfyui"))} disabled={locked}>
                {T.comfy.start}
              </button>
            ) : null}
            {status.managedProcess ? (
              <button onClick={() => act(() => call<Status>("stop_comfyui"))} disabled={locked}>
                {T.comfy.stop}
              </button>
            ) : null}
            {phase === "running" ? (
              <button onClick={() => call("open_external", { url: status.url }).catch((e) => setError(messageOf(e)))}>
                {T.comfy.openBrowser}
              </button>
            ) : null}
            {phase === "running" && !status.managedProcess ? <span class="muted">{T.comfy.foreign}</span> : null}
          </div>
        </>
      ) : null}
      <div class="comfy-root">
        <h4>{T.comfy.root}</h4>
        <div class="row">
          <button onClick={selectFolder} disabled={locked}>
            {T.comfy.chooseFolder}
          </button>
          <label>
            {T.comfy.port}
            <input
              class="port"
              inputMode="numeric"
              value={portText}
              aria-invalid={port === null}
              onInput={(e) => setPortText((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
        </div>
        <div class="row">
          <input
            class="root-path"
            placeholder={T.comfy.pathPlaceholder}
            value={path}
            onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          />
          <button onClick={browse} disabled={locked}>
            {T.comfy.browse}
          </button>
          <button onClick={usePath} disabled={locked || path.trim() === ""}>
            {T.comfy.usePath}
          </button>
        </div>
        {port === null ? <div class="field-error">{T.comfy.badPort}</div> : null}
      </div>
      {status && (!installation || !installation.valid) ? (
        <div class="comfy-portable">
          <p class="muted">{T.comfy.noInstall}</p>
          <div class="row">
            <Choice value={variant} labels={T.comfy.variants} disabled={locked} onChange={setVariant} />
            <button class="primary" onClick={installPortable} disabled={locked}>
              {T.comfy.downloadPortable}
            </button>
          </div>
          {download.runId ? (
            <DownloadBar
              progress={download.progress}
              cancelling={download.cancelling}
              onCancel={cancelDownload}
              waiting={T.comfy.choosingPortableFolder}
            />
          ) : null}
        </div>
      ) : null}
      {notice ? <p class="comfy-notice">{notice}</p> : null}
      <ErrorMessage message={error} />
    </section>
  );
}
