#include "extensions/local_plugin_package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <zip.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/resource_ids.hpp"
#include "base/zip_entries.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t package_size_limit = 2ull * 1024 * 1024 * 1024;
constexpr std::string_view unsafe_path_message = "ZIP 包含不安全路径";

std::string error_text(const std::error_code& error) { return base::error_text(error); }

void append_little_endian(std::string& bytes, unsigned __int128 value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes += static_cast<char>(static_cast<unsigned char>(value & 0xff));
        value >>= 8;
    }
}

// The entries of a folder sorted by name; empty when it cannot be listed.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return {};
    std::ranges::sort(entries, {}, [](const fs::directory_entry& entry) { return entry.path().filename(); });
    return entries;
}

bool holds_file(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    return fs::is_regular_file(folder / name, ec);
}

bool is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

bool is_valid_blender_version(std::string_view version) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        const auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts <= 2;
}

bool has_zip_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() != 4) return false;
    std::string lower;
    for (char c : extension.substr(1)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "zip";
}

struct ZipClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr std::string_view damaged_zip_prefix = "ZIP 文件损坏：";
constexpr std::string_view unpack_failure_prefix = "解压插件包失败：";
constexpr std::string_view too_large_message = "插件包解压后超过允许的大小，已停止安装";
constexpr std::string_view too_many_entries_message = "插件包中的文件过多，已停止安装";

std::string unpack_failure(const std::error_code& error) {
    if (error == std::errc::too_many_symbolic_link_levels) return std::string(unsafe_path_message);
    return std::string(unpack_failure_prefix) + error_text(error);
}

std::expected<void, std::string> unpack_file(zip_t* archive, zip_uint64_t index, zip_uint64_t declared,
                                             const fs::path& folder, const std::vector<std::string>& components,
                                             std::uint64_t& written, std::uint64_t limit) {
    auto file = base::create_entry_file(folder, components);
    if (!file) return std::unexpected(unpack_failure(file.error()));
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return std::unexpected(std::string(damaged_zip_prefix) + zip_strerror(archive));
    auto copied = base::copy_zip_entry(entry.get(), file->get(), declared, written, limit);
    if (copied) return {};
    using Kind = base::ZipCopyFailure::Kind;
    switch (copied.error().kind) {
        case Kind::OverTotal: return std::unexpected(std::string(too_large_message));
        case Kind::OverDeclared:
            return std::unexpected(std::string(damaged_zip_prefix) + base::zip_error_code_text(ZIP_ER_INCONS));
        case Kind::Read: return std::unexpected(std::string(damaged_zip_prefix) + copied.error().text);
        case Kind::Write: break;
    }
    return std::unexpected(std::string(unpack_failure_prefix) + copied.error().text);
}

