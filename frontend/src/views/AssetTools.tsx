// The asset tools page: reorganisation of Blender assets (with its history), similar-image search
// and the duplicate check, as sub-tabs over the library's current category and selection.
import { useState } from "preact/hooks";
import { landed } from "../commands";
import { T } from "../texts";
import type { LocalResourceFile } from "../types";
import { ReorganizePanel } from "./Reorganize";
import { VisualSearch } from "./VisualSearch";
import { DuplicateCheck } from "./DuplicateCheck";
import { SubTabs } from "../components/SubTabs";

export type ToolTab = "reorganize" | "search" | "duplicates";

export function toolTabs(): ToolTab[] {
  const out: ToolTab[] = [];
  if (landed("preview_blender_asset_selection") && landed("reorganize_blender_assets")) out.push("reorganize");
  if (landed("get_visual_search_model_status") && landed("search_local_resource_images")) out.push("search");
  if (landed("find_duplicate_local_resources")) out.push("duplicates");
  return out;
}

export function AssetTools(props: {
  visible: boolean;
  workspace: string;
  category: string;
  subcategory: string;
  selectedIds: string[];
  selected: LocalResourceFile | null;
  busy: string | null;
  setBusy: (text: string | null) => void;
  dropTarget: { current: ((paths: string[]) => void) | null };
  onLibraryChanged: () => void;
  onPick: (resourceId: string) => void;
}) {
  const tabs = toolTabs();
  const [tab, setTab] = useState<ToolTab>(tabs[0] ?? "search");
  return (
    <div class="asset-tools">
      <SubTabs<ToolTab> tabs={tabs} current={tab} label={(t) => T.organizeTabs[t]} onChange={setTab} />
      <div class="tool-body">
        {tab === "reorganize" ? (
          props.workspace === "blender" ? (
            <ReorganizePanel
              selectedIds={props.selectedIds}
              busy={props.busy}
              setBusy={props.setBusy}
              onLibraryChanged={props.onLibraryChanged}
            />
          ) : (
            <div class="grid-state">{T.switchToBlender}</div>
          )
        ) : null}
        {tab === "search" ? (
          <VisualSearch
            visible={props.visible}
            category={props.category}
            selected={props.selected}
            dropTarget={props.dropTarget}
            onPick={props.onPick}
          />
        ) : null}
        {tab === "duplicates" ? (
          <DuplicateCheck
            category={props.category}
            subcategory={props.subcategory}
            busy={props.busy}
            onLibraryChanged={props.onLibraryChanged}
          />
        ) : null}
      </div>
    </div>
  );
}
