// Deleting resources one by one: every failure is kept with its message, the rest go on.
import { call } from "../commands";
import { messageOf } from "../bridge";

export async function deleteResources(
  ids: string[],
  onProgress: (done: number) => void,
): Promise<{ deleted: string[]; failures: string[] }> {
  const deleted: string[] = [];
  const failures: string[] = [];
  for (let i = 0; i < ids.length; i++) {
    try {
      await call("delete_local_resource_file", { resourceId: ids[i] });
      deleted.push(ids[i]);
    } catch (e) {
      failures.push(messageOf(e));
    }
    onProgress(i + 1);
  }
  return { deleted, failures };
}
