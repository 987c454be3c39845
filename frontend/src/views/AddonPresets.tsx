// The Blender add-on presets: named lists of add-ons. Every change is one action of
// `mutate_blender_addon_presets`; the document it answers replaces the shown one (a refused action
// leaves it), and a connected Blender is told to reload it. Changes made elsewhere show up through
// the file signature, read every 2 s while the view is shown.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { AddonPresetsDocument, InstalledPlugin } from "../types";
import { usePoll } from "../lib/useEvent";
import { ErrorMessage } from "../components/ErrorMessage";
import { Confirm, Prompt } from "./Library";

export const SIGNATURE_POLL_MS = 2000;

export interface PresetView {
  id: string;
  name: string;
  blenderVersion: string;
  addons: { module: string; name: string; version: string }[];
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The presets the document holds, read tolerantly: other writers may leave other shapes. */
export function presetsOf(doc: AddonPresetsDocument | null): PresetView[] {
  const out: PresetView[] = [];
  for (const p of Array.isArray(doc?.presets) ? doc!.presets : []) {
    if (!p || typeof p !== "object" || typeof (p as { id?: unknown }).id !== "string") continue;
    const o = p as Record<string, unknown>;
    const addons = Array.isArray(o.addons)
      ? o.addons
          .filter((a): a is Record<string, unknown> => !!a && typeof a === "object" && typeof (a as { module?: unknown }).module === "string")
          .map((a) => ({ module: text(a.module), name: text(a.name) || text(a.module), version: text(a.version) }))
      : [];
    out.push({ id: text(o.id), name: text(o.name), blenderVersion: text(o.blenderVersion), addons });
  }
  return out;
}

/** The addAddons items for installed plug-ins: the module is the plug-in's extension id. */
export function addonItems(plugins: InstalledPlugin[]) {
  return plugins.map((p) => ({
    module: p.extensionId,
    name: p.name,
    version: p.version,
    kind: "extension",
    pluginId: p.pluginId,
    versionId: p.versionId,
  }));
}

export interface AddonPresetsProps {
  visible: boolean;
}

export function AddonPresets(props: AddonPresetsProps) {
  const [doc, setDoc] = useState<AddonPresetsDocument | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string>("");
  const [dialog, setDialog] = useState<null | "create" | "rename" | "delete" | "add">(null);
  const [plugins, setPlugins] = useState<InstalledPlugin[] | null>(null);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [requests, setRequests] = useState<unknown>(null);
  const [working, setWorking] = useState(false);
  const signature = useRef<string | null | undefined>(undefined);

  const read = () =>
    call<AddonPresetsDocument>("read_blender_addon_presets").then(setDoc, (e) => setError(messageOf(e)));

  useEffect(() => {
    if (!props.visible) return;
    setError(null);
    read();
    if (landed("take_blender_addon_install_requests"))
      call<unknown>("take_blender_addon_install_requests").then(
        (value) => value !== null && value !== undefined && setRequests(value),
        (e) => setError(messageOf(e)),
      );
  }, [props.visible]);

  usePoll(
    async () => {
      const now = await call<string | null>("blender_addon_presets_signature");
      if (signature.current !== undefined && now !== signature.current) await read();
      signature.current = now;
    },
    SIGNATURE_POLL_MS,
    props.visible && landed("blender_addon_presets_signature"),
  );

  const mutate = async (action: string, payload: Record<string, unknown>) => {
    setError(null);
    setWorking(true);
    try {
      const written = await call<AddonPresetsDocument>("mutate_blender_addon_presets", { action, payload });
      setDoc(written);
      // The document's own write must not read back as a change made elsewhere.
      signature.current = await call<string | null>("blender_addon_presets_signature").catch(() => signature.current);
      if (landed("notify_blender_addon_presets") && landed("bridge_health")) {
        const health = await call<{ status?: string }>("bridge_health").catch(() => null);
        if (health?.status === "ok") await call("notify_blender_addon_presets").catch((e) => setError(messageOf(e)));
      }
      return written;
    } catch (e) {
      setError(messageOf(e));
      return null;
    } finally {
      setWorking(false);
    }
  };

  const presets = presetsOf(doc);
  const selected = presets.find((p) => p.id === selectedId) ?? presets[0] ?? null;
  const defaultId = text(doc?.defaultPresetId);
  const w = working;

  const openAdd = () => {
    setDialog("add");
    setPicked(new Set());
    setPlugins(null);
    call<InstalledPlugin[]>("list_blender_installed_plugins").then(
      (list) => setPlugins(list.filter((p) => p.extensionId.trim() !== "")),
      (e) => {
        setDialog(null);
        setError(messageOf(e));
      },
    );
  };

  return (
    <div class="presets-view">
      <div class="toolbar">
        <h2>{T.pages.presets}</h2>
        <button disabled={w} onClick={() => setDialog("create")}>
          ＋ {T.presetNew}
        </button>
      </div>
      {requests !== null ? (
        <div class="install-requests">
          <h4>{T.installRequests}</h4>
          <pre>{JSON.stringify(requests, null, 2)}</pre>
          <button onClick={() => setRequests(null)}>{T.dismiss}</button>
        </div>
      ) : null}
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      {doc !== null && presets.length === 0 ? <div class="view-empty">{T.presetEmpty}</div> : null}
      <div class="presets-body">
        <ul class="preset-list" role="listbox">
          {presets.map((p) => (
            <li
              role="option"
              aria-selected={selected?.id === p.id}
              class={selected?.id === p.id ? "active" : ""}
              onClick={() => setSelectedId(p.id)}
            >
              {p.name}
              {p.blenderVersion ? <span class="muted"> · Blender {p.blenderVersion}</span> : null}
              {p.id === defaultId ? <span class="badge">{T.presetDefault}</span> : null}
            </li>
          ))}
        </ul>
        {selected ? (
          <div class="preset-detail">
            <div class="actions">
              <button disabled={w} onClick={() => setDialog("rename")}>
                {T.presetRename}
              </button>
              <button disabled={w || selected.id === defaultId} onClick={() => mutate("setDefault", { presetId: selected.id })}>
                {T.presetSetDefault}
              </button>
              {landed("list_blender_installed_plugins") ? (
                <button disabled={w} onClick={openAdd}>
                  {T.presetAddAddons}
                </button>
              ) : null}
              <button class="danger" disabled={w} onClick={() => setDialog("delete")}>
                {T.presetDelete}
              </button>
            </div>
            {selected.addons.length === 0 ? <div class="muted">{T.presetNoAddons}</div> : null}
            <ul class="addon-list">
              {selected.addons.map((a) => (
                <li data-module={a.module}>
                  <span>{a.name}</span> <span class="muted">{a.version}</span>
                  <button disabled={w} onClick={() => mutate("removeAddon", { presetId: selected.id, module: a.module })}>
                    {T.presetRemoveAddon}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
      </div>
      {dialog === "create" ? (
        <Prompt
          label={T.presetName}
          initial=""
          onCancel={() => setDialog(null)}
          onOk={(name) => {
            setDialog(null);
            mutate("create", { name, blenderVersion: "" }).then((written) => {
              const list = presetsOf(written);
              if (list.length) setSelectedId(list[list.length - 1].id);
            });
          }}
        />
      ) : null}
      {dialog === "rename" && selected ? (
        <Prompt
          label={T.presetName}
          initial={selected.name}
          onCancel={() => setDialog(null)}
          onOk={(name) => {
            setDialog(null);
            mutate("rename", { presetId: selected.id, name });
          }}
        />
      ) : null}
      {dialog === "delete" && selected ? (
        <Confirm
          text={T.presetDeleteConfirm(selected.name)}
          onYes={() => {
            setDialog(null);
            mutate("delete", { presetId: selected.id });
          }}
          onNo={() => setDialog(null)}
        />
      ) : null}
      {dialog === "add" && selected ? (
        <div class="modal">
          <div class="dialog" role="dialog">
            <p>{T.presetAddAddons}</p>
            {plugins === null ? <div class="busy">{T.loading}</div> : null}
            <ul class="plugin-pick">
              {(plugins ?? []).map((p) => (
                <li>
                  <label>
                    <input
                      type="checkbox"
                      checked={picked.has(p.extensionId)}
                      onChange={() => {
                        const next = new Set(picked);
                        if (next.has(p.extensionId)) next.delete(p.extensionId);
                        else next.add(p.extensionId);
                        setPicked(next);
                      }}
                    />
                    {p.name || p.extensionId} <span class="muted">{p.version}</span>
                  </label>
                </li>
              ))}
            </ul>
            <div class="buttons">
              <button
                disabled={picked.size === 0}
                onClick={() => {
                  const chosen = (plugins ?? []).filter((p) => picked.has(p.extensionId));
                  setDialog(null);
                  mutate("addAddons", { presetId: selected.id, addons: addonItems(chosen) });
                }}
              >
                {T.confirm}
              </button>
              <button onClick={() => setDialog(null)}>{T.cancel}</button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
