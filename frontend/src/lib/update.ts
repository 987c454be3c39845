// The update flow: the install result of the last run (taken once, the program deletes it), and the
// install of an announced package, entered through `offerUpdate`.
import { createStore } from "./store";
import { call } from "../commands";
import { messageOf } from "../bridge";
import type { UpdateAnnouncement, UpdateInstallResult } from "../types";

export type TakenResult = { kind: "none" } | { kind: "record"; record: UpdateInstallResult } | { kind: "failed"; message: string };

let taken: Promise<TakenResult> | null = null;
/** Asks the program for the last install result, once per page life. */
export function takeInstallResult(): Promise<TakenResult> {
  taken ??= call<UpdateInstallResult | null>("take_update_install_result").then(
    (record): TakenResult => (record ? { kind: "record", record } : { kind: "none" }),
    (e): TakenResult => ({ kind: "failed", message: messageOf(e) }),
  );
  return taken;
}

const offered = createStore<UpdateAnnouncement | null>(null);
/** The entry point of the install flow: an announcement record as the service gives it. */
export const offerUpdate = offered.set;
export const useOfferedUpdate = offered.use;

let counter = 0;
export const freshDownloadId = () => `update-${Date.now().toString(36)}-${++counter}`;

export const downloadUpdate = (a: UpdateAnnouncement, id: string) =>
  call<string>("download_update_file", {
    url: a.url,
    filename: a.filename,
    id,
    expectedSha256: a.expectedSha256,
    expectedVersion: a.expectedVersion,
    signature: a.signature,
    keyId: a.keyId,
    signatureAlgorithm: a.signatureAlgorithm,
  });

export const launchInstaller = (a: UpdateAnnouncement, path: string) =>
  call<null>("launch_update_installer", {
    path,
    expectedSha256: a.expectedSha256,
    expectedVersion: a.expectedVersion,
    signature: a.signature,
    keyId: a.keyId,
    signatureAlgorithm: a.signatureAlgorithm,
    allowDowngrade: false,
  });

/** For tests. */
export function resetUpdate() {
  taken = null;
  offerUpdate(null);
}
