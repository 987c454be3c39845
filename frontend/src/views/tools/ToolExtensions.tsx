// The tool-extension catalogue with each entry's live state: launch and stop, its folder, local
// package import, uninstall, download pages, the .NET runtime check; ComfyUI's own entry installs,
// links and uninstalls through its commands.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../commands";
import { messageOf } from "../../bridge";
import { T } from "../../texts";
import { ErrorMessage } from "../../components/ErrorMessage";
import { useConfirm } from "./useConfirm";
import { useDownloadRun, type ComfyInstallation, type ComfyStatus } from "../../lib/comfy";
import { DownloadBar } from "../comfyui/DownloadParts";
import { Choice } from "../../components/SubTabs";

export interface CatalogEntry {
  id: string;
  name: string;
  summary: string;
  officialUrl: string;
  downloadPageUrl: string;
  /** False: the tool's project publishes no build for this system; nothing can be installed. */
  available: boolean;
  install: {
    requiresDotnetDesktop: string;
    dotnetDownloadPageUrl: string;
    requirements: string[];
    cli: boolean;
  } | null;
}
export interface ExtensionState {
  id: string;
  name: string;
  installed: boolean;
  installRoot: string;
  version: string;
  launchAvailable: boolean;
  cli: boolean;
  requiresDotnetDesktop: string;
  models: { name: string; label: string; bytes: number; downloadPageUrl: string; present: boolean }[];
  webUiUrl: string;
  running: boolean;
}
interface ComfyExtensionState {
  extension: CatalogEntry;
  receipt: { variant: string; installedByManager: boolean; normalizedRoot: string } | null;
  installation: ComfyInstallation | null;
  status: ComfyStatus;
}
interface DotnetStatus {
  installed: boolean;
  version: string;
  requiredMajor: number;
}

/** The major number of a runtime version such as "10.0". */
export const majorOf = (version: string) => Number.parseInt(version.trim().split(".")[0], 10);

