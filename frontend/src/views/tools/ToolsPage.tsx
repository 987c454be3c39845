// The plug-ins and tools page: tool extensions, command-line tools, plug-ins and software.
import { useState } from "preact/hooks";
import { T } from "../../texts";
import { ToolExtensions } from "./ToolExtensions";
import { CliTools } from "./CliTools";
import { Plugins } from "./Plugins";
import { SubTabs } from "../../components/SubTabs";

type Tab = "extensions" | "cli" | "plugins";

export function ToolsPage({ workspace }: { workspace: string }) {
  const [tab, setTab] = useState<Tab>("extensions");
  return (
    <div class="comfy-page tools-page">
      <SubTabs<Tab> tabs={["extensions", "cli", "plugins"]} current={tab} label={(t) => T.tools.tabs[t]} onChange={setTab} />
      <div class="subpage">
        {tab === "extensions" ? <ToolExtensions /> : null}
        {/* The tool runs outlive a switch of tab: their events are kept while the page is open. */}
        <div class={tab === "cli" ? "subpage" : "hidden"}>
          <CliTools />
        </div>
        {tab === "plugins" ? <Plugins workspace={workspace} /> : null}
      </div>
    </div>
  );
}
