# Vantorel Bridge: the Blender side of the link between Vantorel and this Blender.
#
# The desktop program writes this package into Blender's per-user add-ons folder and keeps it
# current; the start-up script vantorel_bridge_autoload.py enables it in every session.
#
# While Blender runs with a user interface the add-on serves plain HTTP on 127.0.0.1 (port 17378,
# or VANTOREL_BRIDGE_PORT) on a daemon thread. Every request must carry the desktop program's
# session token in the x-vantorel-bridge-token header; the token is read from the file
# bridge/session-token.dpapi of the program's configuration folder, which only this user can
# read (checked on every read). Background runs (render jobs, probes) never listen. The add-on
# uses the Python standard library alone, so it works in every Blender build.
#
#   GET  /health    {"status": "ok", "blenderVersion", "rendering", "addonPresetsRevision"}
#   POST /command   {"cmd": "import_asset", "asset": {...}, "pathPolicy": {...}}
#                   {"cmd": "reload_addon_presets"}
#
# The HTTP thread never touches bpy: import work is queued to a timer on the main thread and
# awaited for a bounded time.
#
# Resources dragged out of the desktop program arrive as ".vantorel" drag files: a JSON envelope
# {"signature", "signedPayload", "source": "vantorel_workspace", "version": 2} whose signature is
# the HMAC-SHA-256 of the signedPayload text keyed with the session token. The payload holds the
# same asset and pathPolicy as an import_asset command and its createdAt / expiresAt times. The
# import operator (File > Import, and the drop handler where Blender has file handlers) verifies a
# drag file before importing it.

bl_info = {
    "name": "Vantorel Bridge",
    "author": "Vantorel",
    "version": (1, 0, 0),
    "blender": (3, 0, 0),
    "location": "Vantorel desktop program",
    "description": "Receives resources sent from the Vantorel library",
    "category": "Import-Export",
}

VANTOREL_BRIDGE_VERSION = "1.1.0"

import hashlib
import hmac
import http.server
import json
import os
import queue
import stat
import threading
import time

import bpy
from bpy.app.handlers import persistent

_DEFAULT_PORT = 17378
_TOKEN_HEADER = "x-vantorel-bridge-token"
_MAX_BODY = 1024 * 1024
_DRAINED_BODY = 16 * 1024 * 1024
_MAIN_THREAD_WAIT = 12.0  # below the desktop program's 15 s command time-out
_QUEUE_POLL = 0.1
_DRAG_SOURCE = "vantorel_workspace"
_DRAG_VERSION = 2
_DRAG_CLOCK_SKEW = 60  # seconds a drag file's createdAt may lie ahead of this clock


class _State:
    server = None
    thread = None
    token = None
    token_lock = threading.Lock()
    rendering = False
    presets_revision = None
    blender_version = ""
    jobs = queue.Queue()


# Where the desktop program keeps its configuration.

def _config_dir():
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg and os.path.isabs(xdg):
        base = xdg
    else:
        base = os.path.join(os.environ.get("HOME", os.path.expanduser("~")), ".config")
    return os.path.join(base, "Vantorel", "plugin-manager")


def _bridge_port():
    text = os.environ.get("VANTOREL_BRIDGE_PORT", "")
    if text.isdigit() and text.isascii():
        value = int(text)
        if 1 <= value <= 65535:
            return value
    return _DEFAULT_PORT


def _private_entry(info, kind):
    # A file or folder that only this user can reach: of that kind (never a link), owned by this
    # user, nothing open to the group or to others.
    return kind(info.st_mode) and info.st_uid == os.geteuid() and info.st_mode & 0o077 == 0


