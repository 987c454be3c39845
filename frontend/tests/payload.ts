// Recorded answers and events under tests/payloads/.
import { readFileSync } from "node:fs";
import { join } from "node:path";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function payload(name: string): any {
  return JSON.parse(readFileSync(join(process.cwd(), "tests/payloads", `${name}.json`), "utf8"));
}
