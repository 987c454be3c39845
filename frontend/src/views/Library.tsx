// The library view: workspace, category tabs, the side tree of sections and tags, search and sort,
// the virtualised grid paged through `query_local_resources`, the details panel and the actions on
// a selection.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, landed } from "../commands";
import { bridge, messageOf } from "../bridge";
import { T, vocabularyLabel } from "../texts";
import type {
  LocalResourceFile,
  LocalResourceQueryPage,
  LocalResourceSection,
  LocalResourceSnapshot,
  ManagerStorageInfo,
} from "../types";
import { Pager } from "../lib/pager";
import {
  buildRequest,
  defaultFilter,
  selectCategory,
  selectFavorites,
  selectSection,
  selectTag,
  selectUntagged,
  tagKey,
  type LibraryFilter,
  type SortKey,
} from "../lib/query";
import { SearchInput } from "../lib/search";
import { moveFocus, scrollToItem } from "../lib/keys";
import { badgesOf, categoryGlyph, chooseThumbnail } from "../lib/thumbnail";
import { formatBytes } from "../lib/progress";
import { VirtualGrid } from "../components/VirtualGrid";
import { ErrorMessage } from "../components/ErrorMessage";
import { ImportButton } from "../components/ImportButton";
import { deleteResources } from "../lib/deletion";
import { PreviewRequester } from "../lib/previews";
import { resourceKind } from "../lib/resourceKind";
import { boundsOf, dragCall, DRAG_THRESHOLD } from "../lib/drag";
import { loadTextureDragMode } from "../lib/maxSettings";
import { newRunId } from "../lib/events";
import { useEvent } from "../lib/useEvent";
import { ResourceMenu } from "./ResourceMenu";
import type {
  LocalPreviewProgress,
  MaxMaterialSlotDragEvent,
  MaxMaterialSlotImportResult,
  RenderQueueSnapshot,
} from "../types";

const SNAPSHOT_BUSY = "本地资源缓存正在更新";

export interface LibraryProps {
  storage: ManagerStorageInfo | null;
  /** Set while an import or a refresh holds the library: synchronous commands wait then. */
  busy: string | null;
  setBusy: (text: string | null) => void;
  /** Bumped by the owner when the library changed (after an import). */
  changeKey: number;
  /** Ids to select after a change (the new items of an import). */
  selectIds: string[];
  onFilterChange?: (filter: LibraryFilter) => void;
  onCategories?: (categories: string[]) => void;
  onFirstPaint?: () => void;
  onWorkspace: (workspace: string) => void;
  /** The selected ids as they are (never expanded), and the record when exactly one is selected. */
  onSelection?: (ids: string[], single: LocalResourceFile | null) => void;
  /** The library page is the one shown (it stays mounted behind the other pages). */
  visible?: boolean;
  /** Paths chosen with the import button, for the same analysis as a drop. */
  onImport?: (paths: string[]) => void;
  onError?: (message: string) => void;
  /** Opens the settings, where the library's location is chosen. */
  onOpenSettings?: () => void;
}

interface SideSection {
  id: string;
  name: string;
}

/** The sections of a category: the built-in ones, then the custom ones. */
export function sectionsOf(
  category: string,
  custom: Record<string, LocalResourceSection[]> | null,
  storage: ManagerStorageInfo | null,
): SideSection[] {
  const out: SideSection[] = [];
  if (category === "模型") out.push({ id: "单体", name: "单体" }, { id: "场景", name: "场景" });
  else if (category === "灵感") out.push({ id: "图片", name: "图片" }, { id: "视频", name: "视频" });
  else if (category === "材质" && storage) {
    for (const r of storage.enabledRenderersByWorkspace?.[storage.workspace] ?? [])
      out.push({ id: r, name: T.rendererNames[r] ?? r });
  }
  for (const s of custom?.[category] ?? []) out.push({ id: s.id, name: s.name });
  return out;
}

