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
