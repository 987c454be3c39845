// Reads a recorded answer or event payload from tests/payloads/.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export function payload<T = unknown>(name: string): T {
  return JSON.parse(readFileSync(join(process.cwd(), "tests/payloads", `${name}.json`), "utf8")) as T;
}
