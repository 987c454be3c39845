// Installing a Blender plug-in package (a ZIP) from disk: staging, unpacking, recognising an
// extension or a classic add-on, placing its folder into the Blender version's user folders and
// recording it in installed.json. The unpacking, the recognition and the placing are shared with
// the installation of downloaded packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/comfyui_records.hpp"

struct zip;  // libzip's archive (zip_t)

namespace vantorel::extensions {

// `prefix` and the first 20 hexadecimal digits of the SHA-256 over `key`, the time as nanoseconds
// since 1970 (128 bits, little-endian; 0 before 1970) and the process id (32 bits, little-endian).
std::string plugin_staging_name(std::string_view prefix, std::string_view key,
                                std::chrono::system_clock::time_point now, std::uint32_t process_id);

// A staging folder that goes away with everything in it when this value does (a failure to
// remove it is logged).
class PluginStagingFolder {
public:
    explicit PluginStagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    PluginStagingFolder(const PluginStagingFolder&) = delete;
    PluginStagingFolder& operator=(const PluginStagingFolder&) = delete;
    ~PluginStagingFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "local-plugin-" and the first 20 hexadecimal digits of the SHA-256 over the package path's
// bytes, the time as nanoseconds since 1970 (128 bits, little-endian; 0 before 1970) and the
// process id (32 bits, little-endian).
std::string local_plugin_staging_name(const std::filesystem::path& package, std::chrono::system_clock::time_point now,
                                      std::uint32_t process_id);

// Unpacks every entry in archive order below `folder`. Names are relative paths ("\" separates
// like "/", "." steps are ignored); a name that is absolute, has a drive or climbs above the
// folder stops the unpacking with "ZIP 包含不安全路径". Names ending in a separator are folders;
// files replace what is there; no entry is written through a link. At most
// base::zip_entry_limit entries ("插件包中的文件过多，已停止安装") and at most `limit` bytes
// really written ("插件包解压后超过允许的大小，已停止安装"); the local installation passes
// base::unpacked_size_limit of the package's size.
// ZIP failures answer "ZIP 文件损坏：<libzip's text>", file-system failures
// "解压插件包失败：<the system's text>".
std::expected<void, std::string> unpack_plugin_package(zip* archive, const std::filesystem::path& folder,
                                                       std::uint64_t limit);

// The first file named exactly "blender_manifest.toml": a folder's own files first, then its
// sub-folders depth first, each level in name order; none when there is none. Folders that
// cannot be listed hold nothing.
std::optional<std::filesystem::path> find_blender_manifest_folder(const std::filesystem::path& folder);

// Not empty and only ASCII letters, digits, "-" and "_"; else "插件清单中的扩展 ID 无效".
std::expected<void, std::string> validate_blender_extension_id(std::string_view id);

// The folder itself when it holds a file "__init__.py", else its only immediate sub-folder that
// does; none when none or several do.
std::optional<std::filesystem::path> find_addon_entry_folder(const std::filesystem::path& folder);

// The folder's last component trimmed, each character outside [A-Za-z0-9-] made "_", "_" trimmed
// at both ends; when nothing is left "plugin_" and 12 hexadecimal digits of the SHA-256 of the
// trimmed name.
std::string addon_folder_name(const std::filesystem::path& folder);

// Renames the source to the target; when that fails, removes whatever is at the target, copies
// the tree there and removes the source (best effort). Both failing:
// "移动失败：<rename error>；复制安装也失败：<copy error>".
std::expected<void, std::string> move_directory_with_copy_fallback(const std::filesystem::path& source,
                                                                   const std::filesystem::path& target);

// Puts the plug-in folder at the target. Anything already there is first renamed aside (a free
// "<name>.bak-<seconds>[-n]" sibling, which add-on discovery skips), put back when the move
// fails and removed only once the new folder is in place. A failed move answers
// "安装插件失败：<error>"; other failures the system's text.
std::expected<void, std::string> place_plugin_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& target);

// Where a Blender version keeps its user extensions and user add-ons.
struct BlenderUserFolders {
    std::function<std::filesystem::path(std::string_view version)> extensions_dir;
    std::function<std::filesystem::path(std::string_view version)> addons_dir;
};

// The whole installation for the active workspace: the new installed.json record, or the
// message. The staging folder in the workspace's temporary folder is always removed.
std::expected<InstalledPlugin, std::string> install_local_plugin_package(std::string_view path,
                                                                         std::string_view blender_version,
                                                                         const BlenderUserFolders& folders);

}  // namespace vantorel::extensions
