// The update: the last install's result (shown once) and the install of an announced package.
import { useState } from "preact/hooks";
import { T } from "../texts";
import { messageOf } from "../bridge";
import { useTask } from "../lib/task";
import { withListener } from "../lib/events";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm } from "./Library";
import { downloadUpdate, freshDownloadId, launchInstaller, useOfferedUpdate, type TakenResult } from "../lib/update";
import type { DownloadProgress, UpdateAnnouncement } from "../types";

/** The result of the last install, as the program recorded it; its message stays in English. */
export function UpdateResultNotice(props: { result: TakenResult; onClose: () => void }) {
  const r = props.result;
  if (r.kind === "none") return null;
  return (
    <div class="modal">
      <div class="dialog update-result" role="dialog">
        {r.kind === "failed" ? (
          <ErrorMessage message={r.message} />
        ) : (
          <>
            <p class="status" data-status={r.record.status}>
              {T.updateStatuses[r.record.status] ?? r.record.status}
            </p>
            {r.record.expectedVersion ? (
              <p>
                {T.updateVersion}：<span class="version">{r.record.expectedVersion}</span>
              </p>
            ) : null}
            <p>
              {T.updateExitCode}：<span class="exit-code">{r.record.exitCode}</span>
            </p>
            {r.record.message ? <pre class="update-message">{r.record.message}</pre> : null}
          </>
        )}
        <div class="buttons">
          <button onClick={props.onClose}>{T.ok}</button>
        </div>
      </div>
    </div>
  );
}

export function Updates() {
  const offered = useOfferedUpdate();
  return offered ? <UpdateInstall announcement={offered} key={offered.url + offered.expectedVersion} /> : <p class="muted">{T.noUpdate}</p>;
}

function UpdateInstall({ announcement }: { announcement: UpdateAnnouncement }) {
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [path, setPath] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { busy: running, error, setError, run } = useTask();

  const download = () => {
    const id = freshDownloadId();
    setProgress(null);
    run(
      withListener<DownloadProgress, string>(
        "client-download-progress",
        (e) => e.payload?.id === id && setProgress(e.payload),
        () => downloadUpdate(announcement, id),
      ),
      setPath,
    );
  };
  const install = () => {
    setConfirming(false);
    if (path) launchInstaller(announcement, path).catch((e) => setError(messageOf(e)));
  };

  return (
    <div class="update-install">
      <p>{T.updateFound(announcement.expectedVersion)}</p>
      {running || progress ? (
        <ProgressBar bytes percent={progress && progress.total !== null ? progress.percent : undefined} current={progress?.downloaded} total={progress?.total} />
      ) : null}
      <div class="buttons">
        {!path ? (
          <button disabled={running} onClick={download}>
            {T.updateDownload}
          </button>
        ) : (
          <button class="primary" onClick={() => setConfirming(true)}>
            {T.updateInstall}
          </button>
        )}
      </div>
      <ErrorMessage message={error} />
      {confirming ? <Confirm text={T.updateInstallConfirm} onYes={install} onNo={() => setConfirming(false)} /> : null}
    </div>
  );
}