// Opens the package as an archive: the file first ("读取插件包失败：…"), then its ZIP directory.
std::expected<std::unique_ptr<zip_t, ZipClose>, std::string> open_package(const fs::path& path) {
    auto file = base::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(fmt::format("读取插件包失败：{}", error_text(file.error())));
    int code = 0;
    zip_t* archive = zip_fdopen(file->get(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) return std::unexpected(fmt::format("ZIP 文件损坏：{}", base::zip_error_code_text(code)));
    (void)file->release();  // the archive owns the descriptor now and closes it
    return std::unique_ptr<zip_t, ZipClose>(archive);
}

// The package's SHA-256, read in 64 KiB blocks.
std::expected<std::string, std::string> package_checksum(const fs::path& path) {
    auto file = base::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(fmt::format("读取插件包失败：{}", error_text(file.error())));
    auto digest = base::fd_sha256_hex(file->get());
    if (!digest) return std::unexpected(fmt::format("读取插件包失败：{}", error_text(digest.error())));
    return *digest;
}

struct PackageForm {
    fs::path root;
    fs::path target;
    std::string extension_id;
    std::optional<std::string> manifest_name;
};

std::optional<toml::table> parsed_manifest(const fs::path& manifest) {
    auto bytes = base::read_file_bytes(manifest);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    try {
        return toml::parse(*bytes);
    } catch (const toml::parse_error&) {
        return std::nullopt;  // a manifest that does not parse makes the package an add-on
    }
}

std::expected<PackageForm, std::string> package_form(const fs::path& extracted, const fs::path& package,
                                                     std::string_view version, const BlenderUserFolders& folders) {
    const auto manifest = find_blender_manifest_folder(extracted);
    if (auto document = manifest ? parsed_manifest(*manifest) : std::nullopt) {
        const auto* id = (*document)["id"].as_string();
        if (!id) return std::unexpected("插件清单缺少 ID");
        if (auto valid = validate_blender_extension_id(id->get()); !valid) return std::unexpected(valid.error());
        if (!manifest->has_parent_path()) return std::unexpected("无法确定插件根目录");
        PackageForm form{manifest->parent_path(), folders.extensions_dir(version) / id->get(), id->get(), std::nullopt};
        if (const auto* name = (*document)["name"].as_string()) {
            const auto trimmed = base::trim_unicode_whitespace(name->get());
            if (!trimmed.empty()) form.manifest_name = std::string(trimmed);
        }
        return form;
    }
    const auto root = find_addon_entry_folder(extracted);
    if (!root) return std::unexpected("ZIP 中没有找到插件入口 __init__.py");
    // An add-on whose __init__.py lies at the top of the ZIP is named after the package file, so
    // that two such packages never share (and replace) one folder.
    const auto name = *root == extracted ? addon_folder_name(package.parent_path() / package.stem())
                                         : addon_folder_name(*root);
    return PackageForm{*root, folders.addons_dir(version) / name, name, std::nullopt};
}

// A free sibling name to keep an existing folder aside while its replacement moves in.
fs::path aside_name(const fs::path& target) {
    const auto base_name = fmt::format("{}.bak-{}", target.filename().string(), base::unix_time_seconds());
    fs::path candidate = target.parent_path() / base_name;
    std::error_code ec;
    for (int n = 1; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
        candidate = target.parent_path() / fmt::format("{}-{}", base_name, n);
    return candidate;
}

}  // namespace

std::string plugin_staging_name(std::string_view prefix, std::string_view key, std::chrono::system_clock::time_point now,
                                std::uint32_t process_id) {
    std::string bytes(key);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    append_little_endian(bytes, nanoseconds > 0 ? static_cast<unsigned __int128>(nanoseconds) : 0, 16);
    append_little_endian(bytes, process_id, 4);
    return std::string(prefix) + base::bytes_sha256_hex(bytes).substr(0, 20);
}

PluginStagingFolder::~PluginStagingFolder() {
    platform::log_failure(base::remove_path_if_exists(path_), "[extension] 清理插件暂存目录 {}", path_.string());
}

std::string local_plugin_staging_name(const fs::path& package, std::chrono::system_clock::time_point now,
                                      std::uint32_t process_id) {
    return plugin_staging_name("local-plugin-", package.string(), now, process_id);
}

std::expected<void, std::string> unpack_plugin_package(zip_t* archive, const fs::path& folder,
                                                       std::uint64_t limit) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return std::unexpected(std::string(damaged_zip_prefix) + zip_strerror(archive));
    if (static_cast<std::uint64_t>(count) > base::zip_entry_limit)
        return std::unexpected(std::string(too_many_entries_message));
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            return std::unexpected(std::string(damaged_zip_prefix) + zip_strerror(archive));
        const std::string_view name = stat.name;
        const auto components = base::enclosed_zip_components(name);
        if (!components) return std::unexpected(std::string(unsafe_path_message));
        if (name.ends_with('/') || name.ends_with('\\')) {
            if (auto made = base::create_entry_folder(folder, *components); !made)
                return std::unexpected(unpack_failure(made.error()));
            continue;
        }
        if (components->empty()) return std::unexpected(std::string(unsafe_path_message));
        const zip_uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        if (auto unpacked = unpack_file(archive, index, declared, folder, *components, written, limit); !unpacked)
            return unpacked;
    }
    return {};
}

std::optional<fs::path> find_blender_manifest_folder(const fs::path& folder) {
    const auto entries = sorted_entries(folder);
    for (const auto& entry : entries) {
        std::error_code ec;
        if (entry.path().filename() == "blender_manifest.toml" && entry.is_regular_file(ec)) return entry.path();
    }
    for (const auto& entry : entries)
        if (is_folder(entry))
            if (auto found = find_blender_manifest_folder(entry.path())) return found;
    return std::nullopt;
}

std::expected<void, std::string> validate_blender_extension_id(std::string_view id) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    if (id.empty() || !std::ranges::all_of(id, allowed)) return std::unexpected("插件清单中的扩展 ID 无效");
    return {};
}

std::optional<fs::path> find_addon_entry_folder(const fs::path& folder) {
    if (holds_file(folder, "__init__.py")) return folder;
    std::optional<fs::path> found;
    for (const auto& entry : sorted_entries(folder)) {
        if (!is_folder(entry) || !holds_file(entry.path(), "__init__.py")) continue;
        if (found) return std::nullopt;
        found = entry.path();
    }
    return found;
}

std::string addon_folder_name(const fs::path& folder) {
    std::string last = folder.filename().string();
    if (!platform::is_valid_utf8(last)) last.clear();
    const std::string trimmed(base::trim_unicode_whitespace(last));
    std::string name;
    for (char c : trimmed) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        name += keep ? c : '_';
    }
    const auto first = name.find_first_not_of('_');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
    if (name.empty()) return "plugin_" + base::bytes_sha256_hex(trimmed).substr(0, 12);
    return name;
}

