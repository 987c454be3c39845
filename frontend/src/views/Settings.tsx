// The settings page: library root and its storage, root change, workspaces and renderers, auto
// start, the desktop-icon shortcut, window behaviour, linked resources and desktop sync.
import { useEffect, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { LocalResourceFile, ManagerStorageInfo } from "../types";
import { nextFrames } from "../lib/frames";
import { PreviewCacheSection } from "./PreviewCache";
import { ErrorMessage } from "../components/ErrorMessage";
import { ShortcutRecorder, type ShortcutStatus } from "../components/ShortcutRecorder";
import type { WindowPrefs } from "../lib/prefs";

/** The renderers each workspace offers, in table order. */
const RENDERERS: Record<string, string[]> = {
  blender: ["blender", "vray"],
  max: ["vray", "corona", "fstorm", "d5"],
};


export interface SettingsProps {
  storage: ManagerStorageInfo | null;
  onStorage: (s: ManagerStorageInfo) => void;
  prefs: WindowPrefs;
  onPrefs: (p: WindowPrefs) => void;
  busy: string | null;
  setBusy: (b: string | null) => void;
  focusSync?: boolean;
  onBack: () => void;
}

export function Settings(props: SettingsProps) {
  const s = props.storage;
  const [error, setError] = useState<string | null>(null);
  const [autoStart, setAutoStart] = useState<{ enabled: boolean; supported: boolean } | null>(null);
  const [shortcut, setShortcut] = useState<ShortcutStatus | null>(null);
  const [candidates, setCandidates] = useState<{ label: string; path: string }[]>([]);
  const [newRoot, setNewRoot] = useState("");
  const [migrationMode, setMigrationMode] = useState<"copy" | "move">("copy");
  const [linked, setLinked] = useState<LocalResourceFile[] | null>(null);
  const [syncText, setSyncText] = useState("");
  const [syncNote, setSyncNote] = useState<string | null>(null);
  const fail = (e: unknown) => setError(messageOf(e));

  useEffect(() => {
    if (landed("get_auto_start_status")) call<{ enabled: boolean; supported: boolean }>("get_auto_start_status").then(setAutoStart, fail);
    if (landed("get_desktop_icon_shortcut_status")) call<ShortcutStatus>("get_desktop_icon_shortcut_status").then(setShortcut, fail);
    if (landed("list_manager_root_candidates"))
      call<{ label: string; path: string }[]>("list_manager_root_candidates").then(setCandidates, fail);
    if (landed("list_linked_resource_files")) call<LocalResourceFile[]>("list_linked_resource_files").then(setLinked, fail);
  }, []);

  const [rootNote, setRootNote] = useState<string | null>(null);
  const changeRoot = async () => {
    if (!newRoot.trim()) return;
    setError(null);
    setRootNote(null);
    // The window freezes for the whole migration: paint the busy state first.
    props.setBusy(T.rootChanging);
    await nextFrames();
    try {
      const stored = await call<ManagerStorageInfo>("set_manager_root_directory", { rootDirectory: newRoot, migrationMode });
      props.onStorage(stored);
      setNewRoot("");
      setRootNote(T.rootChanged(stored.rootDirectory));
    } catch (e) {
      fail(e);
    } finally {
      props.setBusy(null);
    }
  };

  const pick = () =>
    call<string | null>("select_manager_root_directory").then((p) => p && setNewRoot(p), fail);

  const toggleWorkspace = (w: string, on: boolean) => {
    if (!s) return;
    const next = on ? [...s.enabledWorkspaces, w] : s.enabledWorkspaces.filter((x) => x !== w);
    call<ManagerStorageInfo>("set_enabled_workspaces", { workspaces: next }).then((storage) => {
      props.onStorage(storage);
      // The previews cached for a workspace that is now off are of no use.
      if (!on && landed("clear_disabled_dcc_partition_cache")) call("clear_disabled_dcc_partition_cache").catch(fail);
    }, fail);
  };
  const toggleRenderer = (w: string, r: string, on: boolean) => {
    if (!s) return;
    const cur = s.enabledRenderersByWorkspace?.[w] ?? [];
    const next = on ? [...cur, r] : cur.filter((x) => x !== r);
    call<ManagerStorageInfo>("set_enabled_renderers", { workspace: w, renderers: next }).then(props.onStorage, fail);
  };

  const setPref = (key: keyof WindowPrefs, value: boolean) => {
    const next = { ...props.prefs, [key]: value };
    const send =
      key === "alwaysOnTop"
        ? call("set_always_on_top", { enabled: value })
        : call("set_window_behavior", {
            minimizeToTray: next.minimizeToTray,
            closeToTray: next.closeToTray,
            keepDesktopIconWithMain: next.keepDesktopIconWithMain,
            minimizeOnResourceDragExit: next.minimizeOnResourceDragExit,
          });
    send.then(() => props.onPrefs(next), fail);
  };

  const busy = props.busy !== null;
  return (
    <div class="settings">
      <div class="settings-head">
        <button onClick={props.onBack}>← {T.back}</button>
        <h2>{T.settingsTitle}</h2>
      </div>
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      {s?.migrationWarning ? <pre class="banner">{s.migrationWarning}</pre> : null}

      <section>
        <h3>{T.storage}</h3>
        {s ? (
          <dl>
            <dt>{T.rootDirectory}</dt>
            <dd class="path">
              {s.rootDirectory}
              {s.usingDefaultRoot ? T.defaultRoot : ""}
            </dd>
            <dt>{T.workspaceDirectory}</dt>
            <dd class="path">{s.workspaceDirectory}</dd>
          </dl>
        ) : (
          <div class="busy">{T.loading}</div>
        )}
        {landed("set_manager_root_directory") ? (
          <div class="row">
            <label>
              {T.changeRoot}
              <input
                class="root-input"
                value={newRoot}
                title={newRoot}
                list="root-candidates"
                disabled={busy}
                onInput={(e) => setNewRoot((e.currentTarget as HTMLInputElement).value)}
              />
            </label>
            <datalist id="root-candidates">
              {candidates.map((c) => (
                <option value={c.path}>{c.label}</option>
              ))}
            </datalist>
            {landed("select_manager_root_directory") ? (
              <button disabled={busy} onClick={pick}>
                {T.pickFolder}
              </button>
            ) : null}
            <select value={migrationMode} disabled={busy} onChange={(e) => setMigrationMode((e.currentTarget as HTMLSelectElement).value as "copy" | "move")}>
              {(["copy", "move"] as const).map((m) => (
                <option value={m}>
                  {T.migrationMode}：{T.migrationModes[m]}
                </option>
              ))}
            </select>
            <button disabled={busy || !newRoot.trim()} onClick={changeRoot}>
              {T.applyRoot}
            </button>
          </div>
        ) : null}
        {rootNote ? (
          <p class="settings-note" role="status">
            {rootNote}
          </p>
        ) : null}
      </section>

      {s && landed("set_enabled_workspaces") ? (
        <section>
          <h3>{T.enabledWorkspaces}</h3>
          {["blender", "max"].map((w) => (
            <div class="row">
              <label class="switch">
                <input
                  type="checkbox"
                  checked={s.enabledWorkspaces.includes(w)}
                  disabled={busy}
                  onChange={(e) => toggleWorkspace(w, (e.currentTarget as HTMLInputElement).checked)}
                />
                {T.workspaceNames[w]}
              </label>
              {landed("set_enabled_renderers") ? (
                <span class="renderers">
                  {T.renderers}：
                  {RENDERERS[w].map((r) => (
                    <label class="switch">
                      <input
                        type="checkbox"
                        checked={(s.enabledRenderersByWorkspace?.[w] ?? []).includes(r)}
                        disabled={busy}
                        onChange={(e) => toggleRenderer(w, r, (e.currentTarget as HTMLInputElement).checked)}
                      />
                      {T.rendererNames[r] ?? r}
                    </label>
                  ))}
                </span>
              ) : null}
            </div>
          ))}
        </section>
      ) : null}

      <PreviewCacheSection />

      <section>
        <h3>{T.windowBehavior}</h3>
        {(["minimizeToTray", "closeToTray", "keepDesktopIconWithMain", "minimizeOnResourceDragExit"] as const).map((k) => (
          <label class="switch row">
            <input type="checkbox" data-pref={k} checked={props.prefs[k]} onChange={(e) => setPref(k, (e.currentTarget as HTMLInputElement).checked)} />
            {T.behaviors[k]}
          </label>
        ))}
        {landed("set_always_on_top") ? (
          <label class="switch row">
            <input type="checkbox" data-pref="alwaysOnTop" checked={props.prefs.alwaysOnTop} onChange={(e) => setPref("alwaysOnTop", (e.currentTarget as HTMLInputElement).checked)} />
            {T.alwaysOnTop}
          </label>
        ) : null}
        {landed("get_auto_start_status") && landed("set_auto_start_enabled") ? (
          autoStart === null ? (
            <div class="busy">{T.loading}</div>
          ) : autoStart.supported ? (
            <label class="switch row">
              <input
                type="checkbox"
                checked={autoStart.enabled}
                onChange={(e) =>
                  call<{ enabled: boolean; supported: boolean }>("set_auto_start_enabled", {
                    enabled: (e.currentTarget as HTMLInputElement).checked,
                  }).then(setAutoStart, fail)
                }
              />
              {T.autoStart}
            </label>
          ) : (
            <div class="muted">{T.autoStartUnsupported}</div>
          )
        ) : null}
      </section>

      {landed("get_desktop_icon_shortcut_status") && landed("set_desktop_icon_shortcut") ? (
        <section>
          <h3>{T.desktopIconShortcut}</h3>
          {shortcut === null ? <div class="busy">{T.loading}</div> : null}
          {shortcut ? (
          <label class="switch row">
            <input
              type="checkbox"
              checked={shortcut.enabled}
              onChange={(e) =>
                call<ShortcutStatus>("set_desktop_icon_shortcut", {
                  enabled: (e.currentTarget as HTMLInputElement).checked,
                  shortcut: shortcut.shortcut,
                }).then(setShortcut, fail)
              }
            />
            {T.shortcutEnabled}
          </label>
          ) : null}
          {shortcut && landed("set_desktop_icon_shortcut_capture") ? <ShortcutRecorder status={shortcut} onStatus={setShortcut} /> : null}
          {shortcut?.enabled && !shortcut.registered ? <div class="muted">{T.shortcutNotRegistered}</div> : null}
        </section>
      ) : null}

      {landed("list_linked_resource_files") ? (
        <section>
          <h3>{T.linkedResources}</h3>
          {linked === null ? <div class="busy">{T.loading}</div> : null}
          {landed("refresh_changed_linked_resources") ? (
            <button
              disabled={busy}
              onClick={() =>
                call("refresh_changed_linked_resources")
                  .then(() => call<LocalResourceFile[]>("list_linked_resource_files"))
                  .then(setLinked, fail)
              }
            >
              {T.refreshLinked}
            </button>
          ) : null}
          {linked?.length === 0 ? <div class="muted">{T.linkedEmpty}</div> : null}
          <ul class="linked">
            {(linked ?? []).slice(0, 500).map((r) => (
              <li>
                <span>{r.title}</span> <span class="path muted">{r.originPath || r.filePath}</span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}

      {landed("collect_desktop_sync_settings") && landed("apply_desktop_sync_settings") ? (
        <section id="sync-settings" class={props.focusSync ? "focus" : ""}>
          <h3>{T.syncSettings}</h3>
          <div class="row">
            <button
              onClick={() =>
                call("collect_desktop_sync_settings", {
                  syncTypes: ["workspace", "favoritePlugins", "blenderExportNames", "blenderAddonPresets", "desktopIconPosition"],
                }).then((v) => setSyncText(JSON.stringify(v, null, 2)), fail)
              }
            >
              {T.syncCollect}
            </button>
            <button
              disabled={busy || !syncText.trim()}
              onClick={() => {
                let settings: unknown;
                try {
                  settings = JSON.parse(syncText);
                } catch (e) {
                  fail(e);
                  return;
                }
                call<ManagerStorageInfo>("apply_desktop_sync_settings", { settings }).then((info) => {
                  props.onStorage(info);
                  setSyncNote(T.syncApplied);
                }, fail);
              }}
            >
              {T.syncApply}
            </button>
          </div>
          <textarea class="sync-text" value={syncText} onInput={(e) => setSyncText((e.currentTarget as HTMLTextAreaElement).value)} />
          {syncNote ? <div class="muted">{syncNote}</div> : null}
        </section>
      ) : null}
    </div>
  );
}
