// The Blender shortcut probe script: its pure parts run under python3 with a stand-in bpy module,
// and the whole script once on Debian's Blender and once through the collection command.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/blender_installations.hpp"
#include "dcc/register_commands.hpp"
#include "dcc/shortcut_collection.hpp"
#include "dcc/shortcut_probe_runner.hpp"
#include "dcc/shortcut_snapshots.hpp"
#include "base/folder_layout.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/real_blender.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;
using ProbeJson = nlohmann::json;
using test::ScratchDir;

// The stand-in bpy: translations from a table, operators from a table, key configurations built
// by the scenario below, and a record of the presets applied.
constexpr const char* stub_bpy = R"py(import types as _types

TRANSLATIONS = {}
TIP_TRANSLATIONS = {}
APPLIED_PRESETS = []
PRESETS = {"Blender": "/presets/keyconfig/Blender.py"}
OPERATORS = {}


def pgettext_iface(text, context=None):
    return TRANSLATIONS.get((text, context), TRANSLATIONS.get((text, None), text))


def pgettext_tip(text, context=None):
    return TIP_TRANSLATIONS.get((text, context), text)


app = _types.SimpleNamespace(version_string="3.4.1",
                            translations=_types.SimpleNamespace(pgettext_iface=pgettext_iface, pgettext_tip=pgettext_tip))


class _Operator:
    def __init__(self, idname):
        self.idname = idname

    def get_rna_type(self):
        name, description, context, _ = OPERATORS[self.idname]
        return _types.SimpleNamespace(name=name, description=description, translation_context=context)


class _Prefix:
    def __init__(self, prefix):
        self.prefix = prefix

    def __getattr__(self, operation):
        idname = self.prefix + "." + operation
        if idname not in OPERATORS:
            raise AttributeError(idname)
        return _Operator(idname)


class _Ops:
    def __getattr__(self, prefix):
        return _Prefix(prefix)


ops = _Ops()


class _OperatorType:
    @staticmethod
    def bl_rna_get_subclass_py(name):
        for idname, (_, _, _, module) in OPERATORS.items():
            prefix, operation = idname.split(".", 1)
            if module is not None and name == prefix.upper() + "_OT_" + operation:
                return type(name, (), {"__module__": module})
        return None


types = _types.SimpleNamespace(Operator=_OperatorType)


def _preset_find(name, folder):
    return PRESETS.get(name) if folder == "keyconfig" else None


def _keyconfig_set(path):
    APPLIED_PRESETS.append(path)


utils = _types.SimpleNamespace(preset_find=_preset_find, keyconfig_set=_keyconfig_set)
context = None
)py";

// Evaluates every expression of the file named first (a JSON list) with the script imported as
// p, and prints the list of {"value": …} or {"error": …}.
constexpr const char* driver = R"py(import json
import sys
import types

import bpy
import shortcut_probe as p


def item(idname, type, value="PRESS", active=True, any=False, ctrl=False, shift=False, alt=False, oskey=False,
         key_modifier="NONE"):
    return types.SimpleNamespace(idname=idname, type=type, value=value, active=active, any=any, ctrl=ctrl,
                                 shift=shift, alt=alt, oskey=oskey, key_modifier=key_modifier)


def keymap(name, *items):
    return types.SimpleNamespace(name=name, keymap_items=list(items))


def config(name, *keymaps):
    return types.SimpleNamespace(name=name, keymaps=list(keymaps))


def scenario_collect(active_name, padding=0):
    # The user and active configuration are one; the default repeats one of its bindings. Padding
    # adds inactive bindings, which count towards the active configuration's size.
    user = config(active_name, keymap("Padding", *[item("wm.pad", "P", active=False) for _ in range(padding)]),
                  keymap("Window", item("wm.save_as_mainfile", "S", ctrl=True, shift=True),
                         item("wm.save_as_mainfile", "S", ctrl=True, shift=True),
                         item("wm.inactive", "I", active=False), item("", "N"),
                         item("wm.timer", "TIMER_REPORT")),
                  keymap("Mesh (fallback)", item("mesh.extrude_region", "E")))
    default = config("Blender", keymap("Window", item("wm.save_as_mainfile", "S", ctrl=True, shift=True)),
                     keymap("Node Editor", item("node.nw_swap_links", "S", alt=True)))
    bpy.context = types.SimpleNamespace(window_manager=types.SimpleNamespace(
        keyconfigs=types.SimpleNamespace(user=user, addon=None, active=user, default=default)))
    del bpy.APPLIED_PRESETS[:]
    items = p.collect_items(["node_wrangler"])
    return {"presets": list(bpy.APPLIED_PRESETS),
            "items": [[i["category"], i["context"], i["action"], i["shortcut"], i["command"], i["source"],
                       i["sourceKind"]] for i in items]}


