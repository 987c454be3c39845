// Preview generation for the tiles in view: texture and HDR tiles without a thumbnail are handed to
// the preview worker in calls of at most eight ids, one call in flight. Only the tiles in view at
// rest are asked for; a newer rest replaces what was still waiting.
import type { LocalResourceFile } from "../types";
import { chooseThumbnail } from "./thumbnail";
import { resourceKind } from "./resourceKind";

export const PREVIEW_BATCH = 8;

export type EnsurePreviews = (resourceIds: string[]) => Promise<LocalResourceFile[]>;

export function needsPreview(record: LocalResourceFile): boolean {
  const kind = resourceKind(record);
  return (kind === "texture" || kind === "hdr") && chooseThumbnail(record) === null;
}

export class PreviewRequester {
  private waiting: string[] = [];
  private asked = new Set<string>();
  private inFlight = false;

  constructor(
    private readonly ensure: EnsurePreviews,
    private readonly onRecords: (records: LocalResourceFile[]) => void,
    private readonly onError: (message: string) => void,
  ) {}

  /** The records in view now that scrolling rests. */
  want(records: LocalResourceFile[]): void {
    this.waiting = records.filter((r) => needsPreview(r) && !this.asked.has(r.resourceId)).map((r) => r.resourceId);
    this.pump();
  }

  /** Forgets what was asked (after a reload, the records are new). */
  reset(): void {
    this.asked.clear();
    this.waiting = [];
  }

  private pump(): void {
    if (this.inFlight || this.waiting.length === 0) return;
    const batch = this.waiting.splice(0, PREVIEW_BATCH);
    for (const id of batch) this.asked.add(id);
    this.inFlight = true;
    this.ensure(batch).then(
      (records) => {
        this.inFlight = false;
        if (Array.isArray(records) && records.length) this.onRecords(records);
        this.pump();
      },
      (error) => {
        this.inFlight = false;
        this.onError(typeof error === "string" ? error : String(error));
        this.pump();
      },
    );
  }
}
