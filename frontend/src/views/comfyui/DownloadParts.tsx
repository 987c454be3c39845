// The pieces every ComfyUI download shows: this run's bar with its stage text and cancel, and the
// lists of a finished batch with each item's message and target.
import { ProgressBar } from "../../components/ProgressBar";
import type { ComfyDownloadProgress } from "../../lib/comfy";
import { T } from "../../texts";

export function DownloadBar(props: {
  progress: ComfyDownloadProgress | null;
  cancelling: boolean;
  onCancel: () => void;
  /** The caption before the first progress (the download may still wait for a folder choice). */
  waiting?: string;
}) {
  const p = props.progress;
  return (
    <div class="comfy-download" data-run>
      <ProgressBar
        caption={p ? p.fileName : (props.waiting ?? T.comfy.downloading)}
        percent={p ? p.percent : null}
        current={p ? p.downloaded : null}
        total={p?.total ?? null}
        bytes
      />
      {p && p.fileCount > 1 ? (
        <div class="muted">
          {T.comfy.fileOf(p.fileIndex, p.fileCount)} · {T.comfy.batch} {p.batchPercent}%
        </div>
      ) : p ? (
        <div class="muted">
          {T.comfy.batch} {p.batchPercent}%
        </div>
      ) : null}
      <button onClick={props.onCancel} disabled={props.cancelling}>
        {props.cancelling ? T.comfy.cancelling : T.comfy.cancel}
      </button>
    </div>
  );
}

interface ResultItem {
  id?: string;
  title?: string;
  name?: string;
  targetPath: string | null;
  message: string;
}
export type DownloadLists = Partial<Record<"downloaded" | "skipped" | "failed" | "manual", ResultItem[]>> & {
  cancelled?: boolean;
};

export function DownloadResult({ result }: { result: DownloadLists }) {
  return (
    <div class="comfy-result-lists">
      {result.cancelled ? <p>{T.comfy.downloadCancelled}</p> : null}
      {(["downloaded", "skipped", "failed", "manual"] as const).map((key) =>
        result[key]?.length ? (
          <div class={`comfy-list comfy-list-${key}`} key={key}>
            <h4>
              {T.comfy.lists[key]}（{result[key]!.length}）
            </h4>
            <ul>
              {result[key]!.map((item, i) => (
                <li key={i}>
                  <b>{item.title || item.name || item.id}</b> <span class="item-message">{item.message}</span>
                  {item.targetPath ? <div class="muted path">{item.targetPath}</div> : null}
                </li>
              ))}
            </ul>
          </div>
        ) : null,
      )}
    </div>
  );
}