bpy.OPERATORS.update({
    "wm.save_as_mainfile": ("Save As", "Save the current file", "Operator", "bpy.ops.wm"),
    "mesh.extrude_region": ("Extrude Region", "Extrude region of faces", "", None),
    "node.nw_swap_links": ("Swap Links", "Swap the links", "*", "node_wrangler.operators"),
    "my.tool": ("My Tool", "", "", "bl_ext.user_default.my_tools"),
    "other.tool": ("Other", "", "", "node_wrangler_extra.ops"),
    "ops.cxx": ("", "", "", None),
})
bpy.TRANSLATIONS.update({("Save As", "Operator"): "另存为", ("Image Paint", None): "图像绘制"})
bpy.TIP_TRANSLATIONS.update({("Save the current file", "Operator"): "保存当前文件"})
sys.modules["node_wrangler"] = types.SimpleNamespace(bl_info={"name": " Node\tWrangler "})
sys.modules["node_wrangler.operators"] = types.SimpleNamespace()

results = []
for expression in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        results.append({"value": eval(expression)})
    except Exception as error:
        results.append({"error": str(error)})
print(json.dumps(results, ensure_ascii=False))
)py";

// Runs the embedded script's functions on the cases: (expression, expected value or error).
void expect_python_cases(const std::vector<std::pair<std::string, ProbeJson>>& cases) {
    ScratchDir dir;
    ScratchDir::write_at(dir / "shortcut_probe.py", std::string(blender_shortcut_probe_script()));
    ScratchDir::write_at(dir / "bpy.py", stub_bpy);
    ScratchDir::write_at(dir / "driver.py", driver);
    ProbeJson expressions = ProbeJson::array();
    for (const auto& [expression, expected] : cases) expressions.push_back(expression);
    ScratchDir::write_at(dir / "cases.json", expressions.dump());
    const auto run = run_probe_process_with_timeout(
        {"/usr/bin/python3", {"-B", (dir / "driver.py").string(), (dir / "cases.json").string()},
         platform::ChildOutput::Capture, dir.root()},
        120, "python3");
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0u) << run->standard_error;
    const auto results = ProbeJson::parse(run->standard_output);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ProbeJson got = results[i].contains("value") ? results[i]["value"] : ProbeJson{{"error", results[i]["error"]}};
        EXPECT_EQ(got, cases[i].second) << cases[i].first;
    }
}

ProbeJson error(const std::string& text) { return {{"error", text}}; }

