// The one download manager: resource files, DCC packages and online plug-ins, each started through
// `startDownload` with its command's exact keys. Rows follow the progress events of their own id
// and end with the command's outcome. There is no cancel.
import { createStore } from "./store";
import { call } from "../commands";
import { bridge, messageOf } from "../bridge";
import { sessionState } from "./session";
import { T } from "../texts";
import type { DccPackageDownloadResult, DownloadProgress, LocalResourceFile, OnlinePluginInstallResult } from "../types";

export interface ResourceDownloadArgs {
  url: string;
  token: string;
  resourceId: string;
  slug: string;
  title: string;
  category: string;
  fileType: string;
  fileSize: number;
}
export interface DccPackageArgs {
  versionId: string;
  sourceId?: string | null;
  expectedSha256?: string | null;
}
export interface PluginInstallArgs {
  apiBase: string;
  token: string;
  versionId: string;
  pluginId: string;
  slug: string;
  name: string;
  version: string;
  platform: string;
  blenderVersion: string;
  extensionsDirectory: string;
  sourceId?: string | null;
  expectedSha256?: string | null;
}
export type DownloadRequest =
  | { kind: "resource"; title: string; args: ResourceDownloadArgs }
  | { kind: "dcc"; title: string; args: DccPackageArgs }
  | { kind: "plugin"; title: string; args: PluginInstallArgs };

export type DownloadOutcome =
  | { kind: "saved"; filePath: string }
  | { kind: "installed" }
  | { kind: "external"; url: string }
  | { kind: "failed"; message: string };

export interface DownloadRow {
  key: number;
  kind: DownloadRequest["kind"];
  title: string;
  /** The id the progress events of this download carry; none for plug-ins. */
  progressId: string | null;
  progress: DownloadProgress | null;
  outcome: DownloadOutcome | null;
}

const eventOf = { resource: "resource-download-progress", dcc: "dcc-package-download-progress" } as const;
const commandOf = { resource: "download_resource_file", dcc: "download_dcc_package", plugin: "download_and_install" } as const;

const rows = createStore<DownloadRow[]>([]);
let next = 1;
let listening: Promise<void> | null = null;

function update(key: number, change: Partial<DownloadRow>) {
  rows.set(rows.get().map((r) => (r.key === key ? { ...r, ...change } : r)));
}

function onProgress(kind: "resource" | "dcc", p: DownloadProgress) {
  if (!p || typeof p.id !== "string") return;
  const row = rows.get().find((r) => r.kind === kind && r.progressId === p.id && r.outcome === null);
  if (row) update(row.key, { progress: p });
}

/** The progress listeners, in place before the first download starts. */
function listen(): Promise<void> {
  listening ??= Promise.all([
    bridge().listen<DownloadProgress>(eventOf.resource, (e) => onProgress("resource", e.payload)),
    bridge().listen<DownloadProgress>(eventOf.dcc, (e) => onProgress("dcc", e.payload)),
  ]).then(() => undefined);
  return listening;
}

function outcomeOf(request: DownloadRequest, answer: unknown): DownloadOutcome {
  if (request.kind === "resource") return { kind: "saved", filePath: (answer as LocalResourceFile).filePath };
  if (request.kind === "dcc") {
    const r = answer as DccPackageDownloadResult;
    return r.kind === "external" ? { kind: "external", url: r.externalUrl ?? "" } : { kind: "saved", filePath: r.filePath ?? "" };
  }
  const r = answer as OnlinePluginInstallResult;
  return r.kind === "external" ? { kind: "external", url: r.externalUrl ?? "" } : { kind: "installed" };
}

/** Starts one download; signed out nothing is sent and the promise rejects with the notice. */
export async function startDownload(request: DownloadRequest): Promise<DownloadOutcome> {
  if (sessionState().kind !== "signedIn") throw T.signInFirst;
  await listen();
  const row: DownloadRow = {
    key: next++,
    kind: request.kind,
    title: request.title,
    progressId: request.kind === "resource" ? request.args.resourceId : request.kind === "dcc" ? request.args.versionId : null,
    progress: null,
    outcome: null,
  };
  rows.set([row, ...rows.get()]);
  let outcome: DownloadOutcome;
  try {
    outcome = outcomeOf(request, await call(commandOf[request.kind], { ...request.args }));
  } catch (e) {
    outcome = { kind: "failed", message: messageOf(e) };
  }
  update(row.key, { outcome });
  return outcome;
}

export const useDownloads = rows.use;

/** For tests: forgets rows and listeners. */
export function resetDownloads() {
  listening = null;
  rows.set([]);
}