export function Library(props: LibraryProps) {
  const [filter, setFilter] = useState<LibraryFilter>(defaultFilter);
  const [snapshot, setSnapshot] = useState<LocalResourceSnapshot | null>(null);
  const [snapshotError, setSnapshotError] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const pager = useMemo(
    () =>
      new Pager(
        (request) => call<LocalResourceQueryPage>("query_local_resources", { request }),
        () => setTick((n) => n + 1),
      ),
    [],
  );
  const [searchText, setSearchText] = useState("");
  const search = useMemo(() => new SearchInput((text) => setFilter((f) => ({ ...f, query: text }))), []);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [focus, setFocus] = useState(0);
  const anchor = useRef(0);
  const [tile, setTile] = useState(150);
  const layout = useRef({ columns: 1, rowsPerPage: 1 });
  const gridRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<null | {
    kind: "delete" | "batchRename" | "moveTag" | "deleteLinked" | "newCategory" | "renameCategory" | "deleteCategory";
  }>(null);
  const [sectionCounts, setSectionCounts] = useState<Record<string, number>>({});
  const [lastAdoption, setLastAdoption] = useState<unknown[] | null>(null);
  const firstPaint = useRef(false);
  const workspace = props.storage?.workspace ?? "";
  const visible = props.visible ?? true;
  const [notice, setNotice] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ index: number; x: number; y: number } | null>(null);

  // Previews of the texture and HDR tiles in view: asked for at rest, for the loaded records.
  const previews = useMemo(
    () =>
      new PreviewRequester(
        (resourceIds) => call<LocalResourceFile[]>("ensure_local_resource_previews", { resourceIds, thumbnailOnly: true }),
        (records) => {
          for (const r of records) pager.update(r.resourceId, () => r);
        },
        (message) => setActionError(message),
      ),
    [],
  );
  const rest = useRef<[number, number] | null>(null);
  const askPreviews = () => {
    if (!rest.current || !landed("ensure_local_resource_previews")) return;
    const [first, last] = rest.current;
    const records: LocalResourceFile[] = [];
    for (let i = first; i < last; i++) {
      const r = pager.item(i);
      if (r) records.push(r);
    }
    previews.want(records);
  };
  useEffect(askPreviews);

  const [previewChip, setPreviewChip] = useState<LocalPreviewProgress | null>(null);
  useEvent<LocalPreviewProgress>("local-preview-progress", (p) => {
    for (const item of p.items ?? []) {
      if (item.status !== "completed" || pager.indexOf(item.resourceId) < 0) continue;
      pager.update(item.resourceId, (r) => ({ ...r, thumbnailPath: item.thumbnailPath, previewPath: item.previewPath }));
    }
    setPreviewChip(p.running || p.total > 0 ? p : null);
  });

  // A render that completes changes the record's previews: its page is read again.
  useEvent<RenderQueueSnapshot>("resource-render-progress", (snapshot) => {
    if (snapshot.workspace !== workspace) return;
    if ((snapshot.items ?? []).some((i) => i.status === "completed" && pager.indexOf(i.resourceId) >= 0)) pager.reload();
  });

  // 3ds Max material slots dropped on the window, while the max library is the page shown.
  const slotTarget = visible && workspace === "max" && landed("set_max_material_slot_drop_target");
  const [slotHover, setSlotHover] = useState<{ x: number; y: number } | null>(null);
  const exporting = useRef(false);
  useEffect(() => {
    if (!slotTarget) return;
    const off = () => {
      call("set_max_material_slot_drop_target", { active: false }).catch(() => {
        // The page is going away or the target is being switched; nothing is left to show it to.
      });
    };
    call("set_max_material_slot_drop_target", { active: true }).catch((e) => setActionError(messageOf(e)));
    window.addEventListener("pagehide", off);
    return () => {
      window.removeEventListener("pagehide", off);
      setSlotHover(null);
      off();
    };
  }, [slotTarget]);
  useEvent<MaxMaterialSlotDragEvent>(
    "max-material-slot-drag",
    (event) => {
      if (event.phase === "hover") {
        const ratio = window.devicePixelRatio || 1;
        setSlotHover({ x: event.position.x / ratio, y: event.position.y / ratio });
        return;
      }
      setSlotHover(null);
      if (event.phase !== "drop") return;
      if (exporting.current) {
        setNotice(T.materialExportWaiting);
        return;
      }
      exporting.current = true;
      setNotice(T.materialExportWaiting);
      call<MaxMaterialSlotImportResult>("request_max_current_material_export").then(
        (result) => {
          exporting.current = false;
          setNotice(T.materialImported(result.name));
          pager.reload();
        },
        (e) => {
          exporting.current = false;
          setNotice(null);
          setActionError(messageOf(e));
        },
      );
    },
    slotTarget,
  );

  // Dragging tiles out: a press moved past the threshold starts one drag command, which answers
  // when the drop is over. No second drag starts while one is pending.
  const press = useRef<{ index: number; x: number; y: number; element: Element } | null>(null);
  const dragging = useRef(false);
  useEffect(() => {
    const move = (e: PointerEvent) => {
      const p = press.current;
      if (!p || dragging.current) return;
      if (Math.max(Math.abs(e.clientX - p.x), Math.abs(e.clientY - p.y)) <= DRAG_THRESHOLD) return;
      press.current = null;
      const record = pager.item(p.index);
      if (!record) return;
      const drag = dragCall(workspace, record, selectedRecords(), boundsOf(p.element), newRunId("drag"), loadTextureDragMode());
      if (!drag || !landed(drag.cmd)) return;
      dragging.current = true;
      call<string | null>(drag.cmd, drag.args).then(
        (answer) => {
          dragging.current = false;
          if (typeof answer === "string" && answer) setActionError(answer);
        },
        (error) => {
          dragging.current = false;
          setActionError(messageOf(error));
        },
      );
    };
    const up = () => (press.current = null);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  });
  const pressTile = (index: number, event: PointerEvent) => {
    if (event.button !== 0 || renaming) return;
    press.current = { index, x: event.clientX, y: event.clientY, element: event.currentTarget as Element };
  };
  const openMenu = (index: number, event: MouseEvent) => {
    event.preventDefault();
    const record = pager.item(index);
    if (!record) return;
    if (!selected.has(record.resourceId)) {
      setSelected(new Set([record.resourceId]));
      anchor.current = index;
    }
    setFocus(index);
    setMenu({ index, x: event.clientX, y: event.clientY });
  };

  const [customSections, setCustomSections] = useState<Record<string, LocalResourceSection[]> | null>(null);
  const loadSnapshot = () => {
    setSnapshotError(null);
    call<LocalResourceSnapshot>("get_local_resource_snapshot").then(
      (s) => setSnapshot(s),
      (e) => setSnapshotError(messageOf(e)),
    );
    if (landed("list_local_resource_sections"))
      call<Record<string, LocalResourceSection[]>>("list_local_resource_sections").then(setCustomSections, (e) =>
        setActionError(messageOf(e)),
      );
  };

  // The first query does not wait for the snapshot.
  useEffect(() => {
    pager.setFilter(filter);
    props.onFilterChange?.(filter);
  }, [filter]);
  useEffect(loadSnapshot, []);
  useEffect(() => {
    if (props.changeKey === 0) return;
    pager.reload();
    loadSnapshot();
  }, [props.changeKey]);
  useEffect(() => {
    if (props.selectIds.length) setSelected(new Set(props.selectIds));
  }, [props.selectIds]);
  // What is selected is what is shown: another category, section, tag, search, favourites or
  // workspace starts with nothing selected.
  useEffect(
    () => setSelected((s) => (s.size ? new Set() : s)),
    [filter.category, filter.section, filter.subcategory, filter.favoriteOnly, filter.untaggedOnly, filter.query, workspace],
  );

  // A converted material changes one record: read its page again.
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    bridge()
      .listen<{ resourceId?: string }>("local-material-dcc-converted", (event) => {
        const id = event.payload?.resourceId;
        if (id && pager.indexOf(id) >= 0) pager.reload();
      })
      .then((u) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // Section counts: a one-row query per section gives its unfiltered total.
  const sections = sectionsOf(filter.category, customSections ?? snapshot?.sections ?? null, props.storage);
  useEffect(() => {
    let stale = false;
    setSectionCounts({});
    if (!filter.category || sections.length === 0) return;
    (async () => {
      for (const s of sections) {
        if (stale) return;
        try {
          const page = await call<LocalResourceQueryPage>("query_local_resources", {
            request: { category: filter.category, section: s.id, limit: 1 },
          });
          if (!stale) setSectionCounts((c) => ({ ...c, [s.id]: page.unfilteredTotal }));
        } catch {
          // The count stays blank; the page query shows any failure.
        }
      }
    })();
    return () => {
      stale = true;
    };
  }, [filter.category, sections.map((s) => s.id).join("\n"), props.changeKey]);

  const total = pager.state.total ?? 0;
  const counts = pager.state.counts;
  const categories = snapshot?.categories ?? Object.keys(counts?.categoryCounts ?? {});
  useEffect(() => props.onCategories?.(categories), [categories.join("\n")]);
  const focused = pager.item(focus) ?? null;
  const detailRecord = focused && selected.has(focused.resourceId) ? focused : null;
  const disabled = props.busy !== null;

  // The details panel wants the full preview of a texture or HDR record, once per record.
  const detailAsked = useRef(new Set<string>());
  const detailId = detailRecord?.resourceId ?? null;
  useEffect(() => {
    const r = detailId ? pager.item(pager.indexOf(detailId)) : null;
    if (!r || detailAsked.current.has(r.resourceId) || !landed("ensure_local_resource_previews")) return;
    const kind = resourceKind(r);
    if ((kind !== "texture" && kind !== "hdr") || r.previewPath || r.renderPreviewPath) return;
    detailAsked.current.add(r.resourceId);
    call<LocalResourceFile[]>("ensure_local_resource_previews", { resourceIds: [r.resourceId], thumbnailOnly: false }).then(
      (records) => records.forEach((u) => pager.update(u.resourceId, () => u)),
      (e) => setActionError(messageOf(e)),
    );
  }, [detailId]);


  useEffect(() => {
    if (!firstPaint.current && pager.state.total !== null) {
      firstPaint.current = true;
      // Effects run once the grid is painted. No animation frame is awaited: a window that is
      // still hidden gets none, and this is what shows it.
      performance.mark("vantorel-first-grid");
      props.onFirstPaint?.();
    }
  });

  // Blender asset tools: the selection goes up to the pages that work on it.
  useEffect(() => {
    if (!props.onSelection) return;
    const ids = [...selected];
    const at = ids.length === 1 ? pager.indexOf(ids[0]) : -1;
    props.onSelection(ids, at >= 0 ? (pager.item(at) ?? null) : null);
  }, [selected]);

  const selectedRecords = (): LocalResourceFile[] => {
    const out: LocalResourceFile[] = [];
    for (const id of selected) {
      const at = pager.indexOf(id);
      const r = at >= 0 ? pager.item(at) : null;
      if (r) out.push(r);
    }
    return out;
  };

  const clickTile = (index: number, event: MouseEvent) => {
    const record = pager.item(index);
    if (!record) return;
    setFocus(index);
    if (event.shiftKey) {
      const [a, b] = [Math.min(anchor.current, index), Math.max(anchor.current, index)];
      const next = new Set(event.ctrlKey ? selected : []);
      for (let i = a; i <= b; i++) {
        const r = pager.item(i);
        if (r) next.add(r.resourceId);
      }
      setSelected(next);
      return;
    }
    anchor.current = index;
    if (event.ctrlKey || event.metaKey) {
      const next = new Set(selected);
      if (next.has(record.resourceId)) next.delete(record.resourceId);
      else next.add(record.resourceId);
      setSelected(next);
    } else setSelected(new Set([record.resourceId]));
  };

  const selectAll = () => {
    call<string[]>("query_local_resource_ids", { request: buildRequest(filter) }).then(
      (ids) => setSelected(new Set(ids)),
      (e) => setActionError(messageOf(e)),
    );
  };

  const act = async (work: () => Promise<unknown>, reload = true) => {
    setActionError(null);
    try {
      await work();
      if (reload) pager.reload();
      return true;
    } catch (e) {
      setActionError(messageOf(e));
      return false;
    }
  };

  const rename = (record: LocalResourceFile, title: string) => {
    act(async () => {
      const updated = await call<LocalResourceFile>("rename_local_resource", { resourceId: record.resourceId, title });
      pager.update(record.resourceId, () => updated);
      setRenaming(null);
    }, false);
  };

  const toggleFavorite = (record: LocalResourceFile) =>
    act(async () => {
      const updated = await call<LocalResourceFile>("set_local_resource_common", {
        resourceId: record.resourceId,
        favorite: !record.favorite,
      });
      pager.update(record.resourceId, () => updated);
    }, filter.favoriteOnly);

  const [deleting, setDeleting] = useState<{ done: number; all: number } | null>(null);
  const deleteSelected = async () => {
    const ids = [...selected];
    setDialog(null);
    setActionError(null);
    setDeleting({ done: 0, all: ids.length });
    const { failures } = await deleteResources(ids, (done) => setDeleting({ done, all: ids.length }));
    setDeleting(null);
    setSelected(new Set());
    if (failures.length) setActionError(failures.join("\n"));
    pager.reload();
    loadSnapshot();
  };

  const onGridKey = (event: KeyboardEvent) => {
    if (renaming) return;
    const { columns, rowsPerPage } = layout.current;
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a") {
      event.preventDefault();
      selectAll();
      return;
    }
    const next = moveFocus(event.key, focus, columns, total, rowsPerPage);
    if (next !== null) {
      event.preventDefault();
      setFocus(next);
      const record = pager.item(next);
      if (record) {
        if (event.shiftKey) {
          const n = new Set(selected);
          n.add(record.resourceId);
          setSelected(n);
        } else {
          anchor.current = next;
          setSelected(new Set([record.resourceId]));
        }
      } else {
        // Focus on a tile whose page is not loaded asks for that page.
        pager.want(next, next + 1);
      }
      const grid = gridRef.current;
      if (grid) grid.scrollTop = scrollToItem(next, columns, tile + 34, grid.scrollTop, grid.clientHeight);
      return;
    }
    const record = pager.item(focus);
    if (event.key === "Enter" && record && landed("open_file_path")) {
      call("open_file_path", { path: record.filePath }).catch((e) => setActionError(messageOf(e)));
    } else if (event.key === "F2" && record && !disabled) {
      event.preventDefault();
      if (selected.size > 1) setDialog({ kind: "batchRename" });
      else setRenaming(record.resourceId);
    } else if (event.key === "Delete" && selected.size > 0 && !disabled) {
      setDialog({ kind: "delete" });
    } else if (event.key === "Escape") {
      setSelected(new Set());
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "f") {
        event.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const onWheel = (event: WheelEvent) => {
    if (!event.ctrlKey) return;
    event.preventDefault();
    setTile((t) => Math.min(260, Math.max(90, t + (event.deltaY < 0 ? 12 : -12))));
  };

  const tagsOf = (section: string) => snapshot?.subcategories?.[tagKey(filter.category, section)] ?? [];
  const tagCount = (tag: string) => counts?.subcategoryCounts?.[filter.category]?.[tag];

  const renderTile = (index: number, resting: boolean, inView: boolean) => {
    const record = pager.item(index);
    if (record === undefined || record === null)
      return <div class={`tile placeholder${index === focus ? " focused" : ""}`} data-index={index} />;
    return (
      <Tile
        record={record}
        index={index}
        selected={selected.has(record.resourceId)}
        focused={index === focus}
        showImage={resting && inView}
        renaming={renaming === record.resourceId}
        onClick={clickTile}
        onPointerDown={pressTile}
        onContextMenu={openMenu}
        onRename={(title) => rename(record, title)}
        onCancelRename={() => setRenaming(null)}
        onOpen={() => landed("open_file_path") && call("open_file_path", { path: record.filePath }).catch((e) => setActionError(messageOf(e)))}
      />
    );
  };

  const workspaces = props.storage?.enabledWorkspaces ?? [];
  const refresh = async () => {
    props.setBusy(T.refreshing);
    try {
      const s = await call<LocalResourceSnapshot>("refresh_local_resource_snapshot");
      setSnapshot(s);
      pager.reload();
    } catch (e) {
      setActionError(messageOf(e));
    } finally {
      props.setBusy(null);
    }
  };

  const importButton = () =>
    props.onImport ? (
      <ImportButton disabled={disabled} onPaths={props.onImport} onError={props.onError ?? setActionError} />
    ) : null;

  const gridState = () => {
    if (pager.state.error !== null && pager.state.total === null)
      return (
        <div class="grid-state">
          <div>{T.queryFailed}</div>
          <ErrorMessage message={pager.state.error}>
            <button onClick={() => pager.retry()}>{T.retry}</button>
          </ErrorMessage>
        </div>
      );
    if (pager.state.total === null) return <div class="grid-state busy">{T.loading}</div>;
    if (total === 0 && (counts?.unfilteredTotal ?? 0) === 0 && !filter.query && !filter.category)
      return (
        <div class="grid-state empty">
          <div>{T.emptyLibrary}</div>
          <div>{T.emptyLibraryOr}</div>
          {importButton()}
          {props.storage ? (
            <div class="library-location">
              {T.libraryLocation(props.storage.rootDirectory)}
              {props.onOpenSettings ? (
                <button class="link" onClick={props.onOpenSettings}>
                  {T.changeLibraryLocation}
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
      );
    if (total === 0 && filter.category && !filter.query && !filter.favoriteOnly && !filter.untaggedOnly && !filter.section && !filter.subcategory)
      return (
        <div class="grid-state empty category-empty">
          <div class="empty-title">{T.emptyCategory(filter.category)}</div>
          <div>{T.categoryHints[filter.category] ?? T.categoryHintOther}</div>
          <div>{T.howToAdd}</div>
          {importButton()}
        </div>
      );
    if (total === 0)
      return (
        <div class="grid-state">
          <div>{T.noResult}</div>
          {filter.query ? (
            <button
              onClick={() => {
                setSearchText("");
                search.flush("");
              }}
            >
              {T.clearSearch}
            </button>
          ) : null}
        </div>
      );
    return null;
  };

  return (
    <div class="library" style={{ "--tile-size": `${tile}px` }}>
      <div class="toolbar">
        {landed("set_manager_workspace") && workspaces.length > 1 ? (
          <select
            class="workspace"
            aria-label={T.workspace}
            value={props.storage?.workspace}
            disabled={disabled}
            onChange={(e) => props.onWorkspace((e.currentTarget as HTMLSelectElement).value)}
          >
            {workspaces.map((w) => (
              <option value={w}>{T.workspaceNames[w] ?? w}</option>
            ))}
          </select>
        ) : null}
        <input
          ref={searchRef}
          class="search"
          type="search"
          placeholder={T.searchPlaceholder}
          value={searchText}
          onInput={(e) => {
            const v = (e.currentTarget as HTMLInputElement).value;
            setSearchText(v);
            search.input(v);
          }}
          onCompositionStart={() => search.compositionStart()}
          onCompositionEnd={(e) => search.compositionEnd((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing) search.flush((e.currentTarget as HTMLInputElement).value);
            if (e.key === "Escape") {
              setSearchText("");
              search.flush("");
            }
          }}
        />
        <select
          class="sort"
          aria-label={T.sortLabel}
          value={filter.sort}
          onChange={(e) => setFilter((f) => ({ ...f, sort: (e.currentTarget as HTMLSelectElement).value as SortKey }))}
        >
          {(["downloaded", "name", "size", "created"] as SortKey[]).map((k) => (
            <option value={k}>{T.sorts[k]}</option>
          ))}
        </select>
        <button class="direction" onClick={() => setFilter((f) => ({ ...f, ascending: !f.ascending }))}>
          {filter.ascending ? T.ascending : T.descending}
        </button>
        <span class="count">{pager.state.total === null ? "" : T.resourceCount(total)}</span>
        {selected.size > 1 ? <span class="count">{T.selectedCount(selected.size)}</span> : null}
        <span class="spacer" />
        {importButton()}
        {landed("refresh_local_resource_snapshot") ? (
          <button class="refresh" disabled={disabled} onClick={refresh}>
            {T.refreshLibrary}
          </button>
        ) : null}
      </div>
      <nav class="tabs" role="tablist">
        <button
          role="tab"
          class={filter.category === "" ? "active" : ""}
          onClick={() => setFilter((f) => selectCategory(f, ""))}
        >
          {T.allCategories}
        </button>
        {categories.map((c) => (
          <button
            role="tab"
            class={filter.category === c ? "active" : ""}
            onClick={() => setFilter((f) => selectCategory(f, c))}
          >
            {c}
            {counts?.categoryCounts?.[c] !== undefined ? <span class="n">{counts.categoryCounts[c]}</span> : null}
          </button>
        ))}
        {landed("create_local_resource_category") ? (
          <button class="tab-add" title={T.newCategory} disabled={disabled} onClick={() => setDialog({ kind: "newCategory" })}>
            ＋
          </button>
        ) : null}
      </nav>
      {snapshotError ? (
        <ErrorMessage message={snapshotError}>
          {snapshotError === SNAPSHOT_BUSY ? <button onClick={loadSnapshot}>{T.snapshotBusyRetry}</button> : null}
        </ErrorMessage>
      ) : null}
      <div class="body">
        <aside class="side">
          <button class={filter.favoriteOnly ? "node active" : "node"} onClick={() => setFilter(selectFavorites)}>
            ★ {T.favorites}
          </button>
          {filter.category ? (
            <>
              <button class={filter.untaggedOnly ? "node active" : "node"} onClick={() => setFilter(selectUntagged)}>
                {T.uncategorized}
                {tagCount("未分类") !== undefined ? <span class="n">{tagCount("未分类")}</span> : null}
              </button>
              {sections.length ? (
                sections.map((s) => (
                  <div class="section">
                    <button
                      class={filter.section === s.id && !filter.subcategory ? "node active" : "node"}
                      onClick={() => setFilter((f) => selectSection(f, s.id))}
                    >
                      {s.name}
                      {sectionCounts[s.id] !== undefined ? <span class="n">{sectionCounts[s.id]}</span> : null}
                    </button>
                    {tagsOf(s.id).map((t) => (
                      <button
                        class={filter.section === s.id && filter.subcategory === t ? "node tag active" : "node tag"}
                        onClick={() => setFilter((f) => selectTag(f, s.id, t))}
                      >
                        {t}
                      </button>
                    ))}
                  </div>
                ))
              ) : (
                tagsOf("").map((t) => (
                  <button
                    class={filter.subcategory === t ? "node tag active" : "node tag"}
                    onClick={() => setFilter((f) => selectTag(f, "", t))}
                  >
                    {t}
                    {tagCount(t) !== undefined ? <span class="n">{tagCount(t)}</span> : null}
                  </button>
                ))
              )}
              <TreeEditor
                category={filter.category}
                section={filter.section}
                subcategory={filter.subcategory}
                disabled={disabled}
                onChanged={loadSnapshot}
                onError={setActionError}
                onClearTag={() => setFilter((f) => selectSection(f, f.section))}
              />
              <div class="tree-actions">
                {landed("rename_local_resource_category") ? (
                  <button disabled={disabled} onClick={() => setDialog({ kind: "renameCategory" })}>
                    {T.renameCategory}
                  </button>
                ) : null}
                {landed("delete_local_resource_category") ? (
                  <button class="danger" disabled={disabled} onClick={() => setDialog({ kind: "deleteCategory" })}>
                    {T.deleteCategory}
                  </button>
                ) : null}
              </div>
            </>
          ) : null}
        </aside>
        <section class="grid-wrap" style={{ "--tile": `${tile}px` }}>
          {gridState()}
          <VirtualGrid
            scrollRef={gridRef}
            className="grid"
            count={total}
            itemWidth={tile + 12}
            rowHeight={tile + 34}
            resetKey={JSON.stringify(buildRequest(filter))}
            renderItem={renderTile}
            onRest={(first, last) => {
              rest.current = [first, last];
              pager.want(first, last);
              askPreviews();
            }}
            onMove={() => {
              rest.current = null;
              previews.want([]);
            }}
            onLayout={(columns, rowsPerPage) => (layout.current = { columns, rowsPerPage })}
            onKeyDown={onGridKey}
            onWheel={onWheel}
          />
          {deleting ? <div class="status-line">{T.deleting(deleting.done, deleting.all)}</div> : null}
          {previewChip ? (
            <div class="chip preview-chip" role="status">
              {T.previewProgress(previewChip.completed, previewChip.total)}
              {landed("set_local_preview_paused") ? (
                <button
                  onClick={() =>
                    call("set_local_preview_paused", { paused: !previewChip.paused }).catch((e) => setActionError(messageOf(e)))
                  }
                >
                  {previewChip.paused ? T.resume : T.pause}
                </button>
              ) : null}
            </div>
          ) : null}
          {notice ? (
            <div class="status-line notice" role="status">
              <span class="notice-text">{notice}</span>
              <button onClick={() => setNotice(null)}>{T.ok}</button>
            </div>
          ) : null}
          <ErrorMessage message={actionError}>
            <button onClick={() => setActionError(null)}>{T.ok}</button>
          </ErrorMessage>
        </section>
        <Details
          record={detailRecord}
          count={selected.size}
          disabled={disabled}
          onRename={() => detailRecord && setRenaming(detailRecord.resourceId)}
          onBatchRename={() => setDialog({ kind: "batchRename" })}
          onFavorite={() => detailRecord && toggleFavorite(detailRecord)}
          onDelete={() => setDialog({ kind: "delete" })}
          onMove={() => setDialog({ kind: "moveTag" })}
          onUnlink={() => act(() => call("unlink_local_resources", { resourceIds: [...selected] }))}
          onDeleteLinked={() => setDialog({ kind: "deleteLinked" })}
          onAdopt={() =>
            act(async () => {
              const answer = await call<{ undoItems?: unknown[] }>("adopt_local_resources_to_workspace", {
                resourceIds: [...selected],
                subcategory: filter.subcategory,
                section: filter.section || null,
                mode: "copy",
              });
              setLastAdoption(answer?.undoItems ?? null);
            })
          }
          canUndoAdopt={lastAdoption !== null}
          onUndoAdopt={() =>
            act(async () => {
              await call("revert_local_resource_adoption", { undoItems: lastAdoption });
              setLastAdoption(null);
            })
          }
          onError={setActionError}
          onNotice={setNotice}
        />
      </div>
      {slotHover ? (
        <div class="slot-drop-overlay">
          <div class="slot-drop-hint" style={{ left: `${slotHover.x}px`, top: `${slotHover.y}px` }}>
            {T.materialSlotDrop}
          </div>
        </div>
      ) : null}
      {menu && pager.item(menu.index) ? (
        <ResourceMenu
          workspace={workspace}
          record={pager.item(menu.index)!}
          selection={selectedRecords()}
          at={{ x: menu.x, y: menu.y }}
          onClose={() => setMenu(null)}
          onNotice={setNotice}
          onError={setActionError}
          setBusy={props.setBusy}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <Confirm text={T.deleteConfirm(selected.size)} onYes={deleteSelected} onNo={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "deleteLinked" && detailRecord ? (
        <Confirm
          text={T.deleteLinkedConfirm}
          onYes={() => {
            setDialog(null);
            act(() => call("delete_linked_resource_file", { resourceId: detailRecord.resourceId }));
          }}
          onNo={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "newCategory" ? (
        <Prompt
          label={T.newCategoryName}
          initial=""
          onOk={(name) => {
            setDialog(null);
            act(() => call("create_local_resource_category", { name }), false).then((ok) => ok && loadSnapshot());
          }}
          onCancel={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "renameCategory" ? (
        <Prompt
          label={T.renameCategory}
          initial={filter.category}
          onOk={(newName) => {
            setDialog(null);
            act(() => call("rename_local_resource_category", { oldName: filter.category, newName }), false).then((ok) => {
              if (!ok) return;
              loadSnapshot();
              setFilter((f) => selectCategory(f, newName.trim()));
            });
          }}
          onCancel={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "deleteCategory" ? (
        <Confirm
          text={T.deleteCategoryConfirm(filter.category)}
          onYes={() => {
            setDialog(null);
            act(() => call("delete_local_resource_category", { name: filter.category }), false).then((ok) => {
              if (!ok) return;
              loadSnapshot();
              setFilter((f) => selectCategory(f, ""));
            });
          }}
          onNo={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "batchRename" ? (
        <Prompt
          label={T.batchRenamePrefix}
          initial=""
          onOk={(prefix) => {
            setDialog(null);
            act(() => call("rename_local_resources_batch", { resourceIds: [...selected], prefix }));
          }}
          onCancel={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "moveTag" ? (
        <Prompt
          label={T.moveToTag}
          initial={filter.subcategory}
          options={tagsOf(filter.section)}
          onOk={(subcategory) => {
            setDialog(null);
            act(() =>
              call("move_local_resources_to_subcategory", {
                resourceIds: [...selected],
                subcategory,
                section: filter.section || null,
              }),
            );
          }}
          onCancel={() => setDialog(null)}
        />
      ) : null}
    </div>
  );
}

function Tile(props: {
  record: LocalResourceFile;
  index: number;
  selected: boolean;
  focused: boolean;
  showImage: boolean;
  renaming: boolean;
  onClick: (index: number, event: MouseEvent) => void;
  onPointerDown: (index: number, event: PointerEvent) => void;
  onContextMenu: (index: number, event: MouseEvent) => void;
  onRename: (title: string) => void;
  onCancelRename: () => void;
  onOpen: () => void;
}) {
  const { record } = props;
  const path = chooseThumbnail(record);
  const [failed, setFailed] = useState<string | null>(null);
  const [shown, setShown] = useState(props.showImage);
  useEffect(() => {
    if (props.showImage) setShown(true);
  }, [props.showImage]);
  const src = path && failed !== path && shown ? bridge().assetUrl(path) : null;
  return (
    <div
      class={`tile${props.selected ? " selected" : ""}${props.focused ? " focused" : ""}`}
      data-index={props.index}
      data-id={record.resourceId}
      onClick={(e) => props.onClick(props.index, e)}
      onPointerDown={(e) => props.onPointerDown(props.index, e)}
      onContextMenu={(e) => props.onContextMenu(props.index, e)}
      onDblClick={props.onOpen}
    >
      <div class="thumb">
        {src ? (
          <img src={src} alt="" loading="lazy" decoding="async" draggable={false} onError={() => setFailed(path)} />
        ) : (
          <span class="glyph">{categoryGlyph(record.category)}</span>
        )}
        <div class="badges">
          {badgesOf(record).map((b) => (
            <span class={`badge ${b}`}>{T.badges[b]}</span>
          ))}
        </div>
      </div>
      {props.renaming ? (
        <RenameInput title={record.title} onDone={props.onRename} onCancel={props.onCancelRename} />
      ) : (
        <div class="title" title={record.title}>
          {record.title}
        </div>
      )}
    </div>
  );
}

function RenameInput(props: { title: string; onDone: (title: string) => void; onCancel: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <input
      ref={ref}
      class="rename"
      value={props.title}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter" && !e.isComposing) props.onDone((e.currentTarget as HTMLInputElement).value);
        if (e.key === "Escape") props.onCancel();
      }}
    />
  );
}

function Details(props: {
  record: LocalResourceFile | null;
  count: number;
  disabled: boolean;
  onRename: () => void;
  onBatchRename: () => void;
  onFavorite: () => void;
  onDelete: () => void;
  onMove: () => void;
  onUnlink: () => void;
  onDeleteLinked: () => void;
  onAdopt: () => void;
  canUndoAdopt: boolean;
  onUndoAdopt: () => void;
  onError: (message: string) => void;
  onNotice: (message: string) => void;
}) {
  const r = props.record;
  const d = props.disabled;
  const path = r ? chooseThumbnail(r) : null;
  const fields: [string, string | undefined][] = r
    ? [
        [T.fields.title, r.title],
        [T.fields.category, r.category],
        [T.fields.section, r.section],
        [T.fields.subcategory, r.subcategory],
        [T.fields.assetType, vocabularyLabel("assetType", r.assetType)],
        [T.fields.fileType, r.fileType],
        [T.fields.fileSize, r.fileSize !== undefined ? formatBytes(r.fileSize) : undefined],
        [T.fields.importMode, vocabularyLabel("importMode", r.importMode)],
        [T.fields.importStatus, vocabularyLabel("importStatus", r.importStatus)],
        [T.fields.filePath, r.filePath],
      ]
    : [];
  const linked = r?.importMode === "link";
  return (
    <aside class="details">
      {props.count > 1 ? <div class="details-count">{T.selectedCount(props.count)}</div> : null}
      {!r && props.count <= 1 ? <div class="muted">{T.noSelection}</div> : null}
      {r ? (
        <>
          <div class="preview">
            {path ? <img src={bridge().assetUrl(path)} alt="" /> : <span class="glyph">{categoryGlyph(r.category)}</span>}
          </div>
          <dl>
            {fields
              .filter(([, v]) => v)
              .map(([k, v]) => (
                <>
                  <dt>{k}</dt>
                  <dd>{v}</dd>
                </>
              ))}
          </dl>
          {r.importIssue ? <pre class="issue">{r.importIssue}</pre> : null}
        </>
      ) : null}
      <div class="actions">
        {r && landed("open_file_path") ? (
          <button onClick={() => call("open_file_path", { path: r.filePath }).catch((e) => props.onError(messageOf(e)))}>
            {T.openFile}
          </button>
        ) : null}
        {r && landed("reveal_file_path") ? (
          <button
            onClick={() =>
              // No file manager may answer on this desktop: the page says what was asked for.
              call("reveal_file_path", { path: r.filePath }).then(() => props.onNotice(T.revealAsked), (e) => props.onError(messageOf(e)))
            }
          >
            {T.revealFile}
          </button>
        ) : null}
        {r && props.count === 1 && landed("rename_local_resource") ? (
          <button disabled={d} onClick={props.onRename}>
            {T.rename}
          </button>
        ) : null}
        {props.count > 1 && landed("rename_local_resources_batch") ? (
          <button disabled={d} onClick={props.onBatchRename}>
            {T.batchRename}
          </button>
        ) : null}
        {r && landed("set_local_resource_common") ? (
          <button disabled={d} onClick={props.onFavorite}>
            {r.favorite ? T.unfavorite : T.favorite}
          </button>
        ) : null}
        {props.count > 0 && landed("move_local_resources_to_subcategory") ? (
          <button disabled={d} onClick={props.onMove}>
            {T.moveToTag}
          </button>
        ) : null}
        {linked && landed("adopt_local_resources_to_workspace") ? (
          <button disabled={d} onClick={props.onAdopt}>
            {T.adopt}
          </button>
        ) : null}
        {props.canUndoAdopt && landed("revert_local_resource_adoption") ? (
          <button disabled={d} onClick={props.onUndoAdopt}>
            {T.adoptUndo}
          </button>
        ) : null}
        {linked && landed("unlink_local_resources") ? (
          <button disabled={d} onClick={props.onUnlink}>
            {T.unlink}
          </button>
        ) : null}
        {linked && landed("delete_linked_resource_file") ? (
          <button disabled={d} class="danger" onClick={props.onDeleteLinked}>
            {T.deleteLinkedSource}
          </button>
        ) : null}
        {props.count > 0 && landed("delete_local_resource_file") ? (
          <button disabled={d} class="danger" onClick={props.onDelete}>
            {T.delete}
          </button>
        ) : null}
      </div>
    </aside>
  );
}

function TreeEditor(props: {
  category: string;
  section: string;
  subcategory: string;
  disabled: boolean;
  onChanged: () => void;
  onError: (message: string) => void;
  onClearTag: () => void;
}) {
  const [prompt, setPrompt] = useState<null | "section" | "tag" | "renameTag">(null);
  const [deleteInfo, setDeleteInfo] = useState<{ hasContents: boolean } | null>(null);
  const section = props.section || null;
  const run = (work: () => Promise<unknown>) =>
    work().then(props.onChanged, (e) => props.onError(messageOf(e)));
  return (
    <div class="tree-actions">
      {landed("create_local_resource_section") ? (
        <button disabled={props.disabled} onClick={() => setPrompt("section")}>
          ＋ {T.newSection}
        </button>
      ) : null}
      {landed("create_local_resource_subcategory") ? (
        <button disabled={props.disabled} onClick={() => setPrompt("tag")}>
          ＋ {T.newTag}
        </button>
      ) : null}
      {props.subcategory && landed("rename_local_resource_subcategory") ? (
        <button disabled={props.disabled} onClick={() => setPrompt("renameTag")}>
          {T.renameTag}
        </button>
      ) : null}
      {props.subcategory && landed("get_local_resource_subcategory_delete_info") && landed("delete_local_resource_subcategory") ? (
        <button
          disabled={props.disabled}
          onClick={() =>
            call<{ hasContents?: boolean }>("get_local_resource_subcategory_delete_info", {
              category: props.category,
              name: props.subcategory,
              section,
            }).then(
              (info) => setDeleteInfo({ hasContents: info?.hasContents === true }),
              (e) => props.onError(messageOf(e)),
            )
          }
        >
          {T.deleteTag}
        </button>
      ) : null}
      {prompt ? (
        <Prompt
          label={prompt === "section" ? T.newSectionName : prompt === "tag" ? T.newTagName : T.renameTag}
          initial={prompt === "renameTag" ? props.subcategory : ""}
          onCancel={() => setPrompt(null)}
          onOk={(name) => {
            const kind = prompt;
            setPrompt(null);
            if (kind === "section")
              run(() => call("create_local_resource_section", { category: props.category, name, renderer: null }));
            else if (kind === "tag")
              run(() => call("create_local_resource_subcategory", { category: props.category, name, section }));
            else
              run(() =>
                call("rename_local_resource_subcategory", {
                  category: props.category,
                  oldName: props.subcategory,
                  newName: name,
                  section,
                }),
              ).then(props.onClearTag);
          }}
        />
      ) : null}
      {deleteInfo ? (
        <div class="modal">
          <div class="dialog">
            <p>{T.deleteTagConfirm(deleteInfo.hasContents)}</p>
            <div class="buttons">
              {[false, ...(deleteInfo.hasContents ? [true] : [])].map((deleteContents) => (
                <button
                  class={deleteContents ? "danger" : ""}
                  onClick={() => {
                    setDeleteInfo(null);
                    run(() =>
                      call("delete_local_resource_subcategory", {
                        category: props.category,
                        name: props.subcategory,
                        deleteContents,
                        section,
                      }),
                    ).then(props.onClearTag);
                  }}
                >
                  {deleteContents ? T.deleteTagWithContents : deleteInfo.hasContents ? T.deleteTagKeep : T.confirm}
                </button>
              ))}
              <button onClick={() => setDeleteInfo(null)}>{T.cancel}</button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

export function Confirm(props: { text: string; onYes: () => void; onNo: () => void }) {
  return (
    <div class="modal" onKeyDown={(e) => e.key === "Escape" && props.onNo()}>
      <div class="dialog" role="dialog">
        <p>{props.text}</p>
        <div class="buttons">
          <button class="danger" onClick={props.onYes}>
            {T.confirm}
          </button>
          <button autoFocus onClick={props.onNo}>
            {T.cancel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Prompt(props: {
  label: string;
  initial: string;
  options?: string[];
  onOk: (value: string) => void;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(props.initial);
  // The attribute alone focuses only on a page load: typing at once goes into the field.
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  return (
    <div class="modal">
      <div class="dialog" role="dialog">
        <label>
          {props.label}
          <input
            ref={field}
            autoFocus
            list={props.options ? "prompt-options" : undefined}
            value={value}
            onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.isComposing) props.onOk(value);
              if (e.key === "Escape") props.onCancel();
            }}
          />
        </label>
        {props.options ? (
          <datalist id="prompt-options">
            {props.options.map((o) => (
              <option value={o} />
            ))}
          </datalist>
        ) : null}
        <div class="buttons">
          <button onClick={() => props.onOk(value)}>{T.confirm}</button>
          <button onClick={props.onCancel}>{T.cancel}</button>
        </div>
      </div>
    </div>
  );
}
