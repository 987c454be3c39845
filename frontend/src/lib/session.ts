// The account session as the pages know it: checked once at start, changed by sign-in and sign-out.
// The password never lands here; only the last e-mail is kept for the form.
import { createStore } from "./store";
import { call } from "../commands";
import { messageOf } from "../bridge";
import type { RefreshOutcome } from "../types";

export type SessionState =
  | { kind: "checking" }
  | { kind: "signedIn" }
  | { kind: "signedOut"; notice?: string }
  | { kind: "unavailable" }
  | { kind: "failed"; message: string };

const session = createStore<SessionState>({ kind: "checking" });
export const sessionState = session.get;
export const setSession = session.set;
export const useSession = session.use;

/** Renews the session with the stored token: at start, on retry and on the tray's refresh. */
export function refreshSession(): Promise<void> {
  setSession({ kind: "checking" });
  return call<RefreshOutcome>("refresh_client_authentication").then(
    (word) =>
      setSession(word === "refreshed" ? { kind: "signedIn" } : word === "rejected" ? { kind: "signedOut" } : { kind: "unavailable" }),
    (e) => setSession({ kind: "failed", message: messageOf(e) }),
  );
}

const emailKey = "vantorel.lastEmail";
export function lastEmail(): string {
  try {
    return localStorage.getItem(emailKey) ?? "";
  } catch {
    return "";
  }
}
export function keepEmail(email: string) {
  try {
    localStorage.setItem(emailKey, email);
  } catch {
    // A page without storage forgets the address.
  }
}

/** A sign-in as typed; the `data` of the reply when it names sessions to remove first. */
export interface DeviceSession {
  [key: string]: unknown;
}
/** The id a listed session is removed by. */
export function sessionIdOf(s: DeviceSession): string {
  const id = s.sessionId ?? s.id;
  return typeof id === "string" || typeof id === "number" ? String(id) : "";
}
export type LoginOutcome = { kind: "signedIn" } | { kind: "removeSession"; sessions: DeviceSession[] };

export async function signIn(email: string, password: string, removeSessionId?: string): Promise<LoginOutcome> {
  const deviceId = await call<string>("get_client_device_id");
  const args: Record<string, unknown> = { apiBase: "", email, password, deviceId };
  if (removeSessionId !== undefined) args.removeSessionId = removeSessionId;
  keepEmail(email);
  const data = await call<Record<string, unknown> | null>("client_login", args);
  if (data && typeof data === "object" && data.requiresDeviceRemoval === true) {
    // The service names the list itself: the first list of records in the reply.
    const list = (Object.values(data).find((v) => Array.isArray(v)) as unknown[] | undefined) ?? [];
    return { kind: "removeSession", sessions: list.filter((s): s is DeviceSession => !!s && typeof s === "object") };
  }
  setSession({ kind: "signedIn" });
  return { kind: "signedIn" };
}

/** Ends the session; the local one ends even when the server did not confirm. */
export async function signOut(): Promise<void> {
  const confirmed = await call<boolean>("revoke_client_authentication");
  setSession({ kind: "signedOut", notice: confirmed ? "confirmed" : "local" });
}