std::expected<void, std::string> move_directory_with_copy_fallback(const fs::path& source, const fs::path& target) {
    auto renamed = base::rename_no_replace(source, target);
    if (renamed) return {};
    if (auto removed = base::remove_path_if_exists(target); !removed) return std::unexpected(removed.error());
    auto copied = base::copy_dir_recursive(source, target);
    if (!copied)
        return std::unexpected(
            fmt::format("移动失败：{}；复制安装也失败：{}", error_text(renamed.error()), copied.error()));
    platform::log_failure(base::remove_path_if_exists(source), "[extension] 删除已复制的插件源目录 {}",
                          source.string());
    return {};
}

std::expected<void, std::string> place_plugin_folder(const fs::path& root, const fs::path& target) {
    std::optional<fs::path> aside;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        aside = aside_name(target);
        if (auto moved = base::rename_no_replace(target, *aside); !moved)
            return std::unexpected(fmt::format("安装插件失败：{}", error_text(moved.error())));
    }
    const auto restore = [&] {
        if (!aside) return;
        platform::log_failure(base::remove_path_if_exists(target), "[extension] 清理未装好的插件目录 {}",
                              target.string());
        platform::log_failure(base::rename_no_replace(*aside, target), "[extension] 恢复原插件目录 {}",
                              target.string());
    };
    if (auto parents = base::ensure_dir_created(target.parent_path()); !parents) {
        restore();
        return std::unexpected(fmt::format("安装插件失败：{}", parents.error()));
    }
    if (auto moved = move_directory_with_copy_fallback(root, target); !moved) {
        restore();
        return std::unexpected(fmt::format("安装插件失败：{}", moved.error()));
    }
    if (aside)
        platform::log_failure(base::remove_path_if_exists(*aside), "[extension] 删除被替换的插件目录 {}",
                              aside->string());
    return {};
}

std::expected<InstalledPlugin, std::string> install_local_plugin_package(std::string_view path_text,
                                                                         std::string_view version_text,
                                                                         const BlenderUserFolders& folders) {
    if (base::active_workspace() != "blender") return std::unexpected("请切换到 Blender 工作区后再安装插件");
    const std::string version(base::trim_unicode_whitespace(version_text));
    if (!is_valid_blender_version(version)) return std::unexpected("Blender 版本无效");

    const fs::path package(std::string(base::trim_unicode_whitespace(path_text)));
    std::error_code ec;
    if (package.empty() || !fs::is_regular_file(package, ec)) return std::unexpected("插件包不存在或已经被移动");
    if (!has_zip_extension(package)) return std::unexpected("仅支持 .zip 插件包");
    const auto size = fs::file_size(package, ec);
    if (ec) return std::unexpected(fmt::format("读取插件包失败：{}", error_text(ec)));
    if (size > package_size_limit) return std::unexpected("插件安装包超过 2 GB，已停止安装");

    auto archive = open_package(package);
    if (!archive) return std::unexpected(archive.error());

    const auto staging_name =
        local_plugin_staging_name(package, std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()));
    const fs::path staging_path = base::workspace_temp_dir() / staging_name;
    if (auto made = base::ensure_dir_created(staging_path / "extracted"); !made) {
        platform::log_failure(base::remove_path_if_exists(staging_path), "[extension] 清理插件暂存目录 {}",
                              staging_path.string());
        return std::unexpected(fmt::format("无法创建插件暂存目录：{}", made.error()));
    }
    const PluginStagingFolder staging(staging_path);
    const fs::path extracted = staging.path() / "extracted";
    if (auto unpacked = unpack_plugin_package(archive->get(), extracted,
                                                 base::unpacked_size_limit(size, package_size_limit));
        !unpacked)
        return std::unexpected(unpacked.error());
    archive->reset();

    auto form = package_form(extracted, package, version, folders);
    if (!form) return std::unexpected(form.error());
    if (auto placed = place_plugin_folder(form->root, form->target); !placed) return std::unexpected(placed.error());

    auto checksum = package_checksum(package);
    if (!checksum) return std::unexpected(checksum.error());

    InstalledPlugin record;
    record.plugin_id = base::path_resource_id("local-plugin", form->target);
    record.name = form->manifest_name.value_or(base::display_name_from_path(package));
    record.slug = base::slugify_file_name(record.name);
    record.version = "LOCAL";
    record.platform = "LOCAL";
    record.blender_version = version;
    record.extension_id = form->extension_id;
    record.install_directory = form->target.string();
    record.checksum = std::move(*checksum);
    record.source = "manager";
    record.installed_at = base::unix_time_seconds();
    record.local_only = true;

    auto saved = update_installed_plugins([&](std::vector<InstalledPlugin>& plugins) -> std::expected<void, std::string> {
        std::erase_if(plugins, [&](const InstalledPlugin& plugin) {
            return plugin.install_directory == record.install_directory;
        });
        plugins.push_back(record);
        return {};
    });
    if (!saved) return std::unexpected(fmt::format("保存插件记录失败：{}", saved.error()));
    return record;
}

}  // namespace vantorel::extensions
