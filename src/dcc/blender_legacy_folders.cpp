#include "dcc/blender_legacy_folders.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/json_files.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/installation_folders.hpp"
#include "dcc/shortcut_snapshots.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view legacy_version = "bin";

std::string text_of(const fs::path& path) { return base::lossy_utf8(path.native()); }

bool exists_as_entry(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Moves every entry of `from` that `to` lacks into `to`; folders present on both sides are merged
// the same way. Entries that `to` already has stay in `from`. `from` is removed once empty.
void merge_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!exists_as_entry(to)) {
        fs::create_directories(to.parent_path(), ec);
        fs::rename(from, to, ec);
        if (ec) fmt::print(stderr, "[blender] 无法把 {} 移到 {}：{}\n", text_of(from), text_of(to), ec.message());
        return;
    }
    if (!is_real_folder(to)) return;
    for (const auto& entry : sorted_directory_entries(from)) {
        const fs::path target = to / entry.path().filename();
        if (!exists_as_entry(target)) {
            fs::rename(entry.path(), target, ec);
            if (ec)
                fmt::print(stderr, "[blender] 无法把 {} 移到 {}：{}\n", text_of(entry.path()), text_of(target),
                           ec.message());
        } else if (is_real_folder(entry.path())) {
            merge_folder(entry.path(), target);
        }
    }
    fs::remove(from, ec);  // only when empty; what stays keeps the folder
}

void migrate_shortcut_snapshot(const fs::path& library_root, const std::string& version) {
    const fs::path folder = shortcut_store_dir(library_root, "blender");
    const fs::path old_file = folder / (std::string(legacy_version) + ".json");
    if (!base::is_file(old_file)) return;
    if (exists_as_entry(folder / (sanitize_shortcut_version(version) + ".json"))) return;
    auto snapshot = base::read_optional_json_file<ShortcutSnapshot>(old_file);
    if (!snapshot || !*snapshot) return;
    auto moved = std::move(**snapshot);
    if (moved.version != legacy_version || !shortcut_snapshot_for_workspace("blender", moved)) return;
    moved.version = version;
    if (auto saved = save_shortcut_snapshot(library_root, moved); !saved) {
        fmt::print(stderr, "[blender] 无法迁移快捷键缓存 {}：{}\n", text_of(old_file), saved.error());
        return;
    }
    std::error_code ec;
    fs::remove(old_file, ec);
}

}  // namespace

const BlenderInstallation* legacy_bin_installation(const std::vector<BlenderInstallation>& installations) {
    for (const auto& installation : installations) {
        if (installation.executable.empty()) continue;
        if (base::path_file_name(fs::path(installation.executable).parent_path()) == std::string(legacy_version))
            return &installation;
    }
    return nullptr;
}

void migrate_legacy_bin_version(const std::vector<BlenderInstallation>& installations, const fs::path& library_root) {
    const BlenderInstallation* real = legacy_bin_installation(installations);
    if (real == nullptr) return;
    const fs::path old_folder = blender_user_version_dir(legacy_version);
    if (is_real_folder(old_folder)) merge_folder(old_folder, blender_user_version_dir(real->version));
    migrate_shortcut_snapshot(library_root, real->version);
}

}  // namespace vantorel::dcc
