// The local copy of the user's messages: conversations by partner, and the typed wrappers that the
// exchange with the service will use to keep it.
import { call } from "../commands";
import { messageOf } from "../bridge";
import type { LocalMessageImage, LocalMessageRecord } from "../types";

export interface Conversation {
  partnerUid: number;
  partnerUsername: string;
  partnerRole: string;
  unread: number;
  lastAt: number;
}

export const isUnread = (r: LocalMessageRecord) => r.direction === 0 && !r.read;

/** One conversation per partner, the latest first; names and role from the partner's last row. */
export function conversations(records: LocalMessageRecord[]): Conversation[] {
  const byPartner = new Map<number, Conversation>();
  for (const r of records) {
    const c = byPartner.get(r.partnerUid) ?? { partnerUid: r.partnerUid, partnerUsername: "", partnerRole: "", unread: 0, lastAt: 0 };
    if (r.createdAt >= c.lastAt) {
      c.lastAt = r.createdAt;
      c.partnerUsername = r.partnerUsername;
      c.partnerRole = r.partnerRole;
    }
    if (isUnread(r)) c.unread += 1;
    byPartner.set(r.partnerUid, c);
  }
  return [...byPartner.values()].sort((a, b) => b.lastAt - a.lastAt || a.partnerUid - b.partnerUid);
}

export const loadMessages = (partnerUid?: number) =>
  call<LocalMessageRecord[]>("message_records_load", partnerUid === undefined ? {} : { partnerUid });

export const saveMessage = (record: LocalMessageRecord) => call<null>("message_records_upsert", { record });

export const saveMessageImage = (name: string, mime: string, base64Value: string) =>
  call<LocalMessageImage>("message_image_save", { name, mime, base64Value });

/** Clears a partner's rows, then deletes every image they named; answers the failures, by name. */
export async function clearConversation(partnerUid: number, rows: LocalMessageRecord[]): Promise<string[]> {
  await call("message_records_clear_partner", { partnerUid });
  const names = [...new Set(rows.flatMap((r) => r.images.map((i) => i.name)))];
  const failed: string[] = [];
  for (const name of names) {
    try {
      await call("message_image_delete", { name });
    } catch (e) {
      failed.push(`${name}：${messageOf(e)}`);
    }
  }
  return failed;
}

/** An image's address for the page: the file through the asset protocol, else its bytes inline. */
export async function imageSource(image: LocalMessageImage, assetUrl: (path: string) => string): Promise<string> {
  try {
    return assetUrl(await call<string>("message_image_absolute_path", { name: image.name }));
  } catch {
    return `data:${image.mime};base64,${await call<string>("message_image_read", { name: image.name })}`;
  }
}
