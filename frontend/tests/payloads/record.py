#!/usr/bin/env python3
"""Records the program's answers and events that the view tests replay.

    python3 frontend/tests/payloads/record.py build/bin/vantorel-invoke

Every call runs `vantorel-invoke` in a throw-away home (settings, library root and caches), on a
library of two small textures imported first. Answers are written as `<command>[.<case>].json`,
events as `<event>.json`. Answers of stand-ins (3ds Max, the 3ds Max bridge) are hand-written and
not touched here.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

invoke = os.path.abspath(sys.argv[1])
out_dir = os.path.dirname(os.path.abspath(__file__))
home = tempfile.mkdtemp(prefix="vantorel-payloads-")
env = dict(os.environ)
for key, sub in (("HOME", ""), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
    env[key] = os.path.join(home, sub)
    os.makedirs(env[key], exist_ok=True)
env["TMPDIR"] = os.path.join(home, "tmp")
os.makedirs(env["TMPDIR"], exist_ok=True)


def call(cmd, args=None):
    done = subprocess.run([invoke, cmd, json.dumps(args or {}, ensure_ascii=False)], env=env, capture_output=True, text=True, timeout=300)
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    events = [line[6:] for line in done.stderr.splitlines() if line.startswith("event ")]
    return answer, events


def save(name, value):
    with open(os.path.join(out_dir, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)
        f.write("\n")


def png(path, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * 8 for _ in range(8))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


storage, _ = call("get_manager_storage_info")
storage, _ = call("set_manager_workspace", {"workspace": "blender"})
sources = os.path.join(home, "sources")
os.makedirs(sources)
paths = []
for name, rgb in (("砖墙", (180, 60, 40)), ("木纹", (120, 90, 50))):
    p = os.path.join(sources, name + ".png")
    png(p, rgb)
    paths.append(p)
analysis, _ = call("analyze_local_import_paths", {"paths": paths, "category": "贴图", "section": ""})
items = [
    {k: a[k] for k in ("path", "title", "category", "section", "subcategory", "assetType", "fileSize")} | {"importMode": "copy", "datablock": ""}
    for a in analysis
]
result, _ = call("import_local_items", {"items": items, "runId": "record", "context": {"rootDirectory": storage["rootDirectory"], "workspace": "blender"}})
ids = [r["resourceId"] for r in result["resources"]]

save("list_resource_render_queue", call("list_resource_render_queue", {"workspace": "blender"})[0])
save("start_resource_render_queue.no_pending", call("start_resource_render_queue", {"workspace": "blender", "options": {}})[0])
save("enqueue_resource_renders.missing", call("enqueue_resource_renders", {"workspace": "blender", "resourceIds": ["local-texture-0000000000000000"]})[0])
save("enqueue_resource_renders.inactive", call("enqueue_resource_renders", {"workspace": "max", "resourceIds": ids})[0])
save("enqueue_resource_renders", call("enqueue_resource_renders", {"workspace": "blender", "resourceIds": ids})[0])
save("detect_blender_installs", call("detect_blender_installs", {"refresh": True})[0])
save("get_preview_cache_status", call("get_preview_cache_status")[0])
save("set_preview_cache_profile", call("set_preview_cache_profile", {"profile": "highPerformance"})[0])
save("list_bridge_status", call("list_bridge_status")[0])
save("bridge_health", call("bridge_health")[0])
save("read_blender_addon_presets", call("read_blender_addon_presets")[0])
created, _ = call("mutate_blender_addon_presets", {"action": "create", "payload": {"name": "建模", "blenderVersion": ""}})
save("mutate_blender_addon_presets.create", created)
save("mutate_blender_addon_presets.rename_empty", call("mutate_blender_addon_presets", {"action": "rename", "payload": {"presetId": created["presets"][0]["id"], "name": " "}})[0])
save("mutate_blender_addon_presets.unknown", call("mutate_blender_addon_presets", {"action": "delete", "payload": {"presetId": "p_0000000000000000"}})[0])
save("list_workspace_shortcuts", call("list_workspace_shortcuts", {"workspace": "blender"})[0])

# The preview worker's final event, after an ensure that had nothing left to make.
_, events = call("ensure_local_resource_previews", {"resourceIds": ids, "thumbnailOnly": True})
progress = [json.loads(e.split(" ", 1)[1]) for e in events if e.startswith("local-preview-progress ")]
if progress:
    save("local-preview-progress", progress[-1])
print("recorded in", out_dir, "from", home)