def _read_session_token():
    # The token file holds the 64 hexadecimal characters of the token alone; it is protected by
    # where it lies (a 0600 file of this user in the 0700 folder "bridge" of this user), so a file
    # or folder that is a link, of another user or open to others is refused. Standard library
    # only: official Blender builds bundle a Python without third-party packages.
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    folder = os.open(os.path.join(_config_dir(), "bridge"), flags | getattr(os, "O_DIRECTORY", 0))
    try:
        if not _private_entry(os.fstat(folder), stat.S_ISDIR):
            return None
        handle = os.open("session-token.dpapi", flags, dir_fd=folder)
    finally:
        os.close(folder)
    try:
        if not _private_entry(os.fstat(handle), stat.S_ISREG):
            return None
        data = os.read(handle, 4096)
    finally:
        os.close(handle)
    token = data.strip()
    if len(token) != 64 or any(c not in b"0123456789abcdef" for c in token):
        return None
    return token


def _token_matches(given):
    if not given:
        return False
    given = given.encode("utf-8", "surrogateescape")
    with _State.token_lock:
        if _State.token is not None and hmac.compare_digest(given, _State.token):
            return True
        # Every start of the desktop program writes a new token: read it again.
        try:
            _State.token = _read_session_token()
        except Exception:
            _State.token = None
        return _State.token is not None and hmac.compare_digest(given, _State.token)


# The add-on presets of the library.

def _presets_path():
    try:
        with open(os.path.join(_config_dir(), "data-root.txt"), "r", encoding="utf-8") as handle:
            data_root = handle.read().strip()
    except OSError:
        return None
    if not data_root:
        return None
    return os.path.join(data_root, "blender", "profiles", "blender-addon-presets.json")


def _reload_presets():
    path = _presets_path()
    revision = None
    if path:
        try:
            with open(path, "r", encoding="utf-8") as handle:
                document = json.load(handle)
            value = document.get("revision") if isinstance(document, dict) else None
            if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
                revision = value
        except (OSError, ValueError):
            pass
    _State.presets_revision = revision


# Imports, on the main thread.

class _Refused(Exception):
    pass


def _inside(path, root):
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False


def _checked_primary_file(policy):
    if not isinstance(policy, dict):
        raise _Refused("缺少路径策略")
    primary = policy.get("primaryFile")
    root = policy.get("allowedRoot")
    if not isinstance(primary, str) or not isinstance(root, str) or not primary or not root:
        raise _Refused("路径策略无效")
    primary = os.path.realpath(primary)
    root = os.path.realpath(root)
    if not os.path.isdir(root) or not _inside(primary, root) or not os.path.isfile(primary):
        raise _Refused("资源文件不在允许的目录内")
    return primary


def _active_collection():
    layer = bpy.context.view_layer
    if layer is not None and layer.active_layer_collection is not None:
        return layer.active_layer_collection.collection
    return bpy.context.scene.collection


def _is_material(asset):
    asset_type = asset.get("assetType")
    return isinstance(asset_type, str) and ("material" in asset_type.lower() or "材质" in asset_type)


def _append_blend(path, asset):
    kind = asset.get("datablockKind") or ""
    name = asset.get("datablock") or ""
    if not isinstance(kind, str) or not isinstance(name, str):
        raise _Refused("资源的数据块信息无效")
    scene = bpy.context.scene
    if kind == "collection" and name:
        with bpy.data.libraries.load(path, link=False) as (source, target):
            if name not in source.collections:
                raise _Refused("文件中没有集合：" + name)
            target.collections = [name]
        for collection in target.collections:
            if collection is not None:
                scene.collection.children.link(collection)
        return [c.name for c in target.collections if c is not None]
    if not kind and _is_material(asset):
        with bpy.data.libraries.load(path, link=False) as (source, target):
            if name and name not in source.materials:
                raise _Refused("文件中没有材质：" + name)
            if not name and not source.materials:
                raise _Refused("文件中没有材质")
            target.materials = [name or source.materials[0]]
        material = target.materials[0]
        active = bpy.context.view_layer.objects.active
        if active is not None and hasattr(active.data, "materials"):
            if active.material_slots and active.active_material_index < len(active.material_slots):
                active.material_slots[active.active_material_index].material = material
            else:
                active.data.materials.append(material)
        return [material.name]
    with bpy.data.libraries.load(path, link=False) as (source, target):
        if name:
            if name not in source.objects:
                raise _Refused("文件中没有对象：" + name)
            target.objects = [name]
        else:
            target.objects = list(source.objects)
    collection = _active_collection()
    names = []
    for obj in target.objects:
        if obj is not None:
            collection.objects.link(obj)
            names.append(obj.name)
    return names


