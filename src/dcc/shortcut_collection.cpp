/*
 * Runs a built-in script inside the requested 3ds Max or Blender and turns what it writes into a
 * stored shortcut snapshot. Both collections take the same road: pick the installation, create a
 * probe folder with the script in it, run the program under a time limit, read the output files
 * from that folder, then save the snapshot and remove the folder. The program reports through
 * files, while its captured output serves only for error messages. The root, the process check,
 * the installation lists and the clocks come from the setup passed in, so a collection can run
 * against substitutes.
 */
#include "dcc/shortcut_collection.hpp"

#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/pending_temp_file.hpp"
#include "base/process_query.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/max_installations.hpp"
#include "dcc/max_shortcuts.hpp"
#include "dcc/shortcut_snapshots.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

// The probe script of 3ds Max. Its two paths come from the environment only, never from its text.
constexpr std::string_view max_probe_script = R"ms(-- Vantorel shortcut probe: writes every action of every action table and the active keyboard
-- map to the paths named by VANTOREL_SHORTCUT_OUTPUT and VANTOREL_SHORTCUT_KEYBOARD, then quits.
fn vantorelClean value =
(
    local text = value as string
    text = substituteString text "\t" " "
    text = substituteString text "\r" " "
    text = substituteString text "\n" " "
    text
)

fn vantorelCollectShortcuts =
(
    local outputPath = systemTools.getEnvVariable "VANTOREL_SHORTCUT_OUTPUT"
    local keyboardPath = systemTools.getEnvVariable "VANTOREL_SHORTCUT_KEYBOARD"
    try
    (
        actionMan.saveKeyboardFile keyboardPath
        local output = createFile outputPath encoding:#utf8 writeBOM:false
        for t = 1 to actionMan.numActionTables do
        (
            local actionTable = actionMan.getActionTable t
            for i = 1 to actionTable.numActionItems do
            (
                local item = actionTable.getActionItem i
                local description = ""
                local category = ""
                local buttonText = ""
                local menuText = ""
                item.getDescription &description
                item.getCategory &category
                item.getButtonText &buttonText
                item.getMenuText &menuText
                local label = if buttonText != "" then buttonText else menuText
                format "%\t%\t%\t%\t%\t%\t%\n" actionTable.id item.id (vantorelClean actionTable.name) \
                    (vantorelClean actionTable.contextName) (vantorelClean category) \
                    (vantorelClean description) (vantorelClean label) to:output
            )
        )
        close output
    )
    catch
    (
        local errorFile = createFile (outputPath + ".error.txt") encoding:#utf8 writeBOM:false
        format "%\n" (getCurrentException()) to:errorFile
        close errorFile
    )
)

vantorelCollectShortcuts()
quitMax #noPrompt
)ms";

std::uint64_t millis_of(std::chrono::system_clock::time_point now) { return base::unix_time_millis(now); }

// Removes the probe folder with its content; a failure is only reported.
void delete_probe_dir(const fs::path& folder) {
    platform::log_failure(base::remove_path_if_exists(folder), "[shortcuts] removing the probe folder {}", folder.string());
}

