// The records the pages read, as the commands answer them.

export interface LocalResourceFile {
  resourceId: string;
  slug?: string;
  title: string;
  category: string;
  subcategory: string;
  section?: string;
  fileType?: string;
  fileSize?: number;
  filePath: string;
  downloadedAt?: number;
  createdAt?: number;
  assetType?: string;
  renderer?: string;
  tags?: string[];
  previewPath?: string;
  thumbnailPath?: string;
  renderPreviewPath?: string;
  renderThumbnailPath?: string;
  datablock?: string;
  blendPath?: string;
  metadataPath?: string;
  assetDirectory?: string;
  materialXPath?: string;
  blenderVersion?: string;
  favorite?: boolean;
  importMode?: string;
  importStatus?: string;
  importIssue?: string;
  originPath?: string;
  blenderAsset?: unknown;
}

export interface LocalResourceQuery {
  section?: string;
  category?: string;
  subcategory?: string;
  query?: string;
  sort?: string;
  direction?: string;
  offset?: number;
  limit?: number;
  untaggedOnly?: boolean;
  favoriteOnly?: boolean;
}

export interface LocalResourceQueryPage {
  items: LocalResourceFile[];
  total: number;
  unfilteredTotal: number;
  categoryCounts: Record<string, number>;
  subcategoryCounts: Record<string, Record<string, number>>;
}

export interface LocalResourceSection {
  id: string;
  name: string;
  renderer: string;
}

export interface LocalResourceSnapshot {
  sections: Record<string, LocalResourceSection[]>;
  files: LocalResourceFile[];
  categories: string[];
  subcategories: Record<string, string[]>;
}

export interface ManagerStorageInfo {
  rootDirectory: string;
  workspace: string;
  enabledWorkspaces: string[];
  enabledRenderersByWorkspace: Record<string, string[]>;
  workspaceDirectory: string;
  usingDefaultRoot: boolean;
  resourcesDirectory?: string;
  migrationWarning?: string;
}

export interface LocalImportAnalysisItem {
  blenderAsset?: { name?: string } | null;
  path: string;
  title: string;
  category: string;
  section: string;
  subcategory: string;
  assetType: string;
  fileType: string;
  fileSize: number;
  isDirectory: boolean;
  supported: boolean;
  importStatus: string;
  importIssue: string;
}

export interface LocalImportProgress {
  id: string;
  phase: string;
  current: number;
  total: number;
  percent: number;
  completed: number;
  failed: number;
  title: string;
  message: string;
}

export interface LocalImportResult {
  resources: LocalResourceFile[];
  plugins: unknown[];
  errors: string[];
  backgroundPreviewResourceIds: string[];
}

export interface ResourceRenderOptions {
  blenderVersion: string;
  maxExecutable: string;
  engine: string;
  resolution: number;
  previewFormat: string;
  previewBackground: string;
  idleMode: boolean;
}

export interface ResourceRenderQueueItem {
  resourceId: string;
  title: string;
  assetType: string;
  status: string;
  message: string;
  updatedAt: number;
  sourcePath?: string;
  sourceSize?: number;
  sourceModifiedAt?: number;
  renderer?: string;
  datablock?: string;
}

export interface RenderRunFlags {
  running: boolean;
  paused: boolean;
  pauseRequested: boolean;
  stopRequested: boolean;
  idleMode: boolean;
}

export interface ResourceRenderQueueStore extends RenderRunFlags {
  items: ResourceRenderQueueItem[];
  ownerPid: number;
  options: ResourceRenderOptions;
}

export interface RenderQueueSnapshot extends RenderRunFlags {
  workspace: string;
  items: ResourceRenderQueueItem[];
}

export interface LocalPreviewItem {
  resourceId: string;
  status: string;
  thumbnailPath: string;
  previewPath: string;
}

export interface LocalPreviewProgress {
  workspace: string;
  paused: boolean;
  running: boolean;
  completed: number;
  total: number;
  items: LocalPreviewItem[];
}

