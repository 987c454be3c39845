// The ComfyUI page: status with the root, the portable download and a pending download link;
// workflows as applications; the installation's local resources.
import { useState } from "preact/hooks";
import { T } from "../../texts";
import { ComfyStatus } from "./ComfyStatus";
import { DeepLinkCard } from "./DeepLinkCard";
import { LocalResources } from "./LocalResources";
import { ComfyApps } from "./ComfyApps";

type Tab = "status" | "apps" | "resources";

export function ComfyUiPage({ visible }: { visible: boolean }) {
  const [tab, setTab] = useState<Tab>("status");
  return (
    <div class="comfy-page">
      <nav class="subtabs" role="tablist">
        {(["status", "apps", "resources"] as Tab[]).map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} class={tab === t ? "active" : ""} onClick={() => setTab(t)}>
            {T.comfy.tabs[t]}
          </button>
        ))}
      </nav>
      <div class="subpage">
        {tab === "status" ? (
          <div class="comfy-cards">
            <ComfyStatus visible={visible} />
            <DeepLinkCard />
          </div>
        ) : null}
        {tab === "apps" ? <ComfyApps /> : null}
        {tab === "resources" ? <LocalResources /> : null}
      </div>
    </div>
  );
}
