// The grid's context menu: the DCC actions on the selection. It asks, as it opens, for the
// detected installations (to pick one for opening) and, in the blender workspace, whether the
// Blender bridge answers (sending needs it).
import { useEffect, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { BlenderInstallation, LocalResourceFile, MaxInstallation, ResourceRenderQueueStore } from "../types";
import { blendFileOf, bridgeAsset, resourceKind } from "../lib/resourceKind";
import { nextFrames } from "../lib/frames";

export interface ResourceMenuProps {
  workspace: string;
  /** The record the menu was opened on (the focused tile). */
  record: LocalResourceFile;
  /** The selected records (the menu's record included). */
  selection: LocalResourceFile[];
  at: { x: number; y: number };
  onClose: () => void;
  onNotice: (text: string) => void;
  onError: (message: string) => void;
  setBusy: (text: string | null) => void;
}

export function ResourceMenu(props: ResourceMenuProps) {
  const { record, workspace } = props;
  const isModel = resourceKind(record) === "model";
  const blend = blendFileOf(record);
  const [maxes, setMaxes] = useState<MaxInstallation[]>([]);
  const [blenders, setBlenders] = useState<BlenderInstallation[]>([]);
  const [maxExecutable, setMaxExecutable] = useState("");
  const [blenderExecutable, setBlenderExecutable] = useState("");
  const [bridgeOk, setBridgeOk] = useState(false);

  useEffect(() => {
    if (isModel && landed("open_resource_in_max") && landed("detect_max_installs"))
      call<MaxInstallation[]>("detect_max_installs", { refresh: false }).then(setMaxes, () => setMaxes([]));
    if (blend && landed("open_resource_in_blender") && landed("detect_blender_installs"))
      call<BlenderInstallation[]>("detect_blender_installs", { refresh: false }).then(setBlenders, () => setBlenders([]));
    if (workspace === "blender" && landed("import_resource_to_blender") && landed("bridge_health"))
      call<{ status?: string }>("bridge_health").then((h) => setBridgeOk(h?.status === "ok"), () => setBridgeOk(false));
  }, [record.resourceId]);

  const act = (work: () => Promise<void>) => {
    props.onClose();
    work().catch((e) => props.onError(messageOf(e)));
  };
  // Without a picked installation the command chooses one itself.
  const withExecutable = (resourcePath: string, executable: string) => (executable ? { resourcePath, executable } : { resourcePath });

  const enqueue = () =>
    act(async () => {
      const store = await call<ResourceRenderQueueStore>("enqueue_resource_renders", {
        workspace,
        resourceIds: props.selection.map((r) => r.resourceId),
      });
      props.onNotice(T.enqueued(store.items.length));
    });
  const openInMax = () =>
    act(async () => {
      const answer = await call<{ message: string }>("open_resource_in_max", withExecutable(record.filePath, maxExecutable));
      props.onNotice(answer.message);
    });
  const openInBlender = () =>
    act(async () => {
      const answer = await call<{ message: string }>("open_resource_in_blender", withExecutable(blend!, blenderExecutable));
      props.onNotice(answer.message);
    });
  // The import holds the program's main loop for up to 17 s: the busy state is painted first.
  const sendToBlender = () =>
    act(async () => {
      props.setBusy(T.sendingToBlender);
      try {
        await nextFrames();
        await call("import_resource_to_blender", { asset: bridgeAsset(record) });
      } finally {
        props.setBusy(null);
      }
    });

  return (
    <div class="menu-backdrop" onClick={props.onClose} onContextMenu={(e) => (e.preventDefault(), props.onClose())}>
      <div
        class="context-menu"
        role="menu"
        style={{ left: `${props.at.x}px`, top: `${props.at.y}px` }}
        onClick={(e) => e.stopPropagation()}
      >
        {landed("enqueue_resource_renders") ? (
          <button role="menuitem" onClick={enqueue}>
            {T.enqueueRender}
          </button>
        ) : null}
        {isModel && landed("open_resource_in_max") ? (
          <>
            <button role="menuitem" onClick={openInMax}>
              {T.openInMax}
            </button>
            <InstallationChoice choices={maxes} value={maxExecutable} onChange={setMaxExecutable} label="3ds Max" />
          </>
        ) : null}
        {blend && landed("open_resource_in_blender") ? (
          <>
            <button role="menuitem" onClick={openInBlender}>
              {T.openInBlender}
            </button>
            <InstallationChoice choices={blenders} value={blenderExecutable} onChange={setBlenderExecutable} label="Blender" />
          </>
        ) : null}
        {workspace === "blender" && landed("import_resource_to_blender") ? (
          <button role="menuitem" disabled={!bridgeOk} onClick={sendToBlender}>
            {T.sendToBlender}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function InstallationChoice(props: {
  choices: { version: string; executable: string }[];
  value: string;
  label: string;
  onChange: (executable: string) => void;
}) {
  if (props.choices.length === 0) return null;
  return (
    <label class="menu-choice">
      {props.label} {T.installation}
      <select
        aria-label={`${props.label} ${T.installation}`}
        value={props.value}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{T.autoInstallation}</option>
        {props.choices.map((c) => (
          <option value={c.executable}>{c.version}</option>
        ))}
      </select>
    </label>
  );
}