TEST(BlenderShortcutProbe, LabelsKeyCombinations) {
    expect_python_cases({
        {"p.key_label('S', 'PRESS', ctrl=True, shift=True)", "Ctrl+Shift+S"},
        {"p.key_label('LEFTMOUSE', 'CLICK_DRAG')", "鼠标左键+拖动"},
        {"p.key_label('A', 'PRESS', any_modifier=True, ctrl=True)", "任意键+A"},
        {"p.key_label('X', 'ANY', oskey=True, key_modifier='Q')", "系统键+Q+X"},
        {"p.key_label('D', 'PRESS', alt=True, oskey=True, key_modifier='RIGHTMOUSE')", "Alt+系统键+鼠标右键+D"},
        {"p.key_label('LEFT_CTRL', 'PRESS')", "Left Ctrl"},
        {"p.key_label('F5', 'PRESS')", "F5"},
        {"p.key_label('NUMPAD_7', 'PRESS')", "小键盘 7"},
        {"p.key_label('COMMA', 'PRESS', shift=True)", "Shift+,"},
        {"p.key_label('K', 'RELEASE')", "K+释放"},
        {"p.key_label('K', 'DOUBLE_CLICK')", "K+双击"},
        {"p.key_label('K', 'CLICK')", "K+单击"},
        {"p.key_label('K', 'NORTH_EAST')", "K+North East"},
        {"p.key_label('K', 'ESC')", "K+Esc 键"},
        {"[len(p.KEY_LABELS), len(p.CONTEXT_COMPONENT_LABELS), len(p.CONTEXT_LABELS), len(p.EVENT_VALUE_LABELS)]",
         {88, 117, 39, 4}},
        {"[p.KEY_LABELS[k] for k in ('BUTTON4MOUSE', 'WHEELUPMOUSE', 'ACTIONZONE_AREA', 'NDOF_MOTION', "
         "'NDOF_BUTTON_FRONT', 'MEDIA_PLAY', 'ACCENT_GRAVE', 'LEFT_BRACKET', 'NINE', 'PAGE_UP')]",
         {"鼠标侧键 1", "滚轮向上", "区域操作区", "3D 鼠标移动", "3D 鼠标前视图", "播放媒体", "反引号", "[", "9", "向上翻页"}},
    });
}

TEST(BlenderShortcutProbe, TranslatesContextsAndChoosesCategories) {
    expect_python_cases({
        {"p.translated_context('Mesh (fallback)')", "Mesh（备用）"},
        {"p.translated_context('3D View Tool: Edit Mesh, Extrude Region')", "3D 视图工具：网格编辑 - 区域挤出"},
        {"p.translated_context('Generic Tool: Unknown Part, Loop Cut (fallback)')", "通用工具：Unknown Part - 环切（备用）"},
        {"p.translated_context('Dopesheet Generic (fallback)')", "摄影表（通用）（备用）"},
        {"p.translated_context('Sculpt')", "雕刻"},
        {"p.translated_context('Window')", "Window"},
        {"p.translated_context('Image Paint')", "图像绘制"},
        {"p.context_label('Outliner', '大纲视图')", "大纲视图"},
        {"p.context_label('中文', '中文')", "中文"},
        {"p.category_for('window', 'plugin')", "插件"},
        {"p.category_for('mesh (fallback)', 'builtin')", "编辑"},
        {"p.category_for('3d view tool: edit mesh, extrude region', 'builtin')", "编辑"},
        {"p.category_for('window', 'builtin')", "其他"},
        {"p.category_for('image paint', 'builtin')", "UV"},
        {"p.category_for('sculpt mode', 'builtin')", "雕刻"},
        {"p.category_for('weight paint', 'builtin')", "纹理绘制"},
        {"p.category_for('node editor', 'builtin')", "着色"},
        {"p.category_for('pose', 'builtin')", "动画"},
        {"p.category_for('camera', 'builtin')", "渲染"},
        {"p.category_for('object mode', 'builtin')", "物体"},
        {"p.clean(' a\\tb\\n\\r  c  ')", "a b c"},
        {"p.clean(None)", ""},
        {"p.clean(12)", "12"},
    });
}

TEST(BlenderShortcutProbe, AttributesOperatorsToBlenderOrTheirAddOn) {
    expect_python_cases({
        {"p.operator_details('node.nw_swap_links', ['cycles', 'node_wrangler'])",
         {"Swap Links", "Swap the links", "Node Wrangler", "plugin"}},
        {"p.operator_details('wm.save_as_mainfile', ['node_wrangler'])", {"另存为", "保存当前文件", "Blender", "builtin"}},
        {"p.operator_details('my.tool', [])", {"My Tool", "", "My Tools", "plugin"}},
        {"p.operator_details('mesh.extrude_region', [])", {"Extrude Region", "Extrude region of faces", "Blender", "builtin"}},
        {"p.operator_details('ops.cxx', [])", {"ops.cxx", "", "Blender", "builtin"}},
        {"p.operator_details('no.such_operator', [])", {"no.such_operator", "", "Blender", "builtin"}},
        // An add-on without bl_info keeps its name; a name prefix is no dotted prefix.
        {"p.operator_source('io_tools.export', ['io_tools'])", {"io_tools", "plugin"}},
        {"p.operator_source('node_wrangler_extra.ops', ['node_wrangler'])", {"Ops", "plugin"}},
        {"p.operator_source('bl_operators.wm', ['node_wrangler'])", {"Blender", "builtin"}},
        {"p.operator_source('_bpy_types', [])", {"Blender", "builtin"}},
        {"p.operator_source('bl_ext.', [])", {"bl_ext.", "plugin"}},
    });
}

