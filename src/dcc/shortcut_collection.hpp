// Collecting the keyboard shortcuts of 3ds Max or Blender: a hidden probe run of the chosen
// installation in a probe folder of its own, its output turned into a ShortcutSnapshot and kept
// in the workspace's shortcut store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/shortcut_probe_runner.hpp"
#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

inline constexpr std::uint32_t max_probe_limit_seconds = 180;
inline constexpr std::uint32_t blender_probe_limit_seconds = 120;

inline constexpr std::string_view blank_shortcut_version_message = "请选择要获取快捷键的软件版本。";
inline constexpr std::string_view max_running_for_shortcuts_message =
    "3ds Max 正在运行。请先保存并关闭所有 Max 窗口，再重新获取快捷键。";

// The variables through which the 3ds Max probe script learns its two output paths.
inline constexpr std::string_view shortcut_output_variable = "VANTOREL_SHORTCUT_OUTPUT";
inline constexpr std::string_view shortcut_keyboard_variable = "VANTOREL_SHORTCUT_KEYBOARD";

// The built-in probe scripts, written into the probe folder before each run.
std::string_view max_shortcut_probe_script();
// The Blender one is dcc/blender_probe/shortcut_probe.py, embedded byte for byte.
std::string_view blender_shortcut_probe_script();

// What a collection consults: the library root, whether 3ds Max runs, the detected
// installations (cached, never a forced detection), the run's clocks.
struct ShortcutCollectionSetup {
    std::filesystem::path root;
    std::function<bool()> max_running;
    std::function<std::vector<MaxInstallation>()> max_installations;
    std::function<std::vector<BlenderInstallation>()> blender_installations;
    ProbeClock probe_clock;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// The library root of the settings, /proc for the running 3ds Max, the process-wide caches.
ShortcutCollectionSetup system_shortcut_collection_setup();

// The 3ds Max collection: refused while 3dsmax.exe runs; the installation of exactly this
// version; the probe script run with `-U MAXScript <script>` and its two paths in the
// environment, at most 180 s; the action list and keyboard map read into items; the snapshot
// (workspace "max", the version, fetchedAt now) kept and answered.
std::expected<ShortcutSnapshot, std::string> collect_max_shortcuts(std::string_view version,
                                                                   const ShortcutCollectionSetup& setup);

// The Blender collection: the first installation of exactly this version with an executable;
// `--background --python <script> -- <shortcuts.json>` (the user's configuration, no factory
// start-up), at most 120 s; the probe's snapshot with workspace "blender", the requested version
// and fetchedAt now, kept and answered.
std::expected<ShortcutSnapshot, std::string> collect_blender_shortcuts(std::string_view version,
                                                                       const ShortcutCollectionSetup& setup);

// The command's body: the workspace normalised ("max" runs the 3ds Max collection, anything else
// the Blender one), the version trimmed and refused when blank.
std::expected<ShortcutSnapshot, std::string> collect_workspace_shortcuts(std::string_view workspace,
                                                                         std::string_view version,
                                                                         const ShortcutCollectionSetup& setup);

}  // namespace vantorel::dcc
