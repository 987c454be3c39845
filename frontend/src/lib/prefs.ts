// Preferences the page keeps itself (the program does not store them): the window behaviour
// switches and the pin, sent to the program at every start.
export interface WindowPrefs {
  minimizeToTray: boolean;
  closeToTray: boolean;
  keepDesktopIconWithMain: boolean;
  minimizeOnResourceDragExit: boolean;
  alwaysOnTop: boolean;
}

export const defaultWindowPrefs: WindowPrefs = {
  minimizeToTray: true,
  closeToTray: true,
  keepDesktopIconWithMain: true,
  minimizeOnResourceDragExit: true,
  alwaysOnTop: false,
};

const KEY = "vantorel.windowPrefs";

export function loadWindowPrefs(): WindowPrefs {
  try {
    const stored = JSON.parse(localStorage.getItem(KEY) ?? "null");
    if (stored && typeof stored === "object") {
      const out = { ...defaultWindowPrefs };
      for (const k of Object.keys(out) as (keyof WindowPrefs)[]) if (typeof stored[k] === "boolean") out[k] = stored[k];
      return out;
    }
  } catch {
    // A broken entry counts as none.
  }
  return { ...defaultWindowPrefs };
}

export function saveWindowPrefs(prefs: WindowPrefs): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(prefs));
  } catch {
    // Storage refused (full or disabled): the switches still apply for this run.
  }
}

export function behaviorArgs(p: WindowPrefs) {
  return {
    minimizeToTray: p.minimizeToTray,
    closeToTray: p.closeToTray,
    keepDesktopIconWithMain: p.keepDesktopIconWithMain,
    minimizeOnResourceDragExit: p.minimizeOnResourceDragExit,
  };
}