TEST(BlenderShortcutProbe, CollectsEachBindingOnceAndAppliesThePreset) {
    const ProbeJson window = {"其他", "Window", "另存为", "Ctrl+Shift+S", "wm.save_as_mainfile", "Blender", "builtin"};
    const ProbeJson expected_items = {
        {"插件", "Node Editor", "Swap Links", "Alt+S", "node.nw_swap_links", "Node Wrangler", "plugin"},
        window,
        {"编辑", "Mesh（备用）", "Extrude Region", "E", "mesh.extrude_region", "Blender", "builtin"},
    };
    // Items sort by category in code-point order: 其 (U+5176) before 插 (U+63D2) before 编 (U+7F16).
    ProbeJson sorted_items = expected_items;
    std::sort(sorted_items.begin(), sorted_items.end(),
              [](const ProbeJson& a, const ProbeJson& b) { return std::tie(a[0], a[1], a[2], a[3]) < std::tie(b[0], b[1], b[2], b[3]); });
    expect_python_cases({
        {"scenario_collect('Blender')", {{"presets", {"/presets/keyconfig/Blender.py"}}, {"items", sorted_items}}},
        {"scenario_collect(' My\\tKeys ')", {{"presets", {"/presets/keyconfig/Blender.py"}}, {"items", sorted_items}}},
        {"scenario_collect('Blender', 95)['presets']", ProbeJson::array()},
        {"scenario_collect('Blender', 94)['presets']", {"/presets/keyconfig/Blender.py"}},
        {"p.output_path(['blender', '--background'])", error("missing output path")},
        {"p.output_path(['blender', '--'])", error("missing output path")},
        {"p.output_path(['blender', '--', 'out.json', 'more'])", "out.json"},
    });
}

// ---- Debian's Blender ----------------------------------------------------------------------

// A Blender run isolated from the user's configuration.
struct IsolatedBlender {
    IsolatedBlender() {
        sandbox.env().unset("BLENDER_USER_SCRIPTS");
        sandbox.env().unset("BLENDER_USER_CONFIG");
    }
    test::ConfigSandbox sandbox;
};

