// One import run: the analysis items the user confirmed go to `import_local_items` with a fresh run
// id; only this run's progress events count, and only until the answer arrives.
import { call } from "../commands";
import type { LocalImportAnalysisItem, LocalImportProgress, LocalImportResult, ManagerStorageInfo } from "../types";
import { newRunId, withListener } from "./events";

export type ImportMode = "copy" | "move" | "link";

export interface ImportChoice {
  item: LocalImportAnalysisItem;
  title: string;
  subcategory: string;
}

/** The `items` argument: every item carries `datablock` ("" or the Blender asset's name). */
export function importItems(choices: ImportChoice[], mode: ImportMode): Record<string, unknown>[] {
  return choices.map(({ item, title, subcategory }) => {
    const out: Record<string, unknown> = {
      path: item.path,
      title,
      category: item.category,
      section: item.section,
      subcategory,
      assetType: item.assetType,
      fileSize: item.fileSize,
      importMode: mode,
      datablock: item.blenderAsset?.name ?? "",
    };
    if (item.blenderAsset) out.blenderAsset = item.blenderAsset;
    return out;
  });
}

export async function runImport(
  choices: ImportChoice[],
  mode: ImportMode,
  storage: Pick<ManagerStorageInfo, "rootDirectory" | "workspace">,
  onProgress: (progress: LocalImportProgress) => void,
): Promise<LocalImportResult> {
  const runId = newRunId("import");
  let answered = false;
  return withListener<LocalImportProgress, LocalImportResult>(
    "local-import-progress",
    (event) => {
      if (answered || !event.payload || event.payload.id !== runId) return;
      onProgress(event.payload);
    },
    async () => {
      try {
        return await call<LocalImportResult>("import_local_items", {
          items: importItems(choices, mode),
          runId,
          context: { rootDirectory: storage.rootDirectory, workspace: storage.workspace },
        });
      } finally {
        answered = true;
      }
    },
  );
}