// The error_code overload turns a missing file or a failed query into false instead of an
// exception.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The file's text when it is readable UTF-8, else the reader's error text.
std::expected<std::string, std::string> read_utf8_text(const fs::path& path) {
    auto bytes = base::read_file_bytes(path);
    if (!bytes) return std::unexpected(base::error_text(bytes.error()));
    if (!platform::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

// A new probe folder of the workspace holding the probe script: the script's path, or the
// folder's message, or "写入 <label> 采集脚本失败：…" (the folder then stays).
std::expected<fs::path, std::string> prepare_probe(const ShortcutCollectionSetup& setup, std::string_view workspace,
                                                   std::string_view version, std::string_view label,
                                                   std::string_view script_name, std::string_view script_text) {
    auto probe_dir = create_shortcut_probe_dir(setup.root, workspace, version, millis_of(setup.wall_clock()));
    if (!probe_dir) return std::unexpected(probe_dir.error());
    // The script lies directly in the probe folder; both collections get the folder back through
    // parent_path of the returned path.
    const fs::path script = *probe_dir / script_name;
    if (auto written = base::write_file_atomically(script, script_text); !written)
        return std::unexpected("写入 " + std::string(label) + " 采集脚本失败：" + written.error());
    return script;
}

// The snapshot completed and kept, the probe folder removed once it is kept.
std::expected<ShortcutSnapshot, std::string> keep_snapshot(ShortcutSnapshot snapshot, const fs::path& probe_dir,
                                                           const ShortcutCollectionSetup& setup) {
    if (auto saved = save_shortcut_snapshot(setup.root, snapshot); !saved) return std::unexpected(saved.error());
    delete_probe_dir(probe_dir);
    return snapshot;
}

}  // namespace

std::string_view max_shortcut_probe_script() { return max_probe_script; }

ShortcutCollectionSetup system_shortcut_collection_setup() {
    // The values are positional and must follow the field order of ShortcutCollectionSetup. The
    // root is fixed when this is called, while the lambdas look up processes, installations and
    // time at each use.
    return {base::manager_root_directory(),
            [] { return base::is_process_running_by_name("3dsmax.exe"); },
            [] { return cached_max_installations(false); },
            [] { return cached_blender_installations(false); },
            system_probe_clock(),
            [] { return std::chrono::system_clock::now(); }};
}

std::expected<ShortcutSnapshot, std::string> collect_max_shortcuts(std::string_view version,
                                                                   const ShortcutCollectionSetup& setup) {
    // Asked before anything is created, so a refusal leaves no probe folder behind.
    if (setup.max_running()) return std::unexpected(std::string(max_running_for_shortcuts_message));
    std::optional<MaxInstallation> chosen;
    for (auto& installation : setup.max_installations()) {
        // Versions are compared as whole text: 2025 does not match 2025.1. The first match is
        // moved out of the returned list, which belongs to this loop alone.
        if (installation.version == version) {
            chosen = std::move(installation);
            break;
        }
    }
    if (!chosen) return std::unexpected("没有找到可启动的 3ds Max " + std::string(version) + "。");

    const auto script = prepare_probe(setup, "max", version, "3ds Max", "shortcut_probe.ms", max_probe_script);
    if (!script) return std::unexpected(script.error());
    const auto probe_dir = script->parent_path();

    // This path reaches the script through the environment, and the script appends .error.txt to
    // it when it catches an exception. Renaming the file here means renaming error_file below as
    // well.
    const fs::path actions_path = probe_dir / "actions.tsv";
    platform::ProcessLaunch launch{chosen->executable, {"-U", "MAXScript", script->string()}, platform::ChildOutput::Capture, std::nullopt};
    launch.environment = {{std::string(shortcut_output_variable), actions_path.string()},
                          {std::string(shortcut_keyboard_variable), (probe_dir / "shortcuts.kbdx").string()}};
    auto run = run_probe_process_with_timeout(std::move(launch), max_probe_limit_seconds, "3ds Max", setup.probe_clock);
    std::optional<std::string> failure;
    const fs::path error_file = probe_dir / "actions.tsv.error.txt";
    // The order of these tests matters. The script catches its own exceptions and then still goes
    // on to quit 3ds Max, so the exit code may say nothing about a failed script; the error file
    // is therefore looked at before the code.
    if (!run) {
        failure = run.error();
    } else if (is_file(error_file)) {
        const auto text = read_utf8_text(error_file);
        // An unreadable or blank error file still counts as a failure and gets the fixed message.
        // The view points into text, so it is copied into failure before this block ends.
        const std::string_view trimmed = text ? platform::trim_unicode(*text) : std::string_view();
        failure = trimmed.empty() ? std::string("3ds Max 采集脚本执行失败。") : std::string(trimmed);
    } else if (run->exit_code != 0) {
        failure = probe_failure_message("3ds Max", run->exit_code, run->standard_output, run->standard_error);
    }
    // The three kinds of run failure meet here, so the probe folder is removed in one place;
    // failure already holds its own copy of the text.
    if (failure) {
        delete_probe_dir(probe_dir);
        return std::unexpected(std::move(*failure));
    }

    const auto action_text = read_utf8_text(actions_path);
    if (!action_text) return std::unexpected("读取 3ds Max 命令信息失败：" + action_text.error());
    // The actions are parsed before the keyboard map because the map is read against this table.
    const MaxActionTable actions = parse_max_action_table(*action_text);

    fs::path keyboard = probe_dir / "shortcuts.kbdx";
    // The script asks for shortcuts.kbdx, but a map under the same name with .hsx is accepted too;
    // only when neither exists does the collection fail here.
    if (!is_file(keyboard)) keyboard = probe_dir / "shortcuts.hsx";
    if (!is_file(keyboard)) {
        delete_probe_dir(probe_dir);
        return std::unexpected(std::string("3ds Max 没有生成键盘映射文件。"));
    }
    auto items = parse_max_keyboard_map(keyboard, actions);
    if (!items) return std::unexpected(items.error());
    // A run without items is refused rather than saved, because saving would replace an earlier
    // snapshot of this version with an empty one.
    if (items->empty()) {
        delete_probe_dir(probe_dir);
        return std::unexpected(std::string("3ds Max 当前配置没有读取到可用快捷键。"));
    }
    ShortcutSnapshot snapshot{"max", std::string(version), base::unix_time_seconds(setup.wall_clock()), std::move(*items)};
    return keep_snapshot(std::move(snapshot), probe_dir, setup);
}

std::expected<ShortcutSnapshot, std::string> collect_blender_shortcuts(std::string_view version,
                                                                       const ShortcutCollectionSetup& setup) {
    std::optional<BlenderInstallation> chosen;
    for (auto& installation : setup.blender_installations()) {
        // An entry with a blank executable is passed over, so a later entry of the same version
        // can still be chosen.
        if (installation.version == version && !platform::trim_unicode(installation.executable).empty()) {
            chosen = std::move(installation);
            break;
        }
    }
    if (!chosen) return std::unexpected("没有找到可启动的 Blender " + std::string(version) + "。");

    const auto script = prepare_probe(setup, "blender", version, "Blender", "shortcut_probe.py", blender_shortcut_probe_script());
    if (!script) return std::unexpected(script.error());
    const auto probe_dir = script->parent_path();

    const fs::path output = probe_dir / "shortcuts.json";
    // Blender stops reading options at --, which leaves the output path to the script; the path
    // must stay behind it. No environment variables are set here.
    platform::ProcessLaunch launch{chosen->executable,
                                   {"--background", "--python", script->string(), "--", output.string()},
                                   platform::ChildOutput::Capture,
                                   std::nullopt};
    auto run = run_probe_process_with_timeout(std::move(launch), blender_probe_limit_seconds, "Blender", setup.probe_clock);
    // One block handles a run that gave no result and a run that ended with a non-zero code. run
    // holds its texts in memory, so the folder can be removed before the message is built.
    if (!run || run->exit_code != 0) {
        delete_probe_dir(probe_dir);
        if (!run) return std::unexpected(run.error());
        return std::unexpected(probe_failure_message("Blender", run->exit_code, run->standard_output, run->standard_error));
    }

    auto read = base::read_optional_json_file<ShortcutSnapshot>(output);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(std::string("Blender 没有生成快捷键数据。"));
    ShortcutSnapshot snapshot = std::move(**read);
    // Whatever the probe wrote into these fields is overwritten. The save derives the store folder
    // from the workspace and the file name from the version, so both must match what the caller
    // asked for even if the probe reports the version in another form.
    snapshot.workspace = "blender";
    snapshot.version = std::string(version);
    snapshot.fetched_at = base::unix_time_seconds(setup.wall_clock());
    if (snapshot.items.empty()) {
        delete_probe_dir(probe_dir);
        return std::unexpected(std::string("Blender 当前配置没有读取到可用快捷键。"));
    }
    return keep_snapshot(std::move(snapshot), probe_dir, setup);
}

std::expected<ShortcutSnapshot, std::string> collect_workspace_shortcuts(std::string_view workspace,
                                                                         std::string_view version,
                                                                         const ShortcutCollectionSetup& setup) {
    // The collections compare the version as it stands and do not trim it themselves, so the
    // trimming here is what lets " 2025 " find the installation 2025.
    const std::string_view trimmed = platform::trim_unicode(version);
    if (trimmed.empty()) return std::unexpected(std::string(blank_shortcut_version_message));
    if (base::normalize_workspace_name(workspace) == "max") return collect_max_shortcuts(trimmed, setup);
    return collect_blender_shortcuts(trimmed, setup);
}

}  // namespace vantorel::dcc
