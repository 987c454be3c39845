# Vantorel preview render: run inside Blender as
#   blender --background --factory-startup --disable-autoexec --python <this file> -- <job.json>
# The job (JSON) names the asset, the engine, the resolution of the long side and the JPEG file to
# write. Every failure ends with one line "VANTOREL_RENDER_ERROR: <reason>" on standard error as
# the last output and exit code 1 (Blender itself exits with 0 after an uncaught exception).
import json
import math
import os
import sys
import traceback

import bpy
import mathutils

MARKER = "VANTOREL_RENDER_ERROR: "
MODEL_IMPORTERS = {
    ".fbx": lambda path: bpy.ops.import_scene.fbx(filepath=path),
    ".obj": lambda path: bpy.ops.wm.obj_import(filepath=path),
    ".gltf": lambda path: bpy.ops.import_scene.gltf(filepath=path),
    ".glb": lambda path: bpy.ops.import_scene.gltf(filepath=path),
    ".stl": lambda path: bpy.ops.import_mesh.stl(filepath=path),
    ".ply": lambda path: bpy.ops.import_mesh.ply(filepath=path),
    ".abc": lambda path: bpy.ops.wm.alembic_import(filepath=path),
    ".usd": lambda path: bpy.ops.wm.usd_import(filepath=path),
    ".usda": lambda path: bpy.ops.wm.usd_import(filepath=path),
    ".usdc": lambda path: bpy.ops.wm.usd_import(filepath=path),
    ".usdz": lambda path: bpy.ops.wm.usd_import(filepath=path),
}


class RenderFailure(Exception):
    pass


def fail(reason):
    text = " ".join(str(reason).split()) or "未知错误"
    try:
        sys.stdout.flush()
    except Exception:
        pass
    line = (MARKER + text + "\n").encode("utf-8")  # UTF-8 whatever the locale of the process
    try:
        sys.stderr.flush()
        sys.stderr.buffer.write(line)
        sys.stderr.buffer.flush()
    except (AttributeError, ValueError):
        sys.stderr.write(line.decode("utf-8"))
        sys.stderr.flush()
    sys.exit(1)


def read_job():
    argv = sys.argv
    if "--" not in argv:
        raise RenderFailure("渲染任务缺少任务文件路径（应在 -- 之后）。")
    rest = argv[argv.index("--") + 1:]
    if len(rest) != 1:
        raise RenderFailure("渲染任务应在 -- 之后只给一个任务文件路径。")
    try:
        with open(rest[0], "r", encoding="utf-8") as handle:
            job = json.load(handle)
    except (OSError, ValueError) as error:
        raise RenderFailure("无法读取渲染任务文件：%s" % error)
    if not isinstance(job, dict):
        raise RenderFailure("渲染任务文件不是 JSON 对象。")
    return job


def text_field(job, key):
    value = job.get(key)
    return value.strip() if isinstance(value, str) else ""


def engine_name(word):
    if word == "eevee":
        return "BLENDER_EEVEE"
    if word == "workbench":
        return "BLENDER_WORKBENCH"
    if word == "vray":
        raise RenderFailure("V-Ray 不是 Blender 的渲染引擎，请选择 eevee 或 workbench。")
    raise RenderFailure("未知的渲染引擎：%s" % word)


def source_path(job):
    path = text_field(job, "blendPath") or text_field(job, "filePath")
    if not path:
        raise RenderFailure("渲染任务没有指定资源文件。")
    if not os.path.isfile(path):
        raise RenderFailure("找不到资源文件：%s" % path)
    return path


def clear_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)


def world_bounds(objects):
    points = []
    depsgraph = bpy.context.evaluated_depsgraph_get()
    for obj in objects:
        evaluated = obj.evaluated_get(depsgraph)
        for corner in evaluated.bound_box:
            points.append(evaluated.matrix_world @ mathutils.Vector(corner))
    if not points:
        return mathutils.Vector((0, 0, 0)), 1.0
    low = mathutils.Vector((min(p.x for p in points), min(p.y for p in points), min(p.z for p in points)))
    high = mathutils.Vector((max(p.x for p in points), max(p.y for p in points), max(p.z for p in points)))
    return (low + high) / 2, max((high - low).length / 2, 0.01)


