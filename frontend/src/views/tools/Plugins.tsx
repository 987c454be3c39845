// Plug-ins and software: the plug-in library and the add-ons found in Blender, favourites, removal
// and uninstall, local packages installed into a chosen Blender version, and the installed DCC
// versions with their uninstallers.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { VirtualGrid } from "../../components/VirtualGrid";
import { useEvent } from "../../lib/useEvent";
import { useConfirm } from "./useConfirm";
import { SubTabs } from "../../components/SubTabs";
import type { InstalledPlugin } from "../../types";

interface Favorite {
  resourceId: string;
  favorite?: boolean;
}
interface Installation {
  version: string;
  executable: string;
}

/** The library id of a plug-in known only from the installation records. */
export const legacyPluginId = (p: InstalledPlugin) => `legacy-plugin:${p.pluginId.trim()}:${p.versionId.trim() || "default"}`;
/**
 * A file of the workspace's own plug-in library: the listing gives it a checksum made from its path
 * ("checksum-" and hex digits) where installation records carry the package's SHA-256.
 */
export const isLibraryFile = (p: InstalledPlugin) => p.checksum.startsWith("checksum-");
/**
 * A plug-in known from the installation list only (not a library resource), whatever its `source`
 * says: older records of local packages read as "other". Add-ons found only in Blender have no id.
 */
export const isLegacy = (p: InstalledPlugin) => p.pluginId.trim() !== "" && !isLibraryFile(p);
/** Only add-ons inside a Blender version's user add-on or extension folders can be uninstalled. */
export const inBlenderAddonFolder = (p: InstalledPlugin) => {
  const slash = p.installDirectory.replaceAll("\\", "/");
  return slash.includes("/extensions/user_default/") || slash.includes("/scripts/addons/");
};
const extensionOf = (path: string) => {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : "";
};

/** The favourite command and arguments for a plug-in. */
export function favoriteCall(p: InstalledPlugin, favorite: boolean): [string, Record<string, unknown>] {
  if (isLegacy(p)) {
    return [
      "set_legacy_plugin_favorite",
      { pluginId: p.pluginId, versionId: p.versionId || null, slug: p.slug, title: p.name, category: "插件", fileType: extensionOf(p.installDirectory), favorite },
    ];
  }
  return ["set_plugin_resource_favorite", { resourceId: p.pluginId, favorite }];
}

type Tab = "library" | "blender";