export interface PreviewCacheStatus {
  profile: string;
  usedBytes: number;
  usedPairs: number;
  configuredMaxBytes: number;
  effectiveMaxBytes: number;
  maxPairs: number;
  availableDiskBytes: number | null;
  safetyReserveBytes: number;
}

export interface MaxBridgeRuntimeStatus {
  bridgeVersion: string;
  processId: number;
  running: boolean;
  rendering: boolean;
  updatedAt: number;
  maxVersion: string;
}

export interface MaxMaterialSlotDragEvent {
  phase: "hover" | "leave" | "drop";
  position: { x: number; y: number };
}

export interface MaxMaterialSlotImportResult {
  requestId: string;
  success: boolean;
  name: string;
  message: string;
}

export interface MaxBridgeStatus {
  version: string;
  installed: boolean;
  installDirectory: string;
  bridgeVersion: string;
  bundledVersion: string;
  updated: boolean;
  updateError: string;
  updateAvailable: boolean;
  requiresMaxClose: boolean;
  maxRunning: boolean;
  integrityOk: boolean;
  integrityManifestPath: string;
}

export interface BlenderBridgeStatus {
  blenderVersion: string;
  installed: boolean;
  installDirectory: string;
  bridgeVersion: string;
  bundledVersion: string;
  updated: boolean;
  updateError: string;
  integrityOk: boolean;
  integrityManifestPath: string;
}

export interface MaxInstallation {
  version: string;
  executable: string;
}

// Blender versions, asset reorganisation, visual search and duplicate check
export interface BlenderInstallation {
  version: string;
  executable: string;
  extensionsDirectory: string;
}
export interface BlenderReleaseDownload {
  version: string;
  branch: string;
  url: string;
}
export interface BlenderInstallOutcome {
  version: string;
  installerPath: string;
}
export interface DownloadProgress {
  id: string;
  downloaded?: number;
  total?: number | null;
  percent?: number;
}
export interface BlenderSelectionPreview {
  assets: LocalResourceFile[];
  sources: { path: string; selectedCount: number; stillUsed: boolean; external: boolean }[];
}
export interface BlenderReorganizationResult {
  id: string;
  changedCount: number;
  outputPaths: string[];
  notices: string[];
}
export interface BlenderHistoryItem {
  id: string;
  createdAt: number;
  count: number;
  paths: string[];
}
export interface VisualSearchModelStatus {
  installed: boolean;
  downloadBytes: number;
  modelVersion: string;
  /** Present when this build cannot download the model (it cannot verify the file). */
  unavailableReason?: string;
}
export interface ScoredLocalResource {
  file: LocalResourceFile;
  score: number | null;
}
export interface DuplicateResourceGroup {
  representative: LocalResourceFile;
  duplicates: ScoredLocalResource[];
}
export interface DuplicateCheckResult {
  groups: DuplicateResourceGroup[];
  scanned: number;
  skipped: number;
}
export interface DuplicateCheckProgress {
  current?: number;
  total?: number;
  title?: string;
  subcategory?: string;
  category?: string;
  all?: boolean;
}

export interface ShortcutItem {
  category: string;
  context: string;
  action: string;
  description: string;
  shortcut: string;
  command: string;
  source: string;
  sourceKind: string;
}

export interface ShortcutSnapshot {
  workspace: string;
  version: string;
  fetchedAt: number;
  items: ShortcutItem[];
}

export interface BridgeAssetCommand {
  resourceId: string;
  title: string;
  category: string;
  fileType: string;
  assetType: string;
  filePath: string;
  blendPath: string;
  metadataPath: string;
  assetDirectory: string;
  datablock: string;
  materialXPath: string;
}