def _import_with_operator(path, extension):
    before = set(bpy.data.objects.keys())
    if extension == ".fbx":
        result = bpy.ops.import_scene.fbx(filepath=path)
    elif extension == ".obj":
        if hasattr(bpy.ops.wm, "obj_import"):
            result = bpy.ops.wm.obj_import(filepath=path)
        else:
            result = bpy.ops.import_scene.obj(filepath=path)
    else:
        result = bpy.ops.import_scene.gltf(filepath=path)
    if "FINISHED" not in result:
        raise _Refused("Blender 导入器未能导入该文件")
    return sorted(set(bpy.data.objects.keys()) - before)


def _import_asset(asset, primary):
    extension = os.path.splitext(primary)[1].lower()
    if extension == ".blend":
        names = _append_blend(primary, asset)
    elif extension in (".fbx", ".obj", ".gltf", ".glb"):
        names = _import_with_operator(primary, extension)
    else:
        raise _Refused("不支持的文件类型：" + (extension or "无扩展名"))
    return {"status": "ok", "imported": names}


# Drag files.

def _current_token():
    with _State.token_lock:
        try:
            _State.token = _read_session_token()
        except Exception:
            _State.token = None
        return _State.token


def verify_drag_file(path, token=None, now=None):
    """The (asset, primary file) of a drag file that this desktop session signed; _Refused otherwise."""
    try:
        with open(path, "rb") as handle:
            data = handle.read(_MAX_BODY + 1)
    except OSError as error:
        raise _Refused("无法读取拖拽数据：" + str(error))
    if len(data) > _MAX_BODY:
        raise _Refused("拖拽数据过大")
    try:
        envelope = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise _Refused("拖拽数据无效")
    if not isinstance(envelope, dict) or envelope.get("source") != _DRAG_SOURCE:
        raise _Refused("不是 Vantorel 拖拽数据")
    version = envelope.get("version")
    if isinstance(version, bool) or version != _DRAG_VERSION:
        raise _Refused("不支持的拖拽数据版本")
    payload_text = envelope.get("signedPayload")
    signature = envelope.get("signature")
    if not isinstance(payload_text, str) or not isinstance(signature, str):
        raise _Refused("拖拽数据无效")
    if token is None:
        token = _current_token()
    if not token:
        raise _Refused("Bridge 安全会话不可用")
    expected = hmac.new(token, payload_text.encode("utf-8", "surrogateescape"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected.encode("ascii"), signature.encode("utf-8", "surrogateescape")):
        raise _Refused("拖拽数据签名无效")
    try:
        payload = json.loads(payload_text)
    except ValueError:
        raise _Refused("拖拽数据无效")
    if not isinstance(payload, dict):
        raise _Refused("拖拽数据无效")
    created = payload.get("createdAt")
    expires = payload.get("expiresAt")
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in (created, expires)):
        raise _Refused("拖拽数据无效")
    now = time.time() if now is None else now
    if now + _DRAG_CLOCK_SKEW < created or now > expires:
        raise _Refused("拖拽数据已过期")
    asset = payload.get("asset")
    if not isinstance(asset, dict):
        raise _Refused("缺少资源信息")
    return asset, _checked_primary_file(payload.get("pathPolicy"))


def import_drag_file(path):
    asset, primary = verify_drag_file(path)
    return _import_asset(asset, primary)


