// The picture a tile shows: the first non-blank of the render thumbnail, the thumbnail, the render
// preview and the preview; none means the category glyph.
import type { LocalResourceFile } from "../types";

export function chooseThumbnail(record: Partial<LocalResourceFile>): string | null {
  for (const path of [record.renderThumbnailPath, record.thumbnailPath, record.renderPreviewPath, record.previewPath]) {
    if (typeof path === "string" && path.trim() !== "") return path;
  }
  return null;
}

/** The badges of a tile, in display order. */
export function badgesOf(record: LocalResourceFile): ("favorite" | "link" | "missing" | "pending")[] {
  const out: ("favorite" | "link" | "missing" | "pending")[] = [];
  if (record.favorite) out.push("favorite");
  if (record.importMode === "link") out.push("link");
  if (record.importStatus === "missing") out.push("missing");
  else if (record.importStatus === "pending") out.push("pending");
  return out;
}

const glyphs: Record<string, string> = {
  模型: "◆",
  材质: "◍",
  贴图: "▦",
  HDR: "☀",
  HDRI: "☀",
  音效: "♪",
  灵感: "✦",
  插件: "⚙",
  几何节点: "⬡",
};

export function categoryGlyph(category: string): string {
  return glyphs[category] ?? "■";
}
