// Blender versions: the installations detection finds, and the official releases with their
// installation (one at a time; its bar follows this version's download events only).
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import { systemPackaged } from "./tools/Plugins";
import type { BlenderInstallation, BlenderInstallOutcome, BlenderReleaseDownload, DownloadProgress } from "../types";
import { withListener } from "../lib/events";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";

export function BlenderVersions() {
  const [installed, setInstalled] = useState<BlenderInstallation[] | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [detectError, setDetectError] = useState<string | null>(null);
  const [releases, setReleases] = useState<BlenderReleaseDownload[] | null>(null);
  const [releaseError, setReleaseError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<{ version: string; progress: DownloadProgress | null } | null>(null);
  const [outcome, setOutcome] = useState<BlenderInstallOutcome | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const detect = (refresh: boolean) => {
    setDetecting(true);
    setDetectError(null);
    call<BlenderInstallation[]>("detect_blender_installs", { refresh }).then(
      (list) => alive.current && setInstalled(list),
      (e) => alive.current && setDetectError(messageOf(e)),
    ).finally(() => alive.current && setDetecting(false));
  };
  const listReleases = () => {
    setReleases(null);
    setReleaseError(null);
    call<BlenderReleaseDownload[]>("list_blender_downloads").then(
      (list) => alive.current && setReleases(list),
      (e) => alive.current && setReleaseError(messageOf(e)),
    );
  };
  // The official list is read on entry only (and on 重试 after a failure).
  useEffect(() => {
    detect(false);
    listReleases();
  }, []);

  const install = async (version: string) => {
    if (installing) return;
    setOutcome(null);
    setInstallError(null);
    setInstalling({ version, progress: null });
    let answered = false;
    try {
      const result = await withListener<DownloadProgress, BlenderInstallOutcome>(
        "blender-download-progress",
        (event) => {
          if (answered || event.payload?.id !== version || !alive.current) return;
          setInstalling({ version, progress: event.payload });
        },
        () => call<BlenderInstallOutcome>("install_blender_version", { version }),
      );
      answered = true;
      if (!alive.current) return;
      setOutcome(result);
      detect(true);
    } catch (e) {
      answered = true;
      if (alive.current) setInstallError(messageOf(e));
    } finally {
      if (alive.current) setInstalling(null);
    }
  };

  const p = installing?.progress;
  return (
    <div class="tool-page blender-versions">
      <section class="tool-section">
        <header>
          <h3>{T.blenderInstalled}</h3>
          <button disabled={detecting} onClick={() => detect(true)}>
            {detecting ? T.blenderDetecting : T.blenderRedetect}
          </button>
        </header>
        <ErrorMessage message={detectError} />
        {installed && installed.length === 0 ? <div class="muted">{T.blenderNone}</div> : null}
        {installed && installed.length ? (
          <table class="tool-table installed-blender">
            <thead>
              <tr>
                <th>{T.blenderVersion}</th>
                <th>{T.blenderExecutable}</th>
                <th>{T.blenderExtensions}</th>
              </tr>
            </thead>
            <tbody>
              {installed.map((b) => (
                <tr data-version={b.version}>
                  <td>{b.version}</td>
                  <td class="path">
                    {b.executable || <span class="muted">{T.blenderConfigOnly}</span>}
                    {b.executable && systemPackaged(b.executable) ? <span class="muted system-packaged">{T.tools.systemPackaged}</span> : null}
                  </td>
                  <td class="path">{b.extensionsDirectory}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
        {installed === null && !detectError ? <div class="muted">{T.blenderDetecting}</div> : null}
      </section>
      <section class="tool-section">
        <header>
          <h3>{T.blenderOfficial}</h3>
        </header>
        {releaseError !== null ? (
          <ErrorMessage message={releaseError}>
            <button onClick={listReleases}>{T.retry}</button>
          </ErrorMessage>
        ) : null}
        {releases === null && releaseError === null ? <div class="muted">{T.blenderListing}</div> : null}
        {installing ? (
          <ProgressBar
            caption={T.blenderDownloading(installing.version)}
            percent={p && p.total !== null && p.total !== undefined ? p.percent : undefined}
            current={p?.downloaded}
            total={p?.total}
            bytes
          />
        ) : null}
        {outcome ? (
          <div class="notice install-outcome">
            <div>{T.blenderInstallDone(outcome.version)}</div>
            <div class="path">
              {T.blenderInstallerPath}
              {outcome.installerPath}
            </div>
          </div>
        ) : null}
        <ErrorMessage message={installError} />
        {releases ? (
          <table class="tool-table official-blender">
            <thead>
              <tr>
                <th>{T.blenderVersion}</th>
                <th>{T.blenderBranch}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {releases.map((r) => (
                <tr data-version={r.version}>
                  <td>{r.version}</td>
                  <td>{r.branch}</td>
                  <td>
                    <button disabled={installing !== null} onClick={() => install(r.version)}>
                      {T.blenderInstall}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
      </section>
    </div>
  );
}
