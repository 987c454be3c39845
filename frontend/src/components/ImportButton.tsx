// The "导入…" button: a small menu choosing files or folders, then the system's chooser, opened by
// the shell (several at once). The chosen paths go where a drop's paths go.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridge, messageOf } from "../bridge";
import { T } from "../texts";

/** The system's chooser through the shell: the chosen paths, empty when cancelled. */
export function chooseImportPaths(folders: boolean): Promise<string[]> {
  return bridge().invoke<string[]>("plugin:dialog|open", {
    directory: folders,
    title: folders ? T.importChooseFolders : T.importChooseFiles,
  });
}

export function ImportButton(props: {
  disabled?: boolean;
  onPaths: (paths: string[]) => void;
  onError: (message: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("mousedown", away);
    return () => window.removeEventListener("mousedown", away);
  }, [open]);

  const choose = (folders: boolean) => {
    setOpen(false);
    setChoosing(true);
    chooseImportPaths(folders)
      .then((paths) => paths.length && props.onPaths(paths), (e) => props.onError(T.importChooserFailed(messageOf(e))))
      .finally(() => setChoosing(false));
  };

  return (
    <span class="import-button" ref={box}>
      <button class="import" disabled={props.disabled || choosing} aria-haspopup="menu" onClick={() => setOpen(!open)}>
        {T.importButton}
      </button>
      {open ? (
        <div class="import-menu" role="menu">
          <button role="menuitem" data-import="files" onClick={() => choose(false)}>
            {T.importFiles}
          </button>
          <button role="menuitem" data-import="folders" onClick={() => choose(true)}>
            {T.importFolders}
          </button>
        </div>
      ) : null}
    </span>
  );
}
