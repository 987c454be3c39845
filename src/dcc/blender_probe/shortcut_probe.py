# Vantorel shortcut probe: describes every active key binding of the user's Blender configuration
# in Chinese and writes the list as a shortcut snapshot (UTF-8 JSON) to the path given after "--".
# Run as: blender --background --python shortcut_probe.py -- <output.json>
import json
import sys
import time

import bpy

EVENT_VALUE_LABELS = {
    "CLICK": "单击",
    "DOUBLE_CLICK": "双击",
    "CLICK_DRAG": "拖动",
    "RELEASE": "释放",
}

KEY_LABELS = {
    "LEFTMOUSE": "鼠标左键",
    "MIDDLEMOUSE": "鼠标中键",
    "RIGHTMOUSE": "鼠标右键",
    "BUTTON4MOUSE": "鼠标侧键 1",
    "BUTTON5MOUSE": "鼠标侧键 2",
    "MOUSEMOVE": "鼠标移动",
    "MOUSEROTATE": "鼠标旋转",
    "MOUSESMARTZOOM": "鼠标智能缩放",
    "WHEELUPMOUSE": "滚轮向上",
    "WHEELDOWNMOUSE": "滚轮向下",
    "WHEELLEFTMOUSE": "滚轮向左",
    "WHEELRIGHTMOUSE": "滚轮向右",
    "WHEELINMOUSE": "滚轮向内",
    "WHEELOUTMOUSE": "滚轮向外",
    "TRACKPADPAN": "触控板平移",
    "TRACKPADZOOM": "触控板缩放",
    "TEXTINPUT": "文本输入",
    "APP": "应用键",
    "ERASER": "橡皮擦",
    "ESC": "Esc 键",
    "SPACE": "空格",
    "BACK_SPACE": "退格",
    "DEL": "删除",
    "RET": "回车",
    "HOME": "Home 键",
    "END": "End 键",
    "INSERT": "Insert 键",
    "PAGE_UP": "向上翻页",
    "PAGE_DOWN": "向下翻页",
    "LEFT_ARROW": "向左键",
    "RIGHT_ARROW": "向右键",
    "UP_ARROW": "向上键",
    "DOWN_ARROW": "向下键",
    "NUMPAD_PLUS": "小键盘加号",
    "NUMPAD_MINUS": "小键盘减号",
    "NUMPAD_ASTERIX": "小键盘星号",
    "NUMPAD_SLASH": "小键盘斜杠",
    "NUMPAD_PERIOD": "小键盘句点",
    "NUMPAD_ENTER": "小键盘回车",
    "NUMPAD_0": "小键盘 0",
    "NUMPAD_1": "小键盘 1",
    "NUMPAD_2": "小键盘 2",
    "NUMPAD_3": "小键盘 3",
    "NUMPAD_4": "小键盘 4",
    "NUMPAD_5": "小键盘 5",
    "NUMPAD_6": "小键盘 6",
    "NUMPAD_7": "小键盘 7",
    "NUMPAD_8": "小键盘 8",
    "NUMPAD_9": "小键盘 9",
    "ZERO": "0",
    "ONE": "1",
    "TWO": "2",
    "THREE": "3",
    "FOUR": "4",
    "FIVE": "5",
    "SIX": "6",
    "SEVEN": "7",
    "EIGHT": "8",
    "NINE": "9",
    "LEFT_BRACKET": "[",
    "RIGHT_BRACKET": "]",
    "ACCENT_GRAVE": "反引号",
    "COMMA": ",",
    "PERIOD": ".",
    "SLASH": "/",
    "MINUS": "-",
    "EQUAL": "=",
    "ACTIONZONE_AREA": "区域操作区",
    "ACTIONZONE_REGION": "区块操作区",
    "ACTIONZONE_FULLSCREEN": "全屏操作区",
    "ACTIONZONE_REGION_QUAD": "四分区块操作区",
    "NDOF_MOTION": "3D 鼠标移动",
    "NDOF_BUTTON_FIT": "3D 鼠标适配视图",
    "NDOF_BUTTON_FRONT": "3D 鼠标前视图",
    "NDOF_BUTTON_BACK": "3D 鼠标后视图",
    "NDOF_BUTTON_LEFT": "3D 鼠标左视图",
    "NDOF_BUTTON_RIGHT": "3D 鼠标右视图",
    "NDOF_BUTTON_TOP": "3D 鼠标顶视图",
    "NDOF_BUTTON_BOTTOM": "3D 鼠标底视图",
    "NDOF_BUTTON_PLUS": "3D 鼠标放大",
    "NDOF_BUTTON_MINUS": "3D 鼠标缩小",
    "NDOF_BUTTON_ROLL_CW": "3D 鼠标顺时针滚转",
    "NDOF_BUTTON_ROLL_CCW": "3D 鼠标逆时针滚转",
    "NDOF_BUTTON_MENU": "3D 鼠标菜单",
    "MEDIA_FIRST": "媒体跳到开头",
    "MEDIA_LAST": "媒体跳到结尾",
    "MEDIA_PLAY": "播放媒体",
    "MEDIA_STOP": "停止媒体",
}