def add_camera_and_light(scene, objects):
    centre, radius = world_bounds(objects)
    camera_data = bpy.data.cameras.new("VantorelPreviewCamera")
    camera_data.lens = 50
    camera = bpy.data.objects.new("VantorelPreviewCamera", camera_data)
    scene.collection.objects.link(camera)
    direction = mathutils.Vector((1.0, -1.2, 0.8)).normalized()
    # The narrower side of the frame decides the distance, so the whole bounding sphere fits.
    render = scene.render
    width = max(1, render.resolution_x * render.pixel_aspect_x)
    height = max(1, render.resolution_y * render.pixel_aspect_y)
    fov = 2 * math.atan(math.tan(camera_data.angle / 2) * min(width, height) / max(width, height))
    distance = radius / math.sin(fov / 2) * 1.1
    camera.location = centre + direction * distance
    camera.rotation_euler = (-direction).to_track_quat("-Z", "Y").to_euler()
    camera_data.clip_end = max(100.0, distance * 4)
    scene.camera = camera
    light_data = bpy.data.lights.new("VantorelPreviewLight", type="SUN")
    light_data.energy = 3.0
    light = bpy.data.objects.new("VantorelPreviewLight", light_data)
    light.rotation_euler = (math.radians(45), 0, math.radians(30))
    scene.collection.objects.link(light)
    if scene.world is None:
        scene.world = bpy.data.worlds.new("VantorelPreviewWorld")
    return camera


def first_camera(scene):
    if scene.camera is not None and scene.camera.type == "CAMERA":
        return scene.camera
    for obj in scene.objects:
        if obj.type == "CAMERA":
            return obj
    return None


VISIBLE_TYPES = ("MESH", "CURVE", "SURFACE", "META", "FONT")


def linked_objects(scene):
    return set(scene.collection.all_objects)


def link_object(scene, obj, present):
    if obj not in present:
        scene.collection.objects.link(obj)
        present.add(obj)


def link_collection(scene, collection):
    if collection.name not in scene.collection.children and collection != scene.collection:
        try:
            scene.collection.children.link(collection)
        except RuntimeError:
            pass  # already a child further down


def bring_model_into_scene(scene, job):
    # The objects and collections that the file's marked assets (else its scenes) hold, linked into
    # the render scene when they are not there yet: a file that keeps its asset outside every
    # scene still renders it.
    name = text_field(job, "datablock")
    kind = text_field(job, "datablockKind")
    present = linked_objects(scene)
    objects = []
    collections = []
    if name and kind in ("objects", "collections", ""):
        if kind in ("objects", "") and bpy.data.objects.get(name) is not None:
            objects.append(bpy.data.objects[name])
        elif kind in ("collections", "") and bpy.data.collections.get(name) is not None:
            collections.append(bpy.data.collections[name])
    if not objects and not collections:
        objects = [obj for obj in bpy.data.objects if obj.asset_data is not None]
        collections = [coll for coll in bpy.data.collections if coll.asset_data is not None]
    if not objects and not collections:
        for other in bpy.data.scenes:
            if other != scene:
                objects.extend(other.collection.all_objects)
    for collection in collections:
        link_collection(scene, collection)
    present = linked_objects(scene)
    for obj in objects:
        link_object(scene, obj, present)
    bpy.context.view_layer.update()


def visible_objects(scene):
    found = []
    for obj in scene.objects:
        if obj.hide_render:
            continue
        if obj.type in VISIBLE_TYPES:
            found.append(obj)
        elif obj.type == "EMPTY" and obj.instance_type == "COLLECTION" and obj.instance_collection is not None:
            found.append(obj)
    return found


def neutral_world(scene):
    # A neutral studio world from Blender's own bundled studio lights, so that every engine gives a
    # readable picture of a model that brings no lighting of its own.
    world = bpy.data.worlds.new("VantorelPreviewWorld")
    world.use_nodes = True
    nodes = world.node_tree.nodes
    background = nodes.get("Background")
    folder = bpy.utils.system_resource("DATAFILES", path="studiolights/world") or ""
    names = []
    if folder and os.path.isdir(folder):
        names = sorted(entry for entry in os.listdir(folder) if entry.lower().endswith((".exr", ".hdr")))
    chosen = next((entry for entry in names if entry.lower().startswith("studio")), names[0] if names else None)
    if background is not None and chosen is not None:
        try:
            image = bpy.data.images.load(os.path.join(folder, chosen), check_existing=True)
            environment = nodes.new("ShaderNodeTexEnvironment")
            environment.image = image
            world.node_tree.links.new(environment.outputs["Color"], background.inputs["Color"])
            background.inputs["Strength"].default_value = 1.0
        except RuntimeError:
            background.inputs["Color"].default_value = (0.6, 0.6, 0.6, 1.0)
    elif background is not None:
        background.inputs["Color"].default_value = (0.6, 0.6, 0.6, 1.0)
    scene.world = world


