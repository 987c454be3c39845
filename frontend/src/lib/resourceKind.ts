// The kind of a library record, as the program derives it: the asset type's words first, then the
// category's. The queue, the previews and the drags choose by it.
import type { BridgeAssetCommand, LocalResourceFile } from "../types";

const kindWords: [string, string[]][] = [
  ["plugin", ["plugin", "插件"]],
  ["geometry_node", ["geometry", "node", "几何"]],
  ["material", ["material", "材质"]],
  ["texture", ["texture", "image", "贴图", "纹理"]],
  ["hdr", ["hdr", "hdri", "environment", "环境"]],
  ["model", ["model", "模型", "collection", "集合"]],
];

export function normalizeKind(word: string, fallback: string): string {
  const folded = word.trim().toLowerCase().replace(/[- ]/g, "_");
  for (const [kind, keys] of kindWords) if (keys.some((k) => folded.includes(k))) return kind;
  return fallback;
}

const categoryKinds: Record<string, string> = {
  HDR: "hdr",
  HDRI: "hdr",
  模型: "model",
  材质: "material",
  贴图: "texture",
  音效: "audio",
  灵感: "image",
  插件: "plugin",
  几何节点: "geometry_node",
};

export function kindOfCategory(category: string): string {
  const trimmed = category.trim();
  return categoryKinds[trimmed] ?? normalizeKind(trimmed, "resource");
}

export function resourceKind(record: Pick<LocalResourceFile, "assetType" | "category">): string {
  return normalizeKind(record.assetType ?? "", kindOfCategory(record.category ?? ""));
}

/** The Blender bridge's description of a record: the fields of the same names. */
export function bridgeAsset(r: LocalResourceFile): BridgeAssetCommand {
  return {
    resourceId: r.resourceId,
    title: r.title,
    category: r.category,
    fileType: r.fileType ?? "",
    assetType: r.assetType ?? "",
    filePath: r.filePath,
    blendPath: r.blendPath ?? "",
    metadataPath: r.metadataPath ?? "",
    assetDirectory: r.assetDirectory ?? "",
    datablock: r.datablock ?? "",
    materialXPath: r.materialXPath ?? "",
  };
}

/** The `.blend` file Blender can open for a record, or null. */
export function blendFileOf(r: LocalResourceFile): string | null {
  const isBlend = (p: string | undefined) => !!p && p.trim().toLowerCase().endsWith(".blend");
  if (isBlend(r.blendPath)) return r.blendPath!.trim();
  if (isBlend(r.filePath)) return r.filePath.trim();
  return null;
}