CONTEXT_LABELS = {
    "3D View Generic": "3D 视图（通用）",
    "Animation Channels": "动画通道",
    "Asset Browser Main": "资产浏览器（主区域）",
    "Clip Dopesheet Editor": "剪辑摄影表",
    "Clip Graph Editor": "剪辑曲线编辑器",
    "Clip Time Scrub": "剪辑时间轴拖动",
    "Dopesheet": "摄影表",
    "Dopesheet Generic": "摄影表（通用）",
    "File Browser Buttons": "文件浏览器（按钮区）",
    "File Browser Main": "文件浏览器（主区域）",
    "Generic Gizmo": "通用操控器",
    "Generic Gizmo Click Drag": "通用操控器单击拖动",
    "Generic Gizmo Drag": "通用操控器拖动",
    "Generic Gizmo Maybe Drag": "通用操控器拖动判定",
    "Generic Gizmo Select": "通用操控器选择",
    "Graph Editor Generic": "曲线编辑器（通用）",
    "Grease Pencil Brush Stroke": "蜡笔笔画",
    "Grease Pencil Draw Mode": "蜡笔绘制模式",
    "Grease Pencil Fill Tool": "蜡笔填充工具",
    "Grease Pencil Selection": "蜡笔选择",
    "Image Generic": "图像编辑器（通用）",
    "Mask Editing": "遮罩编辑",
    "NLA Editor": "非线性动画编辑器",
    "NLA Generic": "非线性动画编辑器（通用）",
    "Node Generic": "节点编辑器（通用）",
    "Object Non-modal": "物体非模态操作",
    "Paint Face Mask (Weight, Vertex, Texture)": "绘制模式面遮罩（权重、顶点、纹理）",
    "Paint Vertex Selection (Weight, Vertex)": "绘制模式顶点选择（权重、顶点）",
    "Preferences_nav": "偏好设置导航",
    "Property Editor": "属性编辑器",
    "Region Context Menu": "区域上下文菜单",
    "Screen Editing": "界面编辑",
    "Sequencer Channels": "序列编辑器通道",
    "Spreadsheet Generic": "电子表格（通用）",
    "Text Generic": "文本编辑器（通用）",
    "Time Scrub": "时间轴拖动",
    "Toolbar Popup": "工具栏弹出菜单",
    "Video Sequence Editor": "视频序列编辑器",
    "View2D Buttons List": "二维视图按钮列表",
}