export function Plugins({ workspace }: { workspace: string }) {
  const [tab, setTab] = useState<Tab>("library");
  const [plugins, setPlugins] = useState<InstalledPlugin[] | null>(null);
  const [favorites, setFavorites] = useState<Set<string>>(new Set());
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const [blenders, setBlenders] = useState<Installation[]>([]);
  const [maxes, setMaxes] = useState<Installation[]>([]);
  const [blenderVersion, setBlenderVersion] = useState("");
  const [path, setPath] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const confirm = useConfirm();
  const blender = workspace === "blender";

  const loadPlugins = async () => {
    if (!blender) return;
    try {
      const [list, favs] = await Promise.all([
        call<InstalledPlugin[]>(tab === "library" ? "list_installed_plugins" : "list_blender_installed_plugins"),
        call<Favorite[]>("list_favorite_plugins"),
      ]);
      setPlugins(list);
      setFavorites(new Set(favs.map((f) => f.resourceId)));
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const loadSoftware = () =>
    Promise.all([call<Installation[]>("detect_blender_installs", { refresh: false }), call<Installation[]>("detect_max_installs", { refresh: false })]).then(
      ([b, m]) => {
        setBlenders(b);
        setMaxes(m);
        setBlenderVersion((v) => v || b[0]?.version || "");
      },
      (e) => setError(messageOf(e)),
    );
  useEffect(() => {
    setPlugins(null);
    loadPlugins();
  }, [tab, workspace]);
  useEffect(() => {
    loadSoftware();
  }, []);

  const act = async (work: () => Promise<unknown>, done?: (answer: unknown) => void) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      done?.(await work());
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const isFavorite = (p: InstalledPlugin) => favorites.has(isLegacy(p) ? legacyPluginId(p) : p.pluginId);
  const toggleFavorite = (p: InstalledPlugin) => {
    const [command, args] = favoriteCall(p, !isFavorite(p));
    act(() => call(command, args), () => loadPlugins());
  };
  const install = (target: string) => {
    if (!target.trim() || !blenderVersion) return;
    act(
      () => call<InstalledPlugin>("install_local_plugin_package", { path: target, blenderVersion }),
      (answer) => {
        setNotice(T.tools.pluginInstalled((answer as InstalledPlugin | null)?.name ?? target));
        loadPlugins();
      },
    );
  };
  // A file or folder dropped on this page is a plug-in package to install.
  useEvent<{ paths?: string[] }>("shell://file-drop", (payload) => {
    const first = payload?.paths?.[0];
    if (first && blender && !busy) install(first);
  });

  const shown = (plugins ?? []).filter((p) => !favoritesOnly || isFavorite(p));
  const software = [...maxes.map((i) => ({ ...i, workspace: "max", product: "3ds Max" })), ...blenders.map((i) => ({ ...i, workspace: "blender", product: "Blender" }))];
  return (
    <div class="plugins">
      <ErrorMessage message={error} />
      {notice ? <p class="comfy-notice">{notice}</p> : null}
      {blender ? (
        <>
          <div class="toolbar">
            <SubTabs<Tab> tabs={["library", "blender"]} current={tab} label={(t) => (t === "library" ? T.tools.plugins : T.tools.blenderPlugins)} onChange={setTab} />
            <label>
              <input type="checkbox" checked={favoritesOnly} onChange={(e) => setFavoritesOnly((e.currentTarget as HTMLInputElement).checked)} />
              {T.tools.favoritesOnly}
            </label>
            <span class="spacer" />
            <button onClick={loadPlugins}>{T.comfy.refresh}</button>
          </div>
          <div class="plugin-install">
            <p class="muted">{T.tools.dropPlugin}</p>
            <div class="row">
              <label>
                {T.tools.blenderVersion}{" "}
                <select value={blenderVersion} onChange={(e) => setBlenderVersion((e.currentTarget as HTMLSelectElement).value)}>
                  {blenders.map((b) => (
                    <option key={b.executable + b.version} value={b.version}>
                      {b.version}
                    </option>
                  ))}
                </select>
              </label>
              <input class="plugin-path" value={path} onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)} />
              <button onClick={() => install(path)} disabled={busy || !path.trim() || !blenderVersion}>
                {T.tools.installLocal}
              </button>
            </div>
          </div>
          {plugins === null && !error ? <p class="muted">{T.loading}</p> : null}
          {plugins && !shown.length ? <p class="muted">{T.tools.noPlugins}</p> : null}
          <VirtualGrid
            className="plugin-list"
            count={shown.length}
            itemWidth={0}
            rowHeight={34}
            resetKey={`${tab}-${favoritesOnly}`}
            renderItem={(i) => {
              const p = shown[i];
              return (
                <div class="plugin-row" data-plugin={p.installDirectory}>
                  <span class="title">{p.name}</span>
                  <span class="muted">{p.blenderVersion ? `Blender ${p.blenderVersion}` : p.version}</span>
                  <span class="muted path">{p.installDirectory}</span>
                  {p.pluginId ? (
                    <button onClick={() => toggleFavorite(p)} disabled={busy}>
                      {isFavorite(p) ? T.tools.unfavorite : T.tools.favorite}
                    </button>
                  ) : null}
                  {inBlenderAddonFolder(p) ? (
                    <button
                      class="danger"
                      disabled={busy}
                      onClick={() =>
                        confirm.ask(T.tools.uninstallConfirm(p.name), () => act(() => call("uninstall_plugin", { installDirectory: p.installDirectory }), () => loadPlugins()))
                      }
                    >
                      {T.tools.uninstall}
                    </button>
                  ) : null}
                  {isLegacy(p) ? (
                    <button
                      disabled={busy}
                      onClick={() =>
                        confirm.ask(T.tools.removeConfirm(p.name), () =>
                            act(() => call("remove_legacy_plugin_package_and_record", { pluginId: p.pluginId, versionId: p.versionId || null }), () => loadPlugins()))
                      }
                    >
                      {T.tools.removeRecord}
                    </button>
                  ) : null}
                </div>
              );
            }}
          />
        </>
      ) : (
        <p class="muted">{T.tools.blenderOnly}</p>
      )}
      <section class="software">
        <h4>{T.tools.software}</h4>
        {!software.length ? <p class="muted">{T.tools.noSoftware}</p> : null}
        <ul>
          {software.map((s) => (
            <li key={s.workspace + s.executable} data-software={s.executable}>
              {s.product} {s.version} <span class="muted path">{s.executable}</span>
              {systemPackaged(s.executable) ? (
                <span class="muted system-packaged">{T.tools.systemPackaged}</span>
              ) : (
                <button
                  class="danger"
                  disabled={busy}
                  onClick={() =>
                    confirm.ask(T.tools.softwareConfirm(s.product, s.version), () =>
                        act(() => call("uninstall_software_version", { workspace: s.workspace, version: s.version, executable: s.executable }), () => setNotice(T.tools.uninstallStarted)))
                  }
                >
                  {T.tools.softwareUninstall}
                </button>
              )}
            </li>
          ))}
        </ul>
      </section>
      {confirm.element}
    </div>
  );
}

/** An executable the system's package manager installed (under /usr/bin or /bin): the package manager removes it. */
export function systemPackaged(executable: string): boolean {
  return /^\/(usr\/)?bin\/[^/]+$/.test(executable);
}
