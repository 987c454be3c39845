// ComfyUI records as the commands answer them, and the pure rules of the ComfyUI pages: the
// overrides of an application form, download progress of one run, task polling.
import { useRef, useState } from "preact/hooks";
import { call } from "../commands";
import { messageOf } from "../bridge";
import { newRunId, withListener } from "./events";

export type ComfyPhase = "unconfigured" | "invalid" | "stopped" | "starting" | "running";

export interface ComfyStatus {
  phase: ComfyPhase;
  configured: boolean;
  valid: boolean;
  running: boolean;
  runnable: boolean;
  managedProcess: boolean;
  apiAvailable: boolean;
  portAvailable: boolean;
  rootDirectory: string;
  launchExecutable: string;
  url: string;
  host: string;
  port: number;
  pid: number | null;
  message: string;
  error: string | null;
}

export interface ComfyInstallation {
  configuredRoot: string;
  comfyuiRoot: string;
  mainPy: string;
  pythonExecutable: string | null;
  pythonKind: string;
  portable: boolean;
  valid: boolean;
  runnable: boolean;
  port: number;
  url: string;
  issue: string | null;
}

export interface ComfyDownloadProgress {
  runId: string;
  itemId?: string;
  fileName: string;
  fileIndex: number;
  fileCount: number;
  downloaded: number;
  total?: number;
  percent: number;
  batchPercent: number;
}

export interface ComfyResourceRecord {
  id: string;
  title: string;
  category: string;
  path: string;
  fileType: string;
  fileSize: number;
  modifiedAt: number;
  previewPath: string | null;
  workflowFormat: string | null;
  workflowRunnable: boolean;
}

export interface ComfyLocalResource {
  title: string;
  resourceType: string;
  category: string;
  path: string;
  size: number;
  modifiedAt: number | null;
  workflowFormat: string | null;
  workflowRunnable: boolean;
}

export interface ComfyScanPage {
  readiness: "unconfigured" | "invalid" | "ready";
  items: ComfyLocalResource[];
  nextCursor: string | null;
  hasMore: boolean;
  configured: boolean;
  rootDirectory: string | null;
  message: string | null;
}

export type InputKind = "text" | "number" | "boolean" | "image" | "video" | "audio";
export type InputValue = string | number | boolean;

export interface ApplicationInput {
  id: string;
  nodeId: string;
  inputName: string;
  label: string;
  kind: InputKind;
  value: InputValue;
  group: string;
  help: string;
  recommendation: string;
  minimum: number | null;
  maximum: number | null;
  step: number | null;
  options: string[];
  advanced: boolean;
}

export interface MissingCustomNode {
  classType: string;
  packageName: string | null;
  repo: string | null;
}
export interface MissingWorkflowInput {
  nodeId: string;
  inputName: string;
  label: string;
  mediaType: string;
  currentValue: string;
}
export interface InvalidWorkflowInput {
  nodeId: string;
  classType: string;
  inputName: string;
  label: string;
  value: string;
  allowedValues: string[];
}
export interface PreflightReport {
  missingNodes: MissingCustomNode[];
  missingInputs: MissingWorkflowInput[];
  invalidInputs: InvalidWorkflowInput[];
  cloudServices: { classType: string; service: string }[];
}

export interface WorkflowOutput {
  id: string;
  nodeId: string;
  filename: string;
  subfolder: string;
  fileType: string;
  mediaType: "image" | "video" | "audio" | "file";
  url: string;
  localPath: string | null;
  bytes: number | null;
}
export type TaskStatus = "completed" | "failed" | "running" | "queued" | "stopped";
export interface WorkflowTask {
  promptId: string;
  status: TaskStatus;
  message: string;
  outputs: WorkflowOutput[];
}

export interface Override {
  nodeId: string;
  inputName: string;
  value: InputValue;
}

/** The groups of an application form, in the order they are shown. */
export const inputGroups = ["输入素材", "提示词", "生成设置", "尺寸与时长", "输出设置", "模型与资源", "高级参数"];

/** The statuses after which a task is not asked for again. */
export const finalTaskStatuses: readonly TaskStatus[] = ["completed", "failed", "stopped"];

/**
 * The number a number field's text stands for, or null when it is none. The JSON form follows the
 * text: "20" is sent as 20 and "7.5" as 7.5.
 */
export function numberFromText(text: string): number | null {
  const t = text.trim();
  if (!/^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/**
 * The overrides of a form: one per field whose value differs from the workflow's, in the inputs'
 * order. `edits` holds what the user set, by input id (a number field's text for numbers).
 * Answers the overrides, or the ids of the number fields that hold no number.
 */
export function formOverrides(
  inputs: ApplicationInput[],
  edits: Record<string, InputValue>,
): { overrides: Override[]; invalid: string[] } {
  const overrides: Override[] = [];
  const invalid: string[] = [];
  for (const input of inputs) {
    if (!(input.id in edits)) continue;
    let value = edits[input.id];
    if (input.kind === "number" && typeof value === "string") {
      const n = numberFromText(value);
      if (n === null) {
        invalid.push(input.id);
        continue;
      }
      value = n;
    }
    if (value === input.value) continue;
    overrides.push({ nodeId: input.nodeId, inputName: input.inputName, value });
  }
  return { overrides, invalid };
}

/** A ComfyUI download run: this run's progress events only, and one cancellation. */
export function useDownloadRun() {
  const [runId, setRunId] = useState<string | null>(null);
  const [progress, setProgress] = useState<ComfyDownloadProgress | null>(null);
  const [items, setItems] = useState<Record<string, ComfyDownloadProgress>>({});
  const [cancelling, setCancelling] = useState(false);
  const current = useRef<string | null>(null);
  const cancelSent = useRef(false);

  const start = async <R,>(prefix: string, work: (runId: string) => Promise<R>): Promise<R> => {
    const id = newRunId(prefix);
    current.current = id;
    cancelSent.current = false;
    setCancelling(false);
    setRunId(id);
    setProgress(null);
    setItems({});
    try {
      return await withListener<ComfyDownloadProgress, R>(
        "comfyui-download-progress",
        (e) => {
          const p = e.payload;
          if (!p || p.runId !== id) return;
          setProgress(p);
          if (typeof p.itemId === "string") {
            const item = p.itemId;
            setItems((m) => ({ ...m, [item]: p }));
          }
        },
        () => work(id),
      );
    } finally {
      current.current = null;
      setRunId(null);
      setCancelling(false);
    }
  };

  /** Cancels the running run once; answers the command's failure message, if any. */
  const cancel = async (): Promise<string | null> => {
    const id = current.current;
    if (!id || cancelSent.current) return null;
    cancelSent.current = true;
    setCancelling(true);
    try {
      await call("cancel_comfyui_download", { runId: id });
      return null;
    } catch (e) {
      return messageOf(e);
    }
  };

  return { runId, progress, items, cancelling, start, cancel };
}


let pageClient = "";
/** The client id of this page, the same for every run of the page's life. */
export function pageClientId(): string {
  if (!pageClient) pageClient = newRunId("vantorel-page").replace(/[^A-Za-z0-9_-]/g, "-");
  return pageClient;
}