CONTEXT_COMPONENT_LABELS = {
    "3D View Tool": "3D 视图工具",
    "Generic Tool": "通用工具",
    "Image Editor Tool": "图像编辑器工具",
    "Node Tool": "节点工具",
    "Preview Tool": "预览工具",
    "Sequencer Tool": "序列编辑器工具",
    "Edit Armature": "骨架编辑",
    "Edit Curve": "曲线编辑",
    "Edit Curves": "毛发曲线编辑",
    "Edit Grease Pencil": "蜡笔编辑",
    "Edit Mesh": "网格编辑",
    "Edit Text": "文本编辑",
    "Paint Grease Pencil": "蜡笔绘制",
    "Paint Weight": "权重绘制",
    "Object": "物体",
    "Pose": "姿态",
    "Sculpt": "雕刻",
    "Mask": "遮罩",
    "Uv": "UV",
    "Add Primitive": "添加基本体",
    "Add Reroute": "添加转接点",
    "Annotate": "注释",
    "Annotate Eraser": "注释橡皮擦",
    "Annotate Line": "注释直线",
    "Annotate Polygon": "注释多边形",
    "Arc": "弧线",
    "Bend": "弯曲",
    "Bevel": "倒角",
    "Bisect": "切分",
    "Blade": "切割",
    "Bone Envelope": "骨骼封套",
    "Bone Size": "骨骼尺寸",
    "Box": "框",
    "Box Face Set": "框选面组",
    "Box Hide": "框选隐藏",
    "Box Mask": "框选遮罩",
    "Box Trim": "框选修剪",
    "Breakdowner": "中间帧",
    "Circle": "圆形",
    "Cloth Filter": "布料过滤器",
    "Color Filter": "颜色过滤器",
    "Cursor": "游标",
    "Curve": "曲线",
    "Curve Pen": "曲线钢笔",
    "Draw": "绘制",
    "Edge Slide": "滑移边线",
    "Extrude": "挤出",
    "Extrude Along Normals": "沿法向挤出",
    "Extrude Individual": "逐个挤出",
    "Extrude Manifold": "挤出流形",
    "Extrude Region": "区域挤出",
    "Extrude to Cursor": "挤出至游标",
    "Eyedropper": "吸管",
    "Face Set Edit": "面组编辑",
    "Grab": "抓取",
    "Gradient": "渐变",
    "Inset Faces": "内插面",
    "Interpolate": "插值",
    "Knife": "切割",
    "Lasso Face Set": "套索面组",
    "Lasso Hide": "套索隐藏",
    "Lasso Mask": "套索遮罩",
    "Lasso Trim": "套索修剪",
    "Line": "直线",
    "Line Face Set": "直线面组",
    "Line Hide": "直线隐藏",
    "Line Mask": "直线遮罩",
    "Line Project": "直线投影",
    "Line Trim": "直线修剪",
    "Links Cut": "切断连线",
    "Loop Cut": "环切",
    "Mask by Color": "按颜色遮罩",
    "Measure": "测量",
    "Mesh Filter": "网格过滤器",
    "Move": "移动",
    "Mute Links": "静音连线",
    "Offset Edge Loop Cut": "偏移环切",
    "Pen": "钢笔",
    "Pinch": "收缩",
    "Poly Build": "多边形建形",
    "Polyline": "折线",
    "Polyline Face Set": "折线面组",
    "Polyline Hide": "折线隐藏",
    "Polyline Mask": "折线遮罩",
    "Polyline Trim": "折线修剪",
    "Push": "推",
    "Push/Pull": "推/拉",
    "Radius": "半径",
    "Randomize": "随机",
    "Relax": "松弛",
    "Rip Edge": "扯开边线",
    "Rip Region": "扯开区域",
    "Roll": "扭转",
    "Rotate": "旋转",
    "Sample": "采样",
    "Sample Vertex Group": "采样顶点组",
    "Sample Weight": "采样权重",
    "Scale": "缩放",
    "Select Box": "框选",
    "Select Circle": "刷选",
    "Select Lasso": "套索选择",
    "Select Text": "选择文本",
    "Shear": "切变",
    "Shrink/Fatten": "法向缩放",
    "Slip": "滑移",
    "Smooth": "平滑",
    "Spin": "旋绕",
    "Spin Duplicates": "旋绕复制",
    "Texture": "纹理",
    "Tilt": "倾斜",
    "To Sphere": "球形化",
    "Transform": "变换",
    "Trim": "修剪",
    "Tweak": "调整",
    "Vertex": "顶点",
    "Vertex Slide": "滑移顶点",
    "Weight": "权重",
}

# Category rules, first match wins: (words looked for in the lower-cased key-map name, category).
CATEGORY_RULES = (
    (("sculpt", "sculpting"), "雕刻"),
    (("uv", "image"), "UV"),
    (("paint", "vertex paint", "weight paint"), "纹理绘制"),
    (("node", "shader", "material"), "着色"),
    (("animation", "dopesheet", "graph", "nla", "timeline", "pose"), "动画"),
    (("render", "camera"), "渲染"),
    (("mesh", "edit mode", "curve", "armature", "lattice", "metaball"), "编辑"),
    (("object", "3d view", "outliner"), "物体"),
)

