// What one progress bar shows for a payload: a percentage, bytes alone, or an indeterminate bar.

export interface ProgressInput {
  percent?: number | null;
  current?: number | null;
  total?: number | null;
  /** The counts are bytes. */
  bytes?: boolean;
}

export type ProgressModel =
  | { kind: "determinate"; value: number; label: string }
  | { kind: "bytes"; label: string }
  | { kind: "indeterminate"; label: string };

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

export function formatBytes(n: number): string {
  if (!finite(n) || n < 0) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${u === 0 ? v : v.toFixed(v >= 100 ? 0 : 1)} ${units[u]}`;
}

export function progressModel(input: ProgressInput): ProgressModel {
  const count = (n: number) => (input.bytes ? formatBytes(n) : String(n));
  if (finite(input.percent)) {
    const value = Math.min(100, Math.max(0, input.percent));
    const counts = finite(input.current) && finite(input.total) && input.total > 0 ? ` (${count(input.current)}／${count(input.total)})` : "";
    return { kind: "determinate", value, label: `${Math.round(value)}%${counts}` };
  }
  if (finite(input.current) && finite(input.total) && input.total > 0) {
    const value = Math.min(100, Math.max(0, (input.current / input.total) * 100));
    return { kind: "determinate", value, label: `${Math.round(value)}% (${count(input.current)}／${count(input.total)})` };
  }
  if (input.bytes && finite(input.current) && (input.total === null || input.total === undefined)) {
    return { kind: "bytes", label: formatBytes(input.current) };
  }
  return { kind: "indeterminate", label: "" };
}
