#include "dcc/blender_library_job.hpp"

namespace vantorel::dcc {

// The job script that Blender runs for every asset-library job, written byte for byte into the
// job folder as "library.py".
const std::string_view blender_library_job_script = R"PYTHON(# Blender asset library job: reads the job file named after "--", writes progress.json while it
# works and result.json at the end. Any failure prints one VANTOREL_RENDER_ERROR line and exits 1.
import hashlib
import json
import os
import sys

import bpy

MARKER = "VANTOREL_RENDER_ERROR: "
NO_CATALOG = "00000000-0000-0000-0000-000000000000"
KINDS_BY_TYPE = {
    "material": ["materials"],
    "model": ["collections", "objects"],
    "geometry_node": ["node_groups"],
}
ALL_KINDS = [
    "actions", "brushes", "cameras", "collections", "curves", "fonts", "grease_pencils", "hair_curves",
    "images", "lattices", "lightprobes", "lights", "linestyles", "masks", "materials", "meshes", "metaballs",
    "movieclips", "node_groups", "objects", "paint_curves", "palettes", "particles", "pointclouds", "scenes",
    "sounds", "speakers", "texts", "textures", "volumes", "worlds",
]
CATALOG_FILE = "blender_assets.cats.txt"


def write_json(path, value):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    temp = "%s.%d.tmp" % (path, os.getpid())
    with open(temp, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False, separators=(",", ":"))
    os.replace(temp, path)


def report_progress(job, value):
    path = job.get("progressPath")
    if not path:
        return
    try:
        write_json(path, value)
    except OSError:
        pass


def job_file():
    if "--" in sys.argv:
        rest = sys.argv[sys.argv.index("--") + 1:]
        if rest:
            return rest[0]
    raise RuntimeError("job file argument missing")


def catalog_file_for(blend_path):
    folder = os.path.dirname(os.path.abspath(blend_path))
    while True:
        candidate = os.path.join(folder, CATALOG_FILE)
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def read_catalogs(path):
    """uuid -> (path, simple name) of a catalog definition file."""
    catalogs = {}
    if not path or not os.path.isfile(path):
        return catalogs
    with open(path, encoding="utf-8") as source:
        for raw in source:
            line = raw.strip()
            if not line or line.startswith("#") or line.startswith("VERSION"):
                continue
            parts = line.split(":", 2)
            if len(parts) < 2:
                continue
            catalogs[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return catalogs


def kinds_for(asset_type):
    kinds = KINDS_BY_TYPE.get(asset_type, ALL_KINDS)
    return [kind for kind in kinds if hasattr(bpy.data, kind)]


def image_dependencies(ident, uses):
    found = []
    seen = set()
    stack = [ident]
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        if isinstance(current, bpy.types.Image) and current.source in {"FILE", "SEQUENCE", "TILED"}:
            if current.packed_file is None and current.filepath:
                path = os.path.normpath(bpy.path.abspath(current.filepath, library=current.library))
                if path not in found:
                    found.append(path)
        stack.extend(uses.get(current, ()))
    return found


def write_preview(ident, kind, folder):
    preview = ident.preview
    if preview is None:
        return ""
    width, height = preview.image_size
    if width <= 0 or height <= 0:
        return ""
    pixels = list(preview.image_pixels_float)
    if len(pixels) != width * height * 4:
        return ""
    os.makedirs(folder, exist_ok=True)
    digest = hashlib.sha1((kind + "\0" + ident.name).encode("utf-8")).hexdigest()[:20]
    path = os.path.join(folder, "%s-%s.png" % (kind, digest))
    image = bpy.data.images.new("vantorel-preview", width, height, alpha=True)
    try:
        image.pixels[:] = pixels
        image.filepath_raw = path
        image.file_format = "PNG"
        image.save()
    finally:
        bpy.data.images.remove(image)
    return path


def scan(job):
    return scan_file(job, job["source"], job.get("assetType", ""), job.get("previewDirectory") or "")


def scan_many(job):
    # Several files in one Blender start: each file's assets, or the reason it could not be read.
    files = job.get("scans") or []
    answers = []
    for index, entry in enumerate(files):
        source = entry.get("source", "")
        report_progress(job, {"action": "scanMany", "done": index, "total": len(files),
                              "name": os.path.basename(source)})
        try:
            found = scan_file(None, source, entry.get("assetType", ""), entry.get("previewDirectory") or "")
            answers.append({"assets": found["assets"]})
        except Exception as error:
            answers.append({"error": " ".join(str(error).split()) or type(error).__name__})
    report_progress(job, {"action": "scanMany", "done": len(files), "total": len(files), "name": ""})
    return {"version": bpy.app.version_string, "scans": answers}


def scan_file(job, source, asset_type, preview_folder):
    if not os.path.isfile(source):
        raise RuntimeError("文件不存在：%s" % source)
    bpy.ops.wm.open_mainfile(filepath=source, load_ui=False)
    catalogs = read_catalogs(catalog_file_for(source))
    uses = {}
    for used, users in bpy.data.user_map().items():
        for user in users:
            uses.setdefault(user, set()).add(used)
    assets = []
    kinds = kinds_for(asset_type)
    for kind in kinds:
        for ident in getattr(bpy.data, kind):
            if ident.library is not None or ident.asset_data is None:
                continue
            catalog_id = ident.asset_data.catalog_id
            if catalog_id == NO_CATALOG:
                catalog_id = ""
            assets.append({
                "name": ident.name,
                "kind": kind,
                "catalog": catalogs.get(catalog_id, ("", ""))[0] if catalog_id else "",
                "catalogId": catalog_id,
                "tags": [tag.name for tag in ident.asset_data.tags],
                "preview": write_preview(ident, kind, preview_folder) if preview_folder else "",
                "dependencies": image_dependencies(ident, uses),
            })
        if job is not None:
            report_progress(job, {"action": "scan", "kind": kind, "found": len(assets)})
    return {"version": bpy.app.version_string, "assets": assets}


def read_source_assets(source, wanted):
    """(kind, name) -> (catalog id, tags, catalog definitions) of the wanted assets of one file."""
    bpy.ops.wm.open_mainfile(filepath=source, load_ui=False)
    catalogs = read_catalogs(catalog_file_for(source))
    found = {}
    for kind, name in wanted:
        collection = getattr(bpy.data, kind, None)
        ident = collection.get(name) if collection is not None else None
        if ident is None or ident.library is not None:
            raise RuntimeError("找不到资产“%s”（%s）" % (name, source))
        data = ident.asset_data
        catalog_id = data.catalog_id if data is not None and data.catalog_id != NO_CATALOG else ""
        tags = [tag.name for tag in data.tags] if data is not None else []
        found[(kind, name)] = (catalog_id, tags, catalogs.get(catalog_id))
    return found


def merge_catalog_file(folder, used):
    if not used:
        return
    path = os.path.join(folder, CATALOG_FILE)
    merged = read_catalogs(path)
    changed = False
    for catalog_id, definition in used.items():
        if catalog_id not in merged:
            merged[catalog_id] = definition
            changed = True
    if not changed:
        return
    lines = [
        "# This is an Asset Catalog Definition file for Blender.",
        "#",
        "# Empty lines and lines starting with `#` will be ignored.",
        "# The first non-ignored line should be the version indicator.",
        '# Other lines are of the format "UUID:catalog/path/for/assets:simple catalog name"',
        "",
        "VERSION 1",
        "",
    ]
    for catalog_id, (catalog_path, simple_name) in merged.items():
        lines.append("%s:%s:%s" % (catalog_id, catalog_path, simple_name))
    temp = "%s.%d.tmp" % (path, os.getpid())
    with open(temp, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(temp, path)


def reorganize(job):
    outputs = []
    groups = job.get("groups") or []
    for index, group in enumerate(groups):
        output = group["output"]
        items = group.get("assets") or []
        by_source = {}
        for item in items:
            by_source.setdefault(item["source"], []).append((item["kind"], item["name"]))
        details = {}
        for source, wanted in by_source.items():
            for key, value in read_source_assets(source, wanted).items():
                details[(source,) + key] = value
        bpy.ops.wm.read_factory_settings(use_empty=True)
        written = []
        used_catalogs = {}
        ids = []
        appended_ids = {}
        for source, wanted in by_source.items():
            names_by_kind = {}
            for kind, name in wanted:
                if name not in names_by_kind.setdefault(kind, []):
                    names_by_kind[kind].append(name)
            # One load per source, so that data-blocks its assets share are appended once.
            with bpy.data.libraries.load(source, link=False) as (data_from, data_to):
                for kind, names in names_by_kind.items():
                    setattr(data_to, kind, list(names))
            for kind, names in names_by_kind.items():
                for name, ident in zip(names, getattr(data_to, kind)):
                    appended_ids[(source, kind, name)] = ident
        for item in items:
            source, kind, name = item["source"], item["kind"], item["name"]
            appended = appended_ids.get((source, kind, name))
            if appended is None:
                raise RuntimeError("找不到资产“%s”（%s）" % (name, source))
            catalog_id, tags, definition = details[(source, kind, name)]
            if appended.asset_data is None:
                appended.asset_mark()
            appended.asset_data.catalog_id = catalog_id or NO_CATALOG
            existing = {tag.name for tag in appended.asset_data.tags}
            for tag in tags:
                if tag not in existing:
                    appended.asset_data.tags.new(tag)
            if catalog_id and definition is not None:
                used_catalogs[catalog_id] = definition
            if appended not in ids:
                ids.append(appended)
            entry = {"resourceId": item["resourceId"], "name": appended.name}
            if catalog_id:
                entry["catalogId"] = catalog_id
            written.append(entry)
        folder = os.path.dirname(os.path.abspath(output))
        os.makedirs(folder, exist_ok=True)
        bpy.data.libraries.write(output, set(ids), fake_user=True, path_remap="ABSOLUTE")
        merge_catalog_file(folder, used_catalogs)
        outputs.append({"path": output, "assets": written})
        report_progress(job, {"action": "reorganize", "done": index + 1, "total": len(groups)})
    return {"outputs": outputs}


def main():
    with open(job_file(), encoding="utf-8") as source:
        job = json.load(source)
    action = job.get("libraryAction")
    if action == "scan":
        result = scan(job)
    elif action == "scanMany":
        result = scan_many(job)
    elif action == "reorganize":
        result = reorganize(job)
    else:
        raise RuntimeError("未知的资产库操作：%s" % action)
    write_json(job["resultPath"], result)


try:
    main()
except BaseException as error:
    text = " ".join(str(error).split()) or type(error).__name__
    sys.stderr.write(MARKER + text + "\n")
    sys.stderr.flush()
    sys.exit(1)
)PYTHON";

}  // namespace vantorel::dcc