export function ToolExtensions() {
  const [catalog, setCatalog] = useState<CatalogEntry[] | null>(null);
  const [states, setStates] = useState<Record<string, ExtensionState>>({});
  const [comfy, setComfy] = useState<ComfyExtensionState | null>(null);
  const [dotnet, setDotnet] = useState<Record<string, DotnetStatus>>({});
  const [purge, setPurge] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const confirm = useConfirm();
  const [variant, setVariant] = useState<string>("nvidia");
  const download = useDownloadRun();

  const refresh = async () => {
    try {
      const [c, s, cs] = await Promise.all([
        call<{ extensions: CatalogEntry[] }>("get_extension_catalog"),
        call<ExtensionState[]>("get_tool_extension_states"),
        call<ComfyExtensionState>("get_comfyui_extension_state"),
      ]);
      setCatalog(c.extensions);
      setStates(Object.fromEntries(s.map((x) => [x.id, x])));
      setComfy(cs);
      for (const entry of c.extensions) {
        const required = entry.install?.requiresDotnetDesktop ?? "";
        if (entry.available && required.trim() && !(entry.id in dotnet)) {
          call<DotnetStatus>("check_dotnet_desktop_runtime", { requiredMajor: majorOf(required) }).then(
            (d) => setDotnet((m) => ({ ...m, [entry.id]: d })),
            (e) => setError(messageOf(e)),
          );
        }
      }
    } catch (e) {
      setError(messageOf(e));
    }
  };
  useEffect(() => {
    refresh();
  }, []);

  /** One action: busy while it runs, its answer shown, then the states read again. */
  const act = async (id: string, work: () => Promise<unknown>, done?: (answer: unknown) => void) => {
    setBusy(id);
    setError(null);
    setNotice(null);
    try {
      const answer = await work();
      done?.(answer);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
    await refresh();
  };
  const open = (url: string) => call("open_external", { url }).catch((e) => setError(messageOf(e)));

  const installComfy = () =>
    act("comfyui", () =>
      download.start("comfyui-extension", (runId) => call("install_comfyui_extension", { variant, runId })),
      (answer) => {
        const r = answer as { cancelled: boolean; rootDirectory: string } | null;
        if (r) setNotice(r.cancelled ? T.comfy.downloadCancelled : T.tools.imported(r.rootDirectory));
      },
    );

  const locked = busy !== null || download.runId !== null;
  return (
    <div class="tool-extensions">
      <ErrorMessage message={error} />
      {notice ? <p class="comfy-notice">{notice}</p> : null}
      {catalog === null && !error ? <p class="muted">{T.loading}</p> : null}
      <div class="tool-cards">
        {(catalog ?? []).map((entry) => {
          const state = states[entry.id];
          const check = dotnet[entry.id];
          const isComfy = entry.id === "comfyui";
          const installed = isComfy ? comfy?.receipt != null : state?.installed === true;
          // A linked ComfyUI folder is not the program's: it is unlinked, never uninstalled.
          const linked = isComfy && comfy?.receipt?.variant === "linked";
          return (
            <section class="comfy-card tool-card" key={entry.id} data-extension={entry.id}>
              <header>
                <h3>{entry.name}</h3>
                <span class={`phase${installed ? " phase-running" : ""}`} data-installed={installed}>
                  {linked ? T.tools.comfyLinked : installed ? T.tools.installed : T.tools.notInstalled}
                </span>
                {state?.running ? <span class="phase phase-starting">{T.tools.running}</span> : null}
                {state?.version ? <span class="muted">{T.tools.version(state.version)}</span> : null}
              </header>
              <p>{entry.summary}</p>
              {!entry.available ? <p class="muted unavailable">{T.tools.unavailable}</p> : null}
              {entry.install?.requirements.length ? (
                <ul class="requirements">
                  {entry.install.requirements.map((r) => (
                    <li key={r}>{r}</li>
                  ))}
                </ul>
              ) : null}
              {check ? (
                <p class={check.installed ? "notice" : "field-error"}>
                  {check.installed ? T.tools.dotnetFound(check.version) : T.tools.dotnetMissing(check.requiredMajor)}
                  {!check.installed && entry.install?.dotnetDownloadPageUrl ? (
                    <button onClick={() => open(entry.install!.dotnetDownloadPageUrl)}>{T.tools.dotnetDownload}</button>
                  ) : null}
                </p>
              ) : null}
              {state?.models.length ? (
                <ul class="models">
                  {state.models.map((m) => (
                    <li key={m.name}>
                      {m.label || m.name} <span class="muted">{m.present ? T.tools.modelPresent : T.tools.modelMissing}</span>
                      {!m.present && m.downloadPageUrl ? <button onClick={() => open(m.downloadPageUrl)}>{T.tools.downloadPage}</button> : null}
                    </li>
                  ))}
                </ul>
              ) : null}
              {state?.installRoot ? <p class="muted path">{state.installRoot}</p> : null}
              {isComfy && comfy?.receipt ? <p class="muted path">{comfy.receipt.normalizedRoot}</p> : null}
              <div class="actions">
                {isComfy ? (
                  <>
                    {!comfy?.receipt ? (
                      <>
                        <Choice value={variant} labels={T.comfy.variants} disabled={locked} onChange={setVariant} />
                        <button class="primary" disabled={locked} onClick={installComfy}>
                          {T.tools.comfyInstall}
                        </button>
                        <button disabled={locked} onClick={() => act("comfyui", () => call("link_existing_comfyui_extension"))}>
                          {T.tools.comfyLink}
                        </button>
                      </>
                    ) : comfy.receipt.variant === "linked" ? (
                      <button disabled={locked} onClick={() => act("comfyui", () => call("remove_comfyui_extension_link"))}>
                        {T.tools.comfyUnlink}
                      </button>
                    ) : null}
                  </>
                ) : (
                  <>
                    {state?.installed && !state.cli ? (
                      state.running ? (
                        <button disabled={locked} onClick={() => act(entry.id, () => call("stop_tool_extension", { extensionId: entry.id }))}>
                          {T.tools.stop}
                        </button>
                      ) : (
                        <button
                          class="primary"
                          disabled={locked || !state.launchAvailable}
                          onClick={() => act(entry.id, () => call("launch_tool_extension", { extensionId: entry.id }))}
                        >
                          {T.tools.launch}
                        </button>
                      )
                    ) : null}
                    {state?.running && state.webUiUrl ? <button onClick={() => open(state.webUiUrl)}>{T.tools.webUi}</button> : null}
                    {state?.installed ? (
                      <button disabled={locked} onClick={() => act(entry.id, () => call("open_extension_directory", { extensionId: entry.id }))}>
                        {T.tools.openDir}
                      </button>
                    ) : null}
                  </>
                )}
                {entry.install && entry.available ? (
                  <button
                    disabled={locked}
                    onClick={() =>
                      act(entry.id, () => call("import_extension_package", { extensionId: entry.id }), (answer) => {
                        const r = answer as { installRoot: string } | null;
                        if (r) setNotice(T.tools.imported(r.installRoot));
                      })
                    }
                  >
                    {T.tools.importPackage}
                  </button>
                ) : null}
                {entry.downloadPageUrl ? <button onClick={() => open(entry.downloadPageUrl)}>{T.tools.downloadPage}</button> : null}
                <button onClick={() => open(entry.officialUrl)}>{T.tools.officialPage}</button>
                {installed && !linked ? (
                  <>
                    <label>
                      <input
                        type="checkbox"
                        checked={purge[entry.id] === true}
                        onChange={(e) => setPurge((m) => ({ ...m, [entry.id]: (e.currentTarget as HTMLInputElement).checked }))}
                      />
                      {T.tools.purgeData}
                    </label>
                    <button
                      class="danger"
                      disabled={locked}
                      onClick={() =>
                        confirm.ask(T.tools.uninstallConfirm(entry.name), () => {
                          const purgeData = purge[entry.id] === true;
                          act(entry.id, () =>
                            isComfy
                              ? call("uninstall_comfyui_extension", { purgeData })
                              : call("uninstall_tool_extension", { extensionId: entry.id, purgeData }),
                          );
                        })
                      }
                    >
                      {T.tools.uninstall}
                    </button>
                  </>
                ) : null}
              </div>
              {isComfy && download.runId ? (
                <DownloadBar progress={download.progress} cancelling={download.cancelling} onCancel={() => download.cancel().then((m) => m && setError(m))} />
              ) : null}
            </section>
          );
        })}
      </div>
      {confirm.element}
    </div>
  );
}