export interface InstalledPlugin {
  pluginId: string;
  slug: string;
  name: string;
  versionId: string;
  version: string;
  platform: string;
  blenderVersion: string;
  extensionId: string;
  installDirectory: string;
  checksum: string;
  installedAt: number;
  localOnly?: boolean;
  source?: string;
}

/** The add-on presets document: generic JSON, read tolerantly. */
export interface AddonPresetsDocument {
  version?: number;
  updatedAt?: number;
  revision?: number;
  defaultPresetId?: string;
  presets: unknown[];
  removedPresets?: unknown[];
  [key: string]: unknown;
}
// Account, downloads, messages, updates and system tools
export type RefreshOutcome = "refreshed" | "rejected" | "temporarily-unavailable";
export interface DccPackageDownloadResult { kind: "saved" | "external"; filePath: string | null; externalUrl: string | null; bytes: number }
export interface OnlinePluginInstallResult { kind: "installed" | "external"; externalUrl: string | null; installed: { name?: string; installDirectory?: string } | null }
export interface LocalMessageImage { name: string; mime: string }
export interface LocalMessageRecord {
  id: string;
  partnerUid: number;
  partnerUsername: string;
  partnerRole: string;
  direction: number;
  content: string;
  images: LocalMessageImage[];
  state: string;
  reported: boolean;
  read: boolean;
  createdAt: number;
}
export interface UpdateInstallResult { status: string; exitCode: number; message: string; expectedVersion: string }
export interface UpdateAnnouncement {
  url: string;
  filename: string;
  expectedSha256: string;
  expectedVersion: string;
  signature: string;
  keyId: string;
  signatureAlgorithm: string;
}
export interface ShutdownPlan { active: boolean; mode: string; condition: string; targetAt: number; createdAt: number; message: string }
export interface SystemIdleSnapshot { idleSeconds: number; cpuPercent: number; gpuPercent: number; gpuAvailable: boolean }
export interface SystemPerformanceSnapshot {
  sampledAt: number;
  cpuName: string;
  cpuPercent: number;
  gpuName: string;
  gpuPercent: number;
  gpuAvailable: boolean;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  blenderRunning: boolean;
  blenderRendering: boolean;
  maxRunning: boolean;
  maxBridgeConnected: boolean;
  maxRendering: boolean;
  previewRendering: boolean;
}
export interface TemperatureSensor { name: string; kind: string; temperatureC: number }
export interface SystemTemperatureSnapshot { sampledAt: number; sensors: TemperatureSensor[]; error: string }
export interface SystemHardwareConfiguration {
  sampledAt: number;
  sections: { title: string; items: { label: string; value: string }[] }[];
  gpus: { name: string; vramMiB: number; driverVersion: string; cudaCapable: boolean }[];
  memoryTotalMiB: number;
  error: string;
}
export interface InputMethodLayout { id: string; name: string; isEnglish: boolean }
export interface InputMethodGuardStatus {
  enabled: boolean;
  supported: boolean;
  activeApp: string;
  textInputActive: boolean;
  currentMode: string;
  message: string;
  checkedAt: number;
  targetInputMethod: InputMethodLayout | null;
  chineseInputMethod: InputMethodLayout | null;
  previousInputMethod: InputMethodLayout | null;
  lockSessionId: number;
  restored: boolean;
}
export interface SoftwareCacheEntry { key: string; name: string; detail: string; detected: boolean; sizeBytes: number; fileCount: number }
export interface SoftwareCacheScan { entries: SoftwareCacheEntry[]; totalBytes: number; totalFiles: number; scannedAt: number; error: string }
export interface SoftwareCacheCleanItem { key: string; name: string; freedBytes: number; fileCount: number; skippedCount: number }
export interface SoftwareCacheCleanResult {
  cleaned: SoftwareCacheCleanItem[];
  freedBytes: number;
  fileCount: number;
  skippedCount: number;
  cleanedAt: number;
  error: string;
}
export interface SystemLogExport { path: string; minutes: number; eventCount: number; exportedAt: number; redacted: boolean }
