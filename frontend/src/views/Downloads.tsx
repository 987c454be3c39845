// The download manager's rows: title, progress from the matching events, then the outcome.
import { T } from "../texts";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { useState } from "preact/hooks";
import { ProgressBar } from "../components/ProgressBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { useDownloads, type DownloadRow } from "../lib/downloads";
import { isWebAddress } from "../lib/links";
import { useSession } from "../lib/session";

export function Downloads() {
  const rows = useDownloads();
  const session = useSession();
  const [error, setError] = useState<string | null>(null);
  const act = (name: string, args: Record<string, unknown>) => call(name, args).catch((e) => setError(messageOf(e)));
  return (
    <div class="downloads">
      {session.kind !== "signedIn" ? <p class="sys-notice">{T.signInFirst}</p> : null}
      <ErrorMessage message={error} />
      {rows.length === 0 ? <p class="muted">{T.noDownloads}</p> : null}
      {rows.map((r) => (
        <div class="download-row" data-kind={r.kind} key={r.key}>
          <div class="title">{r.title}</div>
          <Outcome row={r} act={act} />
        </div>
      ))}
    </div>
  );
}

function Outcome({ row, act }: { row: DownloadRow; act: (name: string, args: Record<string, unknown>) => void }) {
  const o = row.outcome;
  if (!o) {
    const p = row.progress;
    return row.kind === "plugin" ? (
      <ProgressBar caption={T.downloadRunning} />
    ) : (
      <ProgressBar
        caption={T.downloadRunning}
        bytes
        percent={p && p.total !== null ? p.percent : undefined}
        current={p ? p.downloaded : undefined}
        total={p ? p.total : undefined}
      />
    );
  }
  if (o.kind === "failed") return <ErrorMessage message={o.message} />;
  if (o.kind === "installed") return <span class="outcome">{T.downloadInstalled}</span>;
  if (o.kind === "saved")
    return (
      <span class="outcome">
        {T.downloadSaved} <span class="path">{o.filePath}</span>
        <button onClick={() => act("reveal_file_path", { path: o.filePath })}>{T.revealFolder}</button>
      </span>
    );
  return isWebAddress(o.url) ? (
    <span class="outcome">
      <button onClick={() => act("open_external", { url: o.url })}>{T.openInBrowser}</button>
    </span>
  ) : (
    <span class="outcome refused">
      {T.externalRefused}
      <span class="path">{o.url}</span>
    </span>
  );
}