def frame_model(scene, objects):
    camera = first_camera(scene)
    if camera is None:
        add_camera_and_light(scene, objects)
        neutral_world(scene)
    else:
        scene.camera = camera
        if scene.world is None:
            neutral_world(scene)


def numpy_compatibility():
    # Blender's glTF importer still names numpy.bool, which newer numpy releases removed.
    try:
        import numpy
    except ImportError:
        return
    if "bool" not in numpy.__dict__:
        numpy.bool = bool


def importer_cause(error):
    # The importer's last words: an operator's failure carries a whole traceback before them.
    text = str(error).split("Location:")[0]
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    cause = lines[-1] if lines else ""
    if cause.startswith("Error:"):
        cause = cause[len("Error:"):].strip()
    return cause


def prepare_model(job):
    path = source_path(job)
    extension = os.path.splitext(path)[1].lower()
    if extension == ".blend":
        try:
            bpy.ops.wm.open_mainfile(filepath=path, load_ui=False)
        except RuntimeError as error:
            raise RenderFailure("无法打开模型文件：%s" % (importer_cause(error) or os.path.basename(path)))
        scene = bpy.context.scene
        bring_model_into_scene(scene, job)
    else:
        importer = MODEL_IMPORTERS.get(extension)
        if importer is None:
            raise RenderFailure("不支持的模型文件类型：%s" % extension)
        clear_scene()
        scene = bpy.context.scene
        if extension in (".gltf", ".glb"):
            numpy_compatibility()
        try:
            result = importer(path)
        except (RuntimeError, ValueError, OSError) as error:
            raise RenderFailure("无法导入模型文件：%s" % (importer_cause(error) or os.path.basename(path)))
        if "FINISHED" not in result:
            raise RenderFailure("无法导入模型文件：%s" % os.path.basename(path))
    objects = visible_objects(scene)
    if not objects:
        raise RenderFailure("模型文件中没有可见的物体。")
    frame_model(scene, objects)
    return scene, extension != ".blend"


def append_datablock(path, collection, name):
    with bpy.data.libraries.load(path, link=False) as (source, target):
        names = list(getattr(source, collection))
        if not names:
            raise RenderFailure("文件中没有可用的数据块（%s）。" % collection)
        if name and name not in names:
            raise RenderFailure("文件中找不到数据块：%s" % name)
        setattr(target, collection, [name or names[0]])
    appended = getattr(target, collection)[0]
    if appended is None:
        raise RenderFailure("无法追加数据块：%s" % (name or names[0]))
    return appended


def read_scene_config(path):
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError) as error:
        raise RenderFailure("无法读取材质预览场景配置：%s" % error)
    return config if isinstance(config, dict) else {}


def preview_object(scene, config):
    name = config.get("previewObject") if isinstance(config.get("previewObject"), str) else ""
    if name:
        obj = scene.objects.get(name)
        if obj is None or obj.type != "MESH":
            raise RenderFailure("材质预览场景中没有网格物体：%s" % name)
        return obj
    for obj in scene.objects:
        if obj.type == "MESH":
            return obj
    raise RenderFailure("材质预览场景中没有网格物体。")


def own_scene(kind):
    clear_scene()
    scene = bpy.context.scene
    if kind == "geometry_node":
        mesh = bpy.data.meshes.new("VantorelPreviewMesh")
        bm_vertices = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
        faces = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
        mesh.from_pydata(bm_vertices, [], faces)
    else:
        mesh = sphere_mesh("VantorelPreviewMesh", 48, 24)
    obj = bpy.data.objects.new("VantorelPreviewObject", mesh)
    scene.collection.objects.link(obj)
    return scene, obj


