// The main window: frame, library view, settings, and the import of dropped files.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useEvent } from "../lib/useEvent";
import { render } from "preact";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { LocalResourceFile, ManagerStorageInfo } from "../types";
import { Library } from "./Library";
import { Settings } from "./Settings";
import { BlenderVersions } from "./BlenderVersions";
import { AssetTools, toolTabs } from "./AssetTools";
import { RenderQueue } from "./RenderQueue";
import { Connections } from "./Connections";
import { Shortcuts } from "./Shortcuts";
import { AddonPresets } from "./AddonPresets";
import { ImportDialog } from "./ImportDialog";
import { TitleBar, attachDragRegion } from "./TitleBar";
import { ErrorMessage } from "../components/ErrorMessage";
import { behaviorArgs, loadWindowPrefs, saveWindowPrefs, type WindowPrefs } from "../lib/prefs";
import { defaultFilter, type LibraryFilter } from "../lib/query";
import { ComfyUiPage } from "./comfyui/ComfyUiPage";
import { ToolsPage } from "./tools/ToolsPage";
// Account, downloads, messages, updates and system tools
import { Account, type AccountTab } from "./Account";
import { System, idleRenderWanted, type SystemTab } from "./System";
import { UpdateResultNotice } from "./Updates";
import { refreshSession } from "../lib/session";
import { takeInstallResult, type TakenResult } from "../lib/update";

type Page =
  | "library"
  | "queue"
  | "connections"
  | "shortcuts"
  | "presets"
  | "blender"
  | "organize"
  | "comfyui"
  | "tools"
  | "account"
  | "system"
  | "settings";

/** The pages of the navigation whose commands have landed, for the active workspace. */
function pagesFor(workspace: string): Page[] {
  const dcc = workspace === "max" || workspace === "blender";
  const out: Page[] = ["library"];
  if (dcc && landed("list_resource_render_queue")) out.push("queue");
  if (landed("list_max_bridge_status") || landed("list_bridge_status")) out.push("connections");
  if (dcc && landed("list_workspace_shortcuts")) out.push("shortcuts");
  if (workspace === "blender" && landed("read_blender_addon_presets")) out.push("presets");
  if (landed("detect_blender_installs")) out.push("blender");
  if (toolTabs().length) out.push("organize");
  if (landed("get_comfyui_status")) out.push("comfyui");
  if (workspace !== "" && landed("get_extension_catalog")) out.push("tools");
  if (landed("refresh_client_authentication") || landed("message_records_load")) out.push("account");
  if (landed("system_performance_snapshot") || landed("take_update_install_result")) out.push("system");
  return out;
}

