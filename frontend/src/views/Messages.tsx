// The local messages: conversations by partner, one conversation's thread, and clearing one.
import { useEffect, useState } from "preact/hooks";
import { T } from "../texts";
import { call } from "../commands";
import { bridge, messageOf } from "../bridge";
import { ErrorMessage } from "../components/ErrorMessage";
import { VirtualGrid } from "../components/VirtualGrid";
import { Confirm } from "./Library";
import { clearConversation, conversations, imageSource, isUnread, loadMessages, type Conversation } from "../lib/messages";
import type { LocalMessageImage, LocalMessageRecord } from "../types";

// The store keeps the time as the exchange gave it: seconds or milliseconds.
const when = (t: number) => new Date(t < 1e11 ? t * 1000 : t).toLocaleString("zh-CN", { hour12: false });

export function Messages(_props: { visible: boolean }) {
  const [list, setList] = useState<Conversation[] | null>(null);
  const [open, setOpen] = useState<Conversation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = () =>
    loadMessages().then(
      (all) => setList(conversations(all)),
      (e) => setError(messageOf(e)),
    );
  useEffect(() => void reload(), []);

  if (open)
    return (
      <Thread
        conversation={open}
        onBack={() => {
          setOpen(null);
          reload();
        }}
      />
    );
  return (
    <div class="messages">
      <ErrorMessage message={error} />
      {list && list.length === 0 ? <p class="muted">{T.noMessages}</p> : null}
      <ul class="conversations">
        {(list ?? []).map((c) => (
          <li key={c.partnerUid}>
            <button class="conversation" data-uid={c.partnerUid} onClick={() => setOpen(c)}>
              <span class="name">{c.partnerUsername}</span>
              {c.partnerRole ? <span class="role">{c.partnerRole}</span> : null}
              {c.unread ? <span class="unread">{T.unreadCount(c.unread)}</span> : null}
              <span class="when">{when(c.lastAt)}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Thread(props: { conversation: Conversation; onBack: () => void }) {
  const uid = props.conversation.partnerUid;
  const [rows, setRows] = useState<LocalMessageRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [failures, setFailures] = useState<string[]>([]);

  useEffect(() => {
    loadMessages(uid).then(
      (r) => {
        setRows(r);
        if (r.some(isUnread)) call("message_records_mark_read", { partnerUid: uid }).catch((e) => setError(messageOf(e)));
      },
      (e) => setError(messageOf(e)),
    );
  }, [uid]);

  const clear = () => {
    setConfirming(false);
    clearConversation(uid, rows).then(
      (failed) => {
        setRows([]);
        setFailures(failed);
      },
      (e) => setError(messageOf(e)),
    );
  };

  return (
    <div class="thread">
      <div class="thread-head">
        <button onClick={props.onBack}>{T.backToList}</button>
        <span class="name">{props.conversation.partnerUsername}</span>
        <button class="danger" disabled={rows.length === 0} onClick={() => setConfirming(true)}>
          {T.clearConversation}
        </button>
      </div>
      <ErrorMessage message={error} />
      {failures.length ? <ErrorMessage message={`${T.imageDeleteFailed}\n${failures.join("\n")}`} /> : null}
      {rows.length === 0 && !error ? <p class="muted">{T.noMessages}</p> : null}
      <VirtualGrid
        className="thread-rows"
        count={rows.length}
        itemWidth={0}
        rowHeight={132}
        renderItem={(i) => <MessageRow record={rows[i]} />}
      />
      {confirming ? (
        <Confirm text={T.clearConversationConfirm(props.conversation.partnerUsername)} onYes={clear} onNo={() => setConfirming(false)} />
      ) : null}
    </div>
  );
}

function MessageRow({ record }: { record: LocalMessageRecord }) {
  return (
    <div class={`message ${record.direction === 1 ? "sent" : "received"}`} data-id={record.id}>
      <div class="bubble">
        <div class="content">{record.content}</div>
        {record.images.length ? (
          <div class="images">
            {record.images.map((img) => (
              <MessageImage image={img} key={img.name} />
            ))}
          </div>
        ) : null}
        <div class="meta">
          {when(record.createdAt)}
          {record.state === "pending" ? <span class="state">{T.messagePending}</span> : null}
          {record.state === "failed" ? <span class="state failed">{T.messageFailed}</span> : null}
        </div>
      </div>
    </div>
  );
}

function MessageImage({ image }: { image: LocalMessageImage }) {
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    imageSource(image, (p) => bridge().assetUrl(p)).then(
      (s) => !gone && setSrc(s),
      (e) => !gone && setError(messageOf(e)),
    );
    return () => void (gone = true);
  }, [image.name]);
  if (error) return <span class="image-error">{error}</span>;
  return src ? <img src={src} alt={image.name} data-name={image.name} /> : null;
}