TEST(RealBlenderShortcutProbe, WritesASortedSnapshotOfThePresetsBindings) {
    const auto blender = test::blender_on_path();
    ASSERT_TRUE(blender) << "Debian's blender is required (scripts/install-deps)";
    IsolatedBlender isolated;
    const auto folder = isolated.sandbox.root() / "probe";
    const auto script = folder / "shortcut_probe.py";
    ScratchDir::write_at(script, std::string(blender_shortcut_probe_script()));
    const auto output = folder / "shortcuts.json";
    const auto run = run_probe_process_with_timeout(
        {*blender,
         {"--background", "--python", script.string(), "--python-expr",
          "import bpy; print('VANTOREL_LANGUAGE=' + bpy.context.preferences.view.language)", "--", output.string()},
         platform::ChildOutput::Capture, std::nullopt},
        blender_probe_limit_seconds, "Blender");
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0u) << run->standard_error;
    EXPECT_NE(run->standard_output.find("VANTOREL_LANGUAGE=zh_CN"), std::string::npos) << run->standard_output;
    EXPECT_FALSE(fs::exists(isolated.sandbox.root() / "config" / "blender" / "3.4" / "config" / "userpref.blend"))
        << "the preferences are never saved";

    const auto text = ScratchDir::read(output);
    const auto snapshot = json::from_text<ShortcutSnapshot>(text);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->workspace, "blender");
    EXPECT_TRUE(snapshot->version.starts_with("3.4")) << snapshot->version;
    EXPECT_GT(snapshot->items.size(), 1000u) << "the Blender preset was applied";
    EXPECT_NE(text.find("\n  \"items\": [\n"), std::string::npos) << "indented by two spaces";
    EXPECT_EQ(text.find("\\u"), std::string::npos) << "non-ASCII text is written as it is";

    const std::set<std::string> categories{"插件", "雕刻", "UV", "纹理绘制", "着色", "动画", "渲染", "编辑", "物体", "其他"};
    std::set<std::tuple<std::string, std::string, std::string, std::string>> identities;
    bool save_as = false;
    for (std::size_t i = 0; i < snapshot->items.size(); ++i) {
        const auto& item = snapshot->items[i];
        EXPECT_TRUE(categories.contains(item.category)) << item.category;
        EXPECT_TRUE(item.source_kind == "builtin" || item.source_kind == "plugin") << item.source_kind;
        EXPECT_TRUE(identities.emplace(item.context, item.command, item.shortcut, item.source).second)
            << item.context << " " << item.command << " " << item.shortcut;
        if (i > 0) {
            const auto& before = snapshot->items[i - 1];
            EXPECT_LE(std::tie(before.category, before.context, before.action, before.shortcut),
                      std::tie(item.category, item.context, item.action, item.shortcut));
        }
        if (item.command == "wm.save_as_mainfile" && item.shortcut == "Ctrl+Shift+S") save_as = true;
    }
    EXPECT_TRUE(save_as);
}

TEST(RealBlenderShortcutProbe, WritesNothingWithoutAnOutputPath) {
    const auto blender = test::blender_on_path();
    ASSERT_TRUE(blender) << "Debian's blender is required (scripts/install-deps)";
    IsolatedBlender isolated;
    const auto folder = isolated.sandbox.root() / "probe";
    const auto script = folder / "shortcut_probe.py";
    ScratchDir::write_at(script, std::string(blender_shortcut_probe_script()));
    const auto run = run_probe_process_with_timeout(
        {*blender, {"--background", "--python", script.string()}, platform::ChildOutput::Capture, folder},
        blender_probe_limit_seconds, "Blender");
    ASSERT_TRUE(run) << run.error();
    // The uncaught error leaves exit code 0; its traceback is Blender's output.
    EXPECT_NE((run->standard_output + run->standard_error).find("missing output path"), std::string::npos)
        << run->standard_output << run->standard_error;
    EXPECT_EQ(ScratchDir::names_in(folder), std::set<std::string>{"shortcut_probe.py"});
}

TEST(RealBlenderShortcutProbe, TheCollectionCommandKeepsTheSnapshot) {
    const auto blender = test::blender_on_path();
    ASSERT_TRUE(blender) << "Debian's blender is required (scripts/install-deps)";
    IsolatedBlender isolated;
    // Debian keeps Blender's data in share/blender without a version folder, so detection sees
    // the real program through a folder named after its version.
    const auto program = isolated.sandbox.root() / "Blender 3.4" / "blender";
    fs::create_directories(program.parent_path());
    fs::create_symlink(*blender, program);
    BlenderSearchPlaces places;
    places.program_search_path = program.parent_path().string();
    set_blender_search_places(places);
    (void)cached_blender_installations(true);  // the detection over these places, cached for the command
    const test::CommandRunner runner(register_commands);
    const auto answer = runner.call("collect_workspace_shortcuts", {{"workspace", "blender"}, {"version", "3.4"}});
    set_blender_search_places(std::nullopt);
    (void)cached_blender_installations(true);  // the system's places again for later tests
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto snapshot = json::from_text<ShortcutSnapshot>(answer.text);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->version, "3.4");
    EXPECT_GT(snapshot->items.size(), 1000u);
    const auto stored = shortcut_store_dir(base::manager_root_directory(), "blender") / "3.4.json";
    EXPECT_EQ(json::from_text<ShortcutSnapshot>(ScratchDir::read(stored)).value().items.size(), snapshot->items.size());
}

}  // namespace
}  // namespace vantorel::dcc
