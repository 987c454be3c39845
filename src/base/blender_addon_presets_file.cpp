#include "base/blender_addon_presets_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view presets_file_name = "blender-addon-presets.json";

}  // namespace

fs::path blender_addon_presets_path(const fs::path& workspace_folder) {
    return workspace_folder / "profiles" / presets_file_name;
}

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<nlohmann::ordered_json> read_blender_addon_presets_document(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > blender_addon_presets_max_bytes) return std::nullopt;
    auto bytes = read_file_bytes(file);
    if (!bytes || bytes->size() > blender_addon_presets_max_bytes || !platform::is_valid_utf8(*bytes))
        return std::nullopt;
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    return document;
}

GuardedLock& blender_addon_presets_lock() {
    static GuardedLock lock;
    return lock;
}

std::expected<void, std::string> write_blender_addon_presets(BlenderAddonPresetsLockHeld,
                                                             const fs::path& workspace_folder, std::string_view text,
                                                             std::chrono::system_clock::time_point now) {
    const fs::path target = blender_addon_presets_path(workspace_folder);
    std::error_code error;
    const bool exists = fs::exists(fs::symlink_status(target, error));
    if (exists && !read_blender_addon_presets_document(target)) {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        fs::path aside = target;
        aside += fmt::format(".corrupt-{}", millis);
        if (auto moved = rename_no_replace(target, aside); !moved) return std::unexpected(error_text(moved.error()));
    }
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error_text(error));
    return write_file_atomically(target, text);
}

}  // namespace vantorel::base