export function App() {
  const [storage, setStorage] = useState<ManagerStorageInfo | null>(null);
  const [page, setPage] = useState<Page>("library");
  const [accountTab, setAccountTab] = useState<AccountTab>("account");
  const [systemTab, setSystemTab] = useState<SystemTab>("update");
  const [updateResult, setUpdateResult] = useState<TakenResult>({ kind: "none" });
  const [focusSync, setFocusSync] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<WindowPrefs>(loadWindowPrefs);
  const [dropped, setDropped] = useState<string[] | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [changeKey, setChangeKey] = useState(0);
  const [selectIds, setSelectIds] = useState<string[]>([]);
  const filter = useRef<LibraryFilter>(defaultFilter);
  const [categories, setCategories] = useState<string[]>([]);
  const shown = useRef(false);
  // Blender asset tools: the library's selection, and the search view's claim on dropped files.
  const [selection, setSelection] = useState<{ ids: string[]; single: LocalResourceFile | null }>({ ids: [], single: null });
  const dropTarget = useRef<((paths: string[]) => void) | null>(null);
  // Pages with work of their own stay mounted, hidden, once opened.
  const [opened, setOpened] = useState<Page[]>([]);
  useEffect(() => void (!opened.includes(page) && setOpened([...opened, page])), [page]);
  const bar = document.querySelector<HTMLElement>("[data-drag-region]");
  const frame = document.getElementById("frame");

  useEffect(() => {
    call<ManagerStorageInfo>("get_manager_storage_info").then(setStorage, (e) => setError(messageOf(e)));
    // The program keeps the window behaviour for the run only: the page sends its own at start.
    call("set_window_behavior", behaviorArgs(prefs)).catch((e) => setError(messageOf(e)));
    if (prefs.alwaysOnTop) call("set_always_on_top", { enabled: true }).catch((e) => setError(messageOf(e)));
    // The session, the last install's result (once: the program deletes it) and the idle-render
    // switch, which the program starts with off.
    if (landed("refresh_client_authentication")) refreshSession();
    if (landed("take_update_install_result")) takeInstallResult().then(setUpdateResult);
    if (landed("set_idle_render_enabled")) call("set_idle_render_enabled", { enabled: idleRenderWanted() }).catch(() => undefined);
  }, []);
  useEffect(() => (bar ? attachDragRegion(bar, setError) : undefined), [bar]);

  const updatePrefs = (p: WindowPrefs) => {
    setPrefs(p);
    saveWindowPrefs(p);
  };

  useEvent<string>("native-menu-action", (action) => {
    if (action === "settings" || action === "sync-settings") {
      setFocusSync(action === "sync-settings");
      setPage("settings");
    } else if (action === "account-menu" || action === "account-profile") {
      setAccountTab("account");
      setPage("account");
    } else if (action === "refresh-client") {
      refreshSession();
    } else if (action === "input-method-settings") {
      setSystemTab("input");
      setPage("system");
    }
  });

  useEvent<{ paths?: string[] }>("shell://file-drop", (payload) => {
    setDragOver(false);
    // On the plug-in page a drop is a package to install there.
    if (page === "tools") return;
    const paths = payload?.paths ?? [];
    if (page === "organize" && dropTarget.current) {
      if (paths.length) dropTarget.current(paths);
      return;
    }
    importPaths(paths);
  });

  // Dropped or chosen paths: the importable ones go to the analysis dialog.
  const importPaths = (paths: string[]) => {
    if (!paths.length || busy || dropped) return;
    call<string[]>("filter_external_import_paths", { paths }).then(
      (kept) => (kept.length ? setDropped(kept) : setError(T.importNothing)),
      (e) => setError(messageOf(e)),
    );
  };

  // DOM drag events only draw the overlay; the paths come from the program's drop event. WebKit
  // would navigate to a dropped file unless dragover and drop are cancelled.
  useEffect(() => {
    let depth = 0;
    const enter = (e: DragEvent) => {
      e.preventDefault();
      depth += 1;
      setDragOver(true);
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragOver(false);
    };
    const over = (e: DragEvent) => e.preventDefault();
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setDragOver(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, []);

  const workspace = storage?.workspace ?? "";
  const pages = pagesFor(workspace);
  // A page that the new workspace does not have falls back to the library.
  useEffect(() => {
    if (page !== "settings" && !pages.includes(page)) setPage("library");
  }, [workspace]);
  // A download link brought by a second start opens the ComfyUI page, where its card waits.
  useEvent("comfyui-download-link", () => setPage("comfyui"));

  const switchWorkspace = (workspace: string) =>
    call<ManagerStorageInfo>("set_manager_workspace", { workspace }).then((s) => {
      setStorage(s);
      setChangeKey((k) => k + 1);
    }, (e) => setError(messageOf(e)));

  // The frame's controls live in the page's own title bar, outside #app: a second render root
  // that follows this component's state. It is drawn with the page's first render, not a frame
  // later: the window's own buttons are there as soon as the page has loaded.
  useLayoutEffect(() => {
    if (!frame) return;
    render(
      <TitleBar
        pinned={prefs.alwaysOnTop}
        onPin={(alwaysOnTop) => updatePrefs({ ...prefs, alwaysOnTop })}
        onSettings={() => setPage((p) => (p === "settings" ? "library" : "settings"))}
        onError={setError}
      />,
      frame,
    );
  });
  useEffect(() => () => frame && render(null, frame), []);

  const firstPaint = () => {
    if (shown.current) return;
    shown.current = true;
    call("show_main_window_after_startup").catch((e) => setError(messageOf(e)));
  };

  return (
    <>
      {page !== "settings" && pages.length > 1 ? (
        <nav class="pages" role="tablist">
          {pages.map((p) => (
            <button key={p} role="tab" aria-selected={page === p} class={page === p ? "active" : ""} onClick={() => setPage(p)}>
              {T.pages[p]}
            </button>
          ))}
        </nav>
      ) : null}
      <div class={`page${page === "library" ? "" : " hidden"}`}>
        <Library
          visible={page === "library"}
          storage={storage}
          busy={busy}
          setBusy={setBusy}
          changeKey={changeKey}
          selectIds={selectIds}
          onFilterChange={(f) => (filter.current = f)}
          onCategories={setCategories}
          onFirstPaint={firstPaint}
          onWorkspace={switchWorkspace}
          onSelection={(ids, single) => setSelection({ ids, single })}
          onImport={importPaths}
          onError={setError}
          onOpenSettings={() => setPage("settings")}
        />
      </div>
      {page === "queue" && storage ? (
        <div class="page">
          <RenderQueue workspace={workspace} visible />
        </div>
      ) : null}
      {page === "connections" ? (
        <div class="page">
          <Connections visible setBusy={setBusy} />
        </div>
      ) : null}
      {page === "shortcuts" && storage ? (
        <div class="page">
          <Shortcuts workspace={workspace} visible />
        </div>
      ) : null}
      {page === "presets" ? (
        <div class="page">
          <AddonPresets visible />
        </div>
      ) : null}
      {opened.includes("blender") ? (
        <div class={`page${page === "blender" ? "" : " hidden"}`}>
          <BlenderVersions />
        </div>
      ) : null}
      {storage && opened.includes("organize") ? (
        <div class={`page${page === "organize" ? "" : " hidden"}`}>
          <AssetTools
            visible={page === "organize"}
            workspace={workspace}
            category={filter.current.category}
            subcategory={filter.current.subcategory}
            selectedIds={selection.ids}
            selected={selection.single}
            busy={busy}
            setBusy={setBusy}
            dropTarget={dropTarget}
            onLibraryChanged={() => setChangeKey((k) => k + 1)}
            onPick={(id) => {
              setSelectIds([id]);
              setPage("library");
            }}
          />
        </div>
      ) : null}
      {pages.includes("comfyui") ? (
        <div class={`page${page === "comfyui" ? "" : " hidden"}`}>
          <ComfyUiPage visible={page === "comfyui"} />
        </div>
      ) : null}
      {page === "tools" ? (
        <div class="page">
          <ToolsPage workspace={workspace} />
        </div>
      ) : null}
      {page === "account" ? (
        <div class="page">
          <Account tab={accountTab} onTab={setAccountTab} visible />
        </div>
      ) : null}
      {page === "system" ? (
        <div class="page">
          <System tab={systemTab} onTab={setSystemTab} visible />
        </div>
      ) : null}
      <UpdateResultNotice result={updateResult} onClose={() => setUpdateResult({ kind: "none" })} />
      {page === "settings" ? (
        <div class="page">
          <Settings
            storage={storage}
            onStorage={(s) => {
              setStorage(s);
              setChangeKey((k) => k + 1);
            }}
            prefs={prefs}
            onPrefs={updatePrefs}
            busy={busy}
            setBusy={setBusy}
            focusSync={focusSync}
            onBack={() => setPage("library")}
          />
        </div>
      ) : null}
      {error ? (
        <div class="toast">
          <ErrorMessage message={error}>
            <button onClick={() => setError(null)}>{T.ok}</button>
          </ErrorMessage>
        </div>
      ) : null}
      {dragOver && !dropped && !(page === "organize" && dropTarget.current) ? <div class="drop-overlay">{T.dropHere}</div> : null}
      {dropped ? (
        <ImportDialog
          paths={dropped}
          category={filter.current.category}
          section={filter.current.section}
          categories={categories}
          storage={storage}
          onRunning={(running) => setBusy(running ? T.importing : null)}
          onClose={(ids) => {
            setDropped(null);
            if (ids.length) {
              setSelectIds(ids);
              setChangeKey((k) => k + 1);
            }
          }}
        />
      ) : null}
      {busy ? <div class="busy-strip" role="status">{busy}</div> : null}
    </>
  );
}
