// A pending ComfyUI download link: taken at start and whenever the program says a new one came;
// its download is one online resource request, followed by item.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { useEvent } from "../../lib/useEvent";
import { useDownloadRun } from "../../lib/comfy";
import { DownloadBar, DownloadResult, type DownloadLists } from "./DownloadParts";

interface DeepLink {
  resourceId: string;
  resourceSlug: string;
}

export function DeepLinkCard() {
  const [link, setLink] = useState<DeepLink | null>(null);
  const [category, setCategory] = useState<string>(T.comfy.linkCategories[0]);
  const [result, setResult] = useState<DownloadLists | null>(null);
  const [error, setError] = useState<string | null>(null);
  const download = useDownloadRun();
  // A link that came while a download ran is taken once the download has ended.
  const missed = useRef(false);

  const take = () =>
    call<DeepLink | null>("take_comfyui_download_deep_link").then(
      (l) => {
        if (l) setLink(l);
      },
      (e) => setError(messageOf(e)),
    );
  useEffect(() => {
    take();
  }, []);
  useEvent("comfyui-download-link", () => {
    if (download.runId === null) take();
    else missed.current = true;
  });

  const start = async () => {
    if (!link) return;
    setError(null);
    setResult(null);
    try {
      const deviceId = await call<string>("get_client_device_id");
      const answer = await download.start("comfyui-link", (runId) =>
        call<DownloadLists>("download_comfyui_online_resources", {
          resources: [
            {
              id: link.resourceId,
              title: link.resourceSlug,
              category,
              url: `/api/v1/resources/${link.resourceId}/download`,
            },
          ],
          runId,
          token: "",
          deviceId,
        }),
      );
      setResult(answer);
    } catch (e) {
      setError(messageOf(e));
    }
    if (missed.current) {
      missed.current = false;
      take();
    }
  };

  if (!link && !error) return null;
  const item = link ? download.items[link.resourceId] ?? null : null;
  return (
    <section class="comfy-card comfy-link">
      <header>
        <h3>{T.comfy.link}</h3>
      </header>
      {link ? (
        <>
          <dl>
            <dt>{T.comfy.linkResource}</dt>
            <dd>{link.resourceSlug}</dd>
            <dt>{T.comfy.linkId}</dt>
            <dd>{link.resourceId}</dd>
            <dt>{T.comfy.linkCategory}</dt>
            <dd>
              <select value={category} onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value)}>
                {T.comfy.linkCategories.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            </dd>
          </dl>
          <div class="actions">
            <button class="primary" onClick={start} disabled={download.runId !== null}>
              {T.comfy.download}
            </button>
            <button onClick={() => setLink(null)} disabled={download.runId !== null}>
              {T.comfy.dismiss}
            </button>
          </div>
          {download.runId ? (
            <DownloadBar
              progress={item}
              cancelling={download.cancelling}
              onCancel={() => download.cancel().then((m) => m && setError(m))}
            />
          ) : null}
        </>
      ) : null}
      {result ? <DownloadResult result={result} /> : null}
      <ErrorMessage message={error} />
    </section>
  );
}