FALLBACK_SUFFIX = " (fallback)"
FALLBACK_LABEL = "（备用）"
ACTIVE_ITEMS_ENOUGH = 100


# ---- plain values ------------------------------------------------------------------------------

def clean(value):
    """The value as one line of text: tabs and line feeds as spaces, white space runs collapsed."""
    if value is None:
        return ""
    return " ".join(str(value).replace("\t", " ").replace("\r", " ").replace("\n", " ").split())


def title_words(text):
    """Underscores as spaces and every word capitalised: LEFT_CTRL gives Left Ctrl."""
    return " ".join(word[:1].upper() + word[1:].lower() for word in text.replace("_", " ").split(" "))


def event_label(event_type):
    return KEY_LABELS.get(event_type) or title_words(event_type)


def key_label(event_type, value, any_modifier=False, ctrl=False, shift=False, alt=False, oskey=False,
              key_modifier="NONE"):
    parts = []
    if any_modifier:
        parts.append("任意键")
    else:
        if ctrl:
            parts.append("Ctrl")
        if shift:
            parts.append("Shift")
        if alt:
            parts.append("Alt")
        if oskey:
            parts.append("系统键")
    if key_modifier and key_modifier != "NONE":
        parts.append(event_label(key_modifier))
    parts.append(event_label(event_type))
    if value not in ("PRESS", "ANY"):
        parts.append(EVENT_VALUE_LABELS.get(value) or event_label(value))
    return "+".join(parts)


def has_cjk(text):
    return any("\u3400" <= character <= "\u9fff" for character in text)


def component_label(text):
    return CONTEXT_COMPONENT_LABELS.get(text, text)


def context_label(name, translated):
    """The Chinese context of a cleaned key-map name, given Blender's translation of it."""
    if translated != name or has_cjk(translated):
        return translated
    fallback = name.endswith(FALLBACK_SUFFIX)
    base = name[:-len(FALLBACK_SUFFIX)] if fallback else name
    if base in CONTEXT_LABELS:
        label = CONTEXT_LABELS[base]
    elif ": " in base:
        scope, details = base.split(": ", 1)
        label = component_label(scope) + "：" + " - ".join(component_label(part) for part in details.split(", "))
    else:
        label = component_label(base)
    return label + FALLBACK_LABEL if fallback else label


def category_for(keymap_name, source_kind):
    """The category of a binding from its lower-cased, untranslated key-map name and source kind."""
    if source_kind == "plugin":
        return "插件"
    for words, category in CATEGORY_RULES:
        if any(word in keymap_name for word in words):
            return category
    return "其他"


def addon_title(addon):
    """The cleaned name in the add-on module's bl_info, or empty when it cannot be had."""
    try:
        module = __import__(addon, fromlist=["bl_info"])
        info = getattr(module, "bl_info", None)
        return clean(info.get("name")) if isinstance(info, dict) else ""
    except Exception:
        return ""


def operator_source(module_name, enabled_addons):
    """(source, kind) of an operator defined in the Python module module_name."""
    source, kind = "Blender", "builtin"
    for addon in enabled_addons:
        if module_name == addon or module_name.startswith(addon + "."):
            source, kind = addon, "plugin"
            source = addon_title(addon) or source
            break
    if kind == "builtin" and (module_name.startswith("bl_ext.") or (
            module_name and not module_name.startswith(("bpy", "bl_", "_bpy")))):
        source = title_words(module_name.split(".")[-1]) or module_name
        kind = "plugin"
    return source, kind


def output_path(argv):
    if "--" in argv:
        rest = argv[argv.index("--") + 1:]
        if rest and rest[0]:
            return rest[0]
    raise RuntimeError("missing output path")


# ---- Blender ----------------------------------------------------------------------------------

def translate_iface(text, context=None):
    text = clean(text)
    if not text:
        return text
    try:
        if context:
            translated = bpy.app.translations.pgettext_iface(text, context)
        else:
            translated = bpy.app.translations.pgettext_iface(text)
        return clean(translated) or text
    except Exception:
        return text


