// The keyboard shortcuts of the workspace's DCC program: the stored snapshots, a version to collect
// (collection starts the program and takes minutes; it cannot be cancelled), and one snapshot as a
// virtualised table grouped by category, with a text filter and a builtin/plugin filter.
import { useEffect, useMemo, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { messageOf } from "../bridge";
import { T } from "../texts";
import type { BlenderInstallation, MaxInstallation, ShortcutItem, ShortcutSnapshot } from "../types";
import { VirtualGrid } from "../components/VirtualGrid";
import { ErrorMessage } from "../components/ErrorMessage";

export interface ShortcutsProps {
  workspace: string;
  visible: boolean;
}

type Row = { kind: "group"; category: string; count: number } | { kind: "item"; item: ShortcutItem };

/** The rows of the table: items that pass the filters, each category headed by a group row. */
export function shortcutRows(items: ShortcutItem[], text: string, source: "all" | "builtin" | "plugin"): Row[] {
  const needle = text.trim().toLowerCase();
  const groups = new Map<string, ShortcutItem[]>();
  for (const item of items) {
    if (source !== "all" && item.sourceKind !== source) continue;
    if (
      needle &&
      ![item.action, item.shortcut, item.context, item.command, item.source, item.description].some((f) =>
        (f ?? "").toLowerCase().includes(needle),
      )
    )
      continue;
    const list = groups.get(item.category) ?? [];
    list.push(item);
    groups.set(item.category, list);
  }
  const rows: Row[] = [];
  for (const [category, list] of groups) {
    rows.push({ kind: "group", category, count: list.length });
    for (const item of list) rows.push({ kind: "item", item });
  }
  return rows;
}

export function Shortcuts(props: ShortcutsProps) {
  const { workspace } = props;
  const [snapshots, setSnapshots] = useState<ShortcutSnapshot[] | null>(null);
  const [versions, setVersions] = useState<string[]>([]);
  const [version, setVersion] = useState("");
  const [collecting, setCollecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [source, setSource] = useState<"all" | "builtin" | "plugin">("all");

  useEffect(() => {
    if (!props.visible) return;
    setError(null);
    call<ShortcutSnapshot[]>("list_workspace_shortcuts", { workspace }).then(
      (list) => {
        setSnapshots(list);
        setVersion((v) => v || list[0]?.version || "");
      },
      (e) => setError(messageOf(e)),
    );
    const detect =
      workspace === "max"
        ? landed("detect_max_installs")
          ? call<MaxInstallation[]>("detect_max_installs", { refresh: false })
          : Promise.resolve([])
        : landed("detect_blender_installs")
          ? call<BlenderInstallation[]>("detect_blender_installs", { refresh: false })
          : Promise.resolve([]);
    detect.then(
      (list) => {
        const found = list.map((i) => i.version);
        setVersions(found);
        setVersion((v) => v || found[0] || "");
      },
      (e) => setError(messageOf(e)),
    );
  }, [props.visible, workspace]);

  const collect = async () => {
    setError(null);
    setCollecting(true);
    try {
      const snapshot = await call<ShortcutSnapshot>("collect_workspace_shortcuts", { workspace, version });
      setSnapshots((list) => [snapshot, ...(list ?? []).filter((s) => s.version !== snapshot.version)]);
      setVersion(snapshot.version);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setCollecting(false);
    }
  };

  const shown = snapshots?.find((s) => s.version === version) ?? null;
  const rows = useMemo(() => shortcutRows(shown?.items ?? [], text, source), [shown, text, source]);
  const choices = [...new Set([...versions, ...(snapshots ?? []).map((s) => s.version)])];

  return (
    <div class="shortcuts-view">
      <div class="toolbar">
        <h2>{T.pages.shortcuts}</h2>
        <label>
          {T.shortcutsVersion}
          <select aria-label={T.shortcutsVersion} value={version} onChange={(e) => setVersion((e.currentTarget as HTMLSelectElement).value)}>
            {choices.map((v) => (
              <option value={v}>{v}</option>
            ))}
          </select>
        </label>
        {landed("collect_workspace_shortcuts") ? (
          <button disabled={collecting || !version} onClick={collect}>
            {T.collect}
          </button>
        ) : null}
        <input
          class="search"
          type="search"
          placeholder={T.shortcutFilter}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        />
        <select aria-label={T.shortcutSources.all} value={source} onChange={(e) => setSource((e.currentTarget as HTMLSelectElement).value as typeof source)}>
          {(["all", "builtin", "plugin"] as const).map((k) => (
            <option value={k}>{T.shortcutSources[k]}</option>
          ))}
        </select>
      </div>
      {collecting ? <div class="status-line" role="status">{T.collecting}</div> : null}
      <ErrorMessage message={error}>
        <button onClick={() => setError(null)}>{T.ok}</button>
      </ErrorMessage>
      {snapshots !== null && !shown ? <div class="view-empty">{T.noShortcuts}</div> : null}
      {shown ? (
        <div class="shortcut-table">
          <div class="shortcut-row head">
            <span>{T.shortcutColumns.action}</span>
            <span>{T.shortcutColumns.shortcut}</span>
            <span>{T.shortcutColumns.context}</span>
            <span>{T.shortcutColumns.source}</span>
          </div>
          <VirtualGrid
            className="shortcut-list"
            count={rows.length}
            itemWidth={0}
            rowHeight={28}
            resetKey={`${version}\n${text}\n${source}`}
            renderItem={(i) => {
              const row = rows[i];
              if (!row) return null;
              if (row.kind === "group")
                return (
                  <div class="shortcut-row group">
                    {row.category} <span class="n">{row.count}</span>
                  </div>
                );
              const it = row.item;
              return (
                <div class="shortcut-row" title={it.description || it.command}>
                  <span>{it.action}</span>
                  <kbd>{it.shortcut}</kbd>
                  <span>{it.context}</span>
                  <span>{it.source}</span>
                </div>
              );
            }}
          />
        </div>
      ) : null}
    </div>
  );
}
