// The ComfyUI page: status with the root, the portable download and a pending download link;
// workflows as applications; the installation's local resources.
import { useState } from "preact/hooks";
import { T } from "../../texts";
import { ComfyStatus } from "./ComfyStatus";
import { DeepLinkCard } from "./DeepLinkCard";
import { LocalResources } from "./LocalResources";
import { SubTabs } from "../../components/SubTabs";
import { ComfyApps } from "./ComfyApps";

type Tab = "status" | "apps" | "resources";

export function ComfyUiPage({ visible }: { visible: boolean }) {
  const [tab, setTab] = useState<Tab>("status");
  return (
    <div class="comfy-page">
      <SubTabs<Tab> tabs={["status", "apps", "resources"]} current={tab} label={(t) => T.comfy.tabs[t]} onChange={setTab} />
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
