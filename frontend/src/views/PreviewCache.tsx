// The preview cache section of the settings: usage against the limits in force, the free space,
// the profile, and clearing the cache.
import { useEffect, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { PreviewCacheStatus } from "../types";
import { formatBytes } from "../lib/progress";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm } from "./Library";

export function PreviewCacheSection() {
  const [status, setStatus] = useState<PreviewCacheStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    if (landed("get_preview_cache_status"))
      call<PreviewCacheStatus>("get_preview_cache_status").then(setStatus, (e) => setError(messageOf(e)));
  }, []);

  if (!landed("get_preview_cache_status")) return null;
  const run = (work: () => Promise<PreviewCacheStatus>) => {
    setError(null);
    setWorking(true);
    work().then(setStatus, (e) => setError(messageOf(e))).finally(() => setWorking(false));
  };

  return (
    <section class="preview-cache">
      <h3>{T.previewCache}</h3>
      {status ? (
        <>
          <div class="cache-usage">
            {T.cacheUsage(formatBytes(status.usedBytes), formatBytes(status.effectiveMaxBytes), status.usedPairs, status.maxPairs)}
          </div>
          <div class="cache-free muted">
            {T.cacheFree(status.availableDiskBytes === null ? T.unknown : formatBytes(status.availableDiskBytes))}
          </div>
          {landed("set_preview_cache_profile") ? (
            <label>
              {T.cacheProfile}
              <select
                aria-label={T.cacheProfile}
                disabled={working}
                value={status.profile === "highPerformance" ? "highPerformance" : "standard"}
                onChange={(e) => {
                  const profile = (e.currentTarget as HTMLSelectElement).value;
                  run(() => call<PreviewCacheStatus>("set_preview_cache_profile", { profile }));
                }}
              >
                {["standard", "highPerformance"].map((p) => (
                  <option value={p}>{T.cacheProfiles[p]}</option>
                ))}
              </select>
            </label>
          ) : null}
          {landed("clear_preview_cache") ? (
            <button class="danger" disabled={working} onClick={() => setConfirming(true)}>
              {T.clearPreviewCache}
            </button>
          ) : null}
        </>
      ) : null}
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      {confirming ? (
        <Confirm
          text={T.clearPreviewCacheConfirm}
          onYes={() => {
            setConfirming(false);
            run(() => call<PreviewCacheStatus>("clear_preview_cache"));
          }}
          onNo={() => setConfirming(false)}
        />
      ) : null}
    </section>
  );
}