def translate_tip(text, context=None):
    text = clean(text)
    if not text:
        return text
    try:
        translated = bpy.app.translations.pgettext_tip(text)
        if translated == text and context:
            translated = bpy.app.translations.pgettext_tip(text, context)
        return clean(translated) or text
    except Exception:
        return text


def translated_context(name):
    return context_label(name, translate_iface(name))


def operator_details(idname, enabled_addons):
    """The operator's translated label and tooltip, its source and source kind."""
    label, description, module_name = idname, "", ""
    prefix, _, operation = idname.partition(".")
    try:
        rna = getattr(getattr(bpy.ops, prefix), operation).get_rna_type()
        context = clean(rna.translation_context) or None
        label = translate_iface(rna.name, context) or idname
        description = translate_tip(rna.description, context)
    except Exception:
        label, description = idname, ""
    try:
        operator_class = bpy.types.Operator.bl_rna_get_subclass_py(prefix.upper() + "_OT_" + operation)
        if operator_class is not None:
            module_name = clean(getattr(operator_class, "__module__", None))
    except Exception:
        module_name = ""
    source, kind = operator_source(module_name, enabled_addons)
    return label, description, source, kind


def use_chinese_interface():
    view = bpy.context.preferences.view
    try:
        view.language = "zh_HANS"
    except Exception:
        try:
            view.language = "zh_CN"
        except Exception:
            pass
    for setting in ("use_translate_interface", "use_translate_tooltips"):
        try:
            setattr(view, setting, True)
        except Exception:
            pass


def enabled_addon_names():
    return sorted(addon.module for addon in bpy.context.preferences.addons)


def ensure_active_keyconfig():
    """Loads the key-configuration preset when the active configuration has hardly any bindings,
    as in background mode."""
    active = bpy.context.window_manager.keyconfigs.active
    count = 0
    if active is not None:
        count = sum(len(keymap.keymap_items) for keymap in active.keymaps)
    if count > ACTIVE_ITEMS_ENOUGH:
        return
    name = clean(active.name if active is not None else "") or "Blender"
    preset = bpy.utils.preset_find(name, "keyconfig")
    if not preset and name != "Blender":
        preset = bpy.utils.preset_find("Blender", "keyconfig")
    if preset:
        bpy.utils.keyconfig_set(preset)


def key_configurations():
    configs = bpy.context.window_manager.keyconfigs
    taken = []
    for which in ("user", "addon", "active", "default"):
        config = getattr(configs, which, None)
        if config is None or any(config == other for other in taken):
            continue
        taken.append(config)
    return taken


def collect_items(enabled_addons):
    ensure_active_keyconfig()
    items = []
    seen = set()
    details = {}
    contexts = {}
    for config in key_configurations():
        for keymap in config.keymaps:
            keymap_name = clean(keymap.name)
            for entry in keymap.keymap_items:
                if not entry.active or not entry.idname or entry.type.startswith("TIMER"):
                    continue
                shortcut = key_label(entry.type, entry.value, entry.any, entry.ctrl, entry.shift, entry.alt,
                                     entry.oskey, entry.key_modifier)
                if entry.idname not in details:
                    details[entry.idname] = operator_details(entry.idname, enabled_addons)
                action, description, source, kind = details[entry.idname]
                if keymap_name not in contexts:
                    contexts[keymap_name] = translated_context(keymap_name)
                context = contexts[keymap_name]
                identity = (context, entry.idname, shortcut, source)
                if identity in seen:
                    continue
                seen.add(identity)
                items.append({
                    "category": category_for(keymap_name.lower(), kind),
                    "context": context,
                    "action": action,
                    "description": description,
                    "shortcut": shortcut,
                    "command": entry.idname,
                    "source": source,
                    "sourceKind": kind,
                })
    items.sort(key=lambda item: (item["category"], item["context"], item["action"], item["shortcut"]))
    return items


def main():
    path = output_path(sys.argv)
    use_chinese_interface()
    enabled_addons = enabled_addon_names()
    snapshot = {
        "workspace": "blender",
        "version": bpy.app.version_string,
        "fetchedAt": int(time.time()),
        "items": collect_items(enabled_addons),
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(snapshot, out, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
