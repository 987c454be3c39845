// Reads a recorded answer or event payload from tests/payloads/.
import { readFileSync } from "node:fs";
import { join } from "node:path";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function payload(name: string): any;
export function payload<T>(name: string): T;
export function payload(name: string): unknown {
  return JSON.parse(readFileSync(join(process.cwd(), "tests/payloads", `${name}.json`), "utf8"));
}