class VANTOREL_OT_import_drag_file(bpy.types.Operator):
    """Import a resource dragged out of Vantorel"""

    bl_idname = "import_scene.vantorel_drag_file"
    bl_label = "Vantorel Resource (.vantorel)"
    bl_options = {"REGISTER", "UNDO"}

    filepath: bpy.props.StringProperty(subtype="FILE_PATH", options={"SKIP_SAVE"})
    filter_glob: bpy.props.StringProperty(default="*.vantorel", options={"HIDDEN"})

    def execute(self, context):
        try:
            reply = import_drag_file(self.filepath)
        except _Refused as refusal:
            self.report({"ERROR"}, str(refusal))
            return {"CANCELLED"}
        except Exception as error:
            self.report({"ERROR"}, "导入失败：" + str(error))
            return {"CANCELLED"}
        self.report({"INFO"}, "已导入：" + ", ".join(reply.get("imported") or []))
        return {"FINISHED"}

    def invoke(self, context, event):
        if self.filepath:
            return self.execute(context)
        context.window_manager.fileselect_add(self)
        return {"RUNNING_MODAL"}


def _import_menu_entry(self, context):
    self.layout.operator(VANTOREL_OT_import_drag_file.bl_idname, text=VANTOREL_OT_import_drag_file.bl_label)


def _drag_file_classes():
    classes = [VANTOREL_OT_import_drag_file]
    handler_base = getattr(bpy.types, "FileHandler", None)
    if handler_base is not None:  # Blender 4.1 and later: drops of .vantorel files
        class VANTOREL_FH_drag_file(handler_base):
            bl_idname = "VANTOREL_FH_drag_file"
            bl_label = "Vantorel drag file"
            bl_import_operator = VANTOREL_OT_import_drag_file.bl_idname
            bl_file_extensions = ".vantorel"

            @classmethod
            def poll_drop(cls, context):
                return context.area is not None and context.area.type == "VIEW_3D"

        classes.append(VANTOREL_FH_drag_file)
    return classes


_REGISTERED_CLASSES = []


def _register_drag_import():
    if _REGISTERED_CLASSES:
        return
    for cls in _drag_file_classes():
        bpy.utils.register_class(cls)
        _REGISTERED_CLASSES.append(cls)
    bpy.types.TOPBAR_MT_file_import.append(_import_menu_entry)


def _unregister_drag_import():
    if not _REGISTERED_CLASSES:
        return
    bpy.types.TOPBAR_MT_file_import.remove(_import_menu_entry)
    for cls in reversed(_REGISTERED_CLASSES):
        bpy.utils.unregister_class(cls)
    _REGISTERED_CLASSES.clear()


class _Job:
    def __init__(self, work):
        self.work = work
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.started = False
        self.cancelled = False
        self.reply = None

    def start(self):
        # The main thread takes the job, unless the waiting request has given it up.
        with self.lock:
            if self.cancelled:
                return False
            self.started = True
            return True

    def cancel(self):
        # The waiting request gives the job up, unless the main thread has taken it already.
        with self.lock:
            if self.started:
                return False
            self.cancelled = True
            return True


def _run_queued_jobs():
    while True:
        try:
            job = _State.jobs.get_nowait()
        except queue.Empty:
            return _QUEUE_POLL
        if not job.start():
            continue
        try:
            job.reply = job.work()
        except _Refused as refusal:
            job.reply = {"status": "error", "message": str(refusal)}
        except Exception as error:
            job.reply = {"status": "error", "message": "Blender 导入失败：" + str(error)}
        finally:
            if job.reply is None:
                job.reply = {"status": "error", "message": "Blender 导入失败"}
            job.done.set()


def _on_main_thread(work):
    job = _Job(work)
    _State.jobs.put(job)
    if not job.done.wait(_MAIN_THREAD_WAIT) and job.cancel():
        # Never begun, and now it never will: the request can be sent again.
        return {"status": "error", "message": "Blender 忙碌，导入请求超时"}
    # Begun in time on the main thread: its answer is this request's, however long it takes.
    job.done.wait()
    return job.reply


# The HTTP side.