def sphere_mesh(name, segments, rings):
    vertices = [(0, 0, 1)]
    for ring in range(1, rings):
        theta = math.pi * ring / rings
        for segment in range(segments):
            phi = 2 * math.pi * segment / segments
            vertices.append((math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)))
    vertices.append((0, 0, -1))
    faces = []
    for segment in range(segments):
        faces.append((0, 1 + segment, 1 + (segment + 1) % segments))
    for ring in range(rings - 2):
        start = 1 + ring * segments
        for segment in range(segments):
            a = start + segment
            b = start + (segment + 1) % segments
            faces.append((a, a + segments, b + segments, b))
    bottom = len(vertices) - 1
    start = 1 + (rings - 2) * segments
    for segment in range(segments):
        faces.append((start + (segment + 1) % segments, start + segment, bottom))
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(vertices, [], faces)
    for polygon in mesh.polygons:
        polygon.use_smooth = True
    return mesh


def prepare_asset(job, kind):
    path = source_path(job)
    name = text_field(job, "datablock")
    scene_path = text_field(job, "materialPreviewScenePath")
    config = {}
    if scene_path:
        config = read_scene_config(text_field(job, "materialPreviewSceneConfigPath"))
        bpy.ops.wm.open_mainfile(filepath=scene_path, load_ui=False)
        scene = bpy.context.scene
        target = preview_object(scene, config)
        own = False
    else:
        scene, target = own_scene(kind)
        own = True
    if kind == "material":
        material = append_datablock(path, "materials", name)
        target.data.materials.clear()
        target.data.materials.append(material)
        target.active_material = material
    else:
        group = append_datablock(path, "node_groups", name)
        if group.bl_idname != "GeometryNodeTree":
            raise RenderFailure("%s 不是几何节点组。" % group.name)
        modifier = target.modifiers.new("VantorelPreviewNodes", "NODES")
        modifier.node_group = group
    if own or first_camera(scene) is None:
        add_camera_and_light(scene, [target])
    else:
        scene.camera = first_camera(scene)
    return scene, own


def configure_render(scene, job, own_scene_made):
    engine = engine_name(text_field(job, "engine"))
    output = job.get("outputPath")
    if not isinstance(output, str) or not output.strip():
        raise RenderFailure("渲染任务没有指定输出路径。")
    resolution = job.get("resolution")
    if isinstance(resolution, bool) or not isinstance(resolution, (int, float)) or resolution < 1:
        raise RenderFailure("无效的分辨率：%r" % (resolution,))
    long_side = int(resolution)
    render = scene.render
    render.engine = engine
    if own_scene_made:
        width, height = 1, 1
    else:
        width = max(1, render.resolution_x * render.pixel_aspect_x)
        height = max(1, render.resolution_y * render.pixel_aspect_y)
    if width >= height:
        render.resolution_x, render.resolution_y = long_side, max(1, round(long_side * height / width))
    else:
        render.resolution_x, render.resolution_y = max(1, round(long_side * width / height)), long_side
    render.resolution_percentage = 100
    render.pixel_aspect_x = render.pixel_aspect_y = 1
    render.film_transparent = False
    render.use_border = False
    if engine == "BLENDER_WORKBENCH":
        scene.display.shading.light = "STUDIO"
        scene.display.shading.color_type = "MATERIAL"
    if hasattr(scene, "cycles"):
        scene.cycles.use_denoising = False
    settings = render.image_settings
    settings.file_format = "JPEG"
    settings.color_mode = "RGB"
    settings.quality = 90
    return output


def render(job):
    kind = text_field(job, "assetType")
    if kind == "model":
        scene, own = prepare_model(job)
    elif kind in ("material", "geometry_node"):
        scene, own = prepare_asset(job, kind)
    else:
        raise RenderFailure("不支持的资源类型：%s" % kind)
    output = configure_render(scene, job, own)
    folder = os.path.dirname(output)
    if folder:
        os.makedirs(folder, exist_ok=True)
    bpy.ops.render.render(write_still=False, scene=scene.name)
    result = bpy.data.images.get("Render Result")
    if result is None:
        raise RenderFailure("Blender 没有产生渲染结果。")
    result.save_render(filepath=output, scene=scene)
    if not os.path.isfile(output):
        raise RenderFailure("预览图没有写出：%s" % output)


def main():
    try:
        render(read_job())
    except SystemExit:
        raise
    except RenderFailure as failure:
        fail(failure)
    except BaseException as error:
        traceback.print_exc()
        fail("渲染脚本出错：%s: %s" % (type(error).__name__, error))
    sys.stdout.flush()


main()
