// The account page: sign-in and sign-out, the downloads and the local messages as sub-tabs.
import { useState } from "preact/hooks";
import { T } from "../texts";
import { useTask } from "../lib/task";
import { ErrorMessage } from "../components/ErrorMessage";
import { SubTabs } from "../components/SubTabs";
import { lastEmail, refreshSession, sessionIdOf, signIn, signOut, useSession, type DeviceSession } from "../lib/session";
import { Downloads } from "./Downloads";
import { Messages } from "./Messages";

export type AccountTab = "account" | "downloads" | "messages";

export function Account(props: { tab: AccountTab; onTab: (t: AccountTab) => void; visible: boolean }) {
  return (
    <div class="sys-page">
      <SubTabs<AccountTab> tabs={["account", "downloads", "messages"]} current={props.tab} label={(t) => T.accountTabs[t]} onChange={props.onTab} />
      <div class="sys-body">
        {props.tab === "account" ? <AccountPanel /> : props.tab === "downloads" ? <Downloads /> : <Messages visible={props.visible} />}
      </div>
    </div>
  );
}

export function AccountPanel() {
  const session = useSession();
  const { busy, error, run } = useTask();
  if (session.kind === "checking") return <p class="muted">{T.checkingSession}</p>;
  if (session.kind === "unavailable" || session.kind === "failed")
    return (
      <div class="account-state">
        {session.kind === "failed" ? <ErrorMessage message={session.message} /> : <p>{T.networkUnavailable}</p>}
        <button onClick={() => refreshSession()}>{T.retry}</button>
      </div>
    );
  if (session.kind === "signedIn")
    return (
      <div class="account-state">
        <p class="signed-in">{T.signedIn}</p>
        <button disabled={busy} onClick={() => run(signOut(), () => undefined)}>
          {T.signOut}
        </button>
        <ErrorMessage message={error} />
      </div>
    );
  return <SignInForm notice={session.notice} />;
}

function SignInForm(props: { notice?: string }) {
  const [email, setEmail] = useState(lastEmail);
  const [password, setPassword] = useState("");
  const { busy, error, run } = useTask();
  const [sessions, setSessions] = useState<DeviceSession[] | null>(null);
  const [chosen, setChosen] = useState("");

  const submit = (removeSessionId?: string) =>
    run(signIn(email, password, removeSessionId), (outcome) => {
      if (outcome.kind === "removeSession") {
        setSessions(outcome.sessions);
        setChosen("");
      } else {
        setPassword("");
        setSessions(null);
      }
    });

  return (
    <form
      class="sign-in"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy) submit();
      }}
    >
      {props.notice ? <p class="sys-notice">{props.notice === "confirmed" ? T.signedOut : T.signedOutLocally}</p> : null}
      <label>
        {T.email}
        {/* A text box: an e-mail box would trim what the user typed. */}
        <input name="email" type="text" inputMode="email" autoComplete="username" value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
      </label>
      <label>
        {T.password}
        <input
          name="password"
          type="password"
          autoComplete="current-password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
      </label>
      <button type="submit" disabled={busy}>
        {busy ? T.signingIn : T.signIn}
      </button>
      <ErrorMessage message={error} />
      {sessions ? (
        <div class="device-sessions">
          <p>{T.removeSessionTitle}</p>
          {sessions.map((s) => {
            const id = sessionIdOf(s);
            return (
              <label class="device-session">
                <input type="radio" name="removeSession" value={id} checked={chosen === id} onChange={() => setChosen(id)} />
                <span>
                  {Object.entries(s).map(([k, v]) => (
                    <span class="field">
                      {k}: {typeof v === "string" ? v : JSON.stringify(v)}
                    </span>
                  ))}
                </span>
              </label>
            );
          })}
          <button type="button" disabled={busy || !chosen} onClick={() => submit(chosen)}>
            {T.removeSessionSignIn}
          </button>
        </div>
      ) : null}
    </form>
  );
}