class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VantorelBridge"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # requests are not logged (headers carry the token)
        pass

    def _reply(self, status, document):
        body = json.dumps(document, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _authorised(self):
        if _token_matches(self.headers.get(_TOKEN_HEADER)):
            return True
        self._reply(401, {"status": "error", "message": "Bridge 会话令牌无效"})
        return False

    def do_GET(self):
        if not self._authorised():
            return
        if self.path != "/health":
            self._reply(404, {"status": "error", "message": "未知的 Bridge 地址"})
            return
        self._reply(200, {
            "status": "ok",
            "blenderVersion": _State.blender_version,
            "rendering": _State.rendering,
            "addonPresetsRevision": _State.presets_revision,
        })

    def do_POST(self):
        if not self._authorised():
            return
        if self.path != "/command":
            self._reply(404, {"status": "error", "message": "未知的 Bridge 地址"})
            return
        length_text = self.headers.get("Content-Length", "")
        if not length_text.isdigit():
            self._reply(411, {"status": "error", "message": "请求缺少长度"})
            return
        length = int(length_text)
        if length > _MAX_BODY:
            # A moderately larger body is read and dropped so that the client sees the answer.
            if length <= _DRAINED_BODY:
                while length > 0:
                    piece = self.rfile.read(min(length, 65536))
                    if not piece:
                        break
                    length -= len(piece)
            self._reply(413, {"status": "error", "message": "请求过大"})
            return
        try:
            command = json.loads(self.rfile.read(length).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            command = None
        if not isinstance(command, dict):
            self._reply(400, {"status": "error", "message": "请求不是 JSON 对象"})
            return
        name = command.get("cmd")
        if name == "import_asset":
            asset = command.get("asset")
            if not isinstance(asset, dict):
                self._reply(400, {"status": "error", "message": "缺少资源信息"})
                return
            try:
                primary = _checked_primary_file(command.get("pathPolicy"))
            except _Refused as refusal:
                self._reply(403, {"status": "error", "message": str(refusal)})
                return
            reply = _on_main_thread(lambda: _import_asset(asset, primary))
            self._reply(200 if reply.get("status") == "ok" else 422, reply)
        elif name == "reload_addon_presets":
            _reload_presets()
            self._reply(200, {"status": "ok"})
        else:
            self._reply(400, {"status": "error", "message": "未知的 Bridge 命令"})


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


@persistent
def _render_started(*_args):
    _State.rendering = True


@persistent
def _render_ended(*_args):
    _State.rendering = False


_RENDER_HANDLERS = (
    ("render_init", _render_started),
    ("render_complete", _render_ended),
    ("render_cancel", _render_ended),
)


def _start_server():
    try:
        server = _Server(("127.0.0.1", _bridge_port()), _Handler)
    except OSError as error:
        print("[Vantorel Bridge] the bridge port is not available:", error)
        return
    _State.server = server
    _State.thread = threading.Thread(target=server.serve_forever, name="vantorel-bridge", daemon=True)
    _State.thread.start()


def register():
    _register_drag_import()
    if bpy.app.background:
        return  # render jobs and probes never take the bridge port
    _State.blender_version = bpy.app.version_string
    _reload_presets()
    for name, handler in _RENDER_HANDLERS:
        handlers = getattr(bpy.app.handlers, name)
        if handler not in handlers:
            handlers.append(handler)
    if not bpy.app.timers.is_registered(_run_queued_jobs):
        bpy.app.timers.register(_run_queued_jobs, first_interval=_QUEUE_POLL, persistent=True)
    if _State.server is None:
        _start_server()


def unregister():
    _unregister_drag_import()
    server, thread = _State.server, _State.thread
    _State.server = _State.thread = None
    if server is not None:
        server.shutdown()
        server.server_close()
    if thread is not None:
        thread.join(5.0)
    if bpy.app.timers.is_registered(_run_queued_jobs):
        bpy.app.timers.unregister(_run_queued_jobs)
    for name, handler in _RENDER_HANDLERS:
        handlers = getattr(bpy.app.handlers, name)
        if handler in handlers:
            handlers.remove(handler)
