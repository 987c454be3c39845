#include "extensions/online_plugin_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <zip.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/zip_entries.hpp"
#include "extensions/disk_space.hpp"
#include "extensions/local_plugin_package.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_space = "磁盘空间不足，请释放空间后重试";
constexpr std::string_view too_large = "插件安装包超过 8 GB，已停止下载";
constexpr std::string_view check_failed = "安装包校验失败，请重新下载";
constexpr std::size_t block_size = 65536;

std::string unexpected_text(std::string_view text) { return std::string(text); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// True when the free space of the path's volume is known and below `needed`.
bool short_of_space(const fs::path& path, std::uint64_t needed) {
    const auto free = free_disk_space_bytes(path);
    return free && *free < needed;
}

// The path itself or its nearest ancestor that exists; none when none does.
std::optional<fs::path> nearest_existing_folder(const fs::path& path) {
    std::error_code ec;
    for (fs::path at = path;; at = at.parent_path()) {
        if (!at.empty() && fs::symlink_status(at, ec).type() != fs::file_type::not_found) return at;
        if (at.empty() || at == at.parent_path()) return std::nullopt;
    }
}

// The canonical form of the nearest existing ancestor with the missing components appended; none
// when nothing exists along the path, it cannot be resolved, or a missing component is "." or "..".
std::optional<fs::path> resolved_through_existing(const fs::path& path) {
    const auto existing = nearest_existing_folder(fs::absolute(path));
    if (!existing) return std::nullopt;
    std::error_code ec;
    fs::path resolved = fs::canonical(*existing, ec);
    if (ec) return std::nullopt;
    for (const auto& component : fs::absolute(path).lexically_relative(*existing)) {
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::nullopt;
        resolved /= component;
    }
    return resolved;
}

struct ArchiveClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveClose>;

std::expected<Archive, std::string> open_archive(const fs::path& path) {
    auto file = base::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(base::error_text(file.error()));
    int code = 0;
    zip_t* archive = zip_fdopen(file->get(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) return std::unexpected(fmt::format("ZIP 文件损坏：{}", base::zip_error_code_text(code)));
    (void)file->release();  // the archive owns the descriptor now and closes it
    return Archive(archive);
}

// The sum of the entries' uncompressed sizes in archive order; "安装包大小无效" on overflow.
std::expected<std::uint64_t, std::string> unpacked_size(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::uint64_t sum = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0)
            return std::unexpected(std::string(zip_strerror(archive)));
        const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        if (size > std::numeric_limits<std::uint64_t>::max() - sum) return std::unexpected(unexpected_text("安装包大小无效"));
        sum += size;
    }
    return sum;
}

struct Downloaded {
    std::uint64_t total = 0;
    std::string digest;
};

// Streams the body into `part` in blocks of 64 KiB with the size limit, the first two bytes and
// the digest, then renames it to `package`. A body that closes short of its announced length ends
// the transfer; the caller's length comparison refuses it.
std::expected<Downloaded, std::string> save_package(base::HttpStream& stream, std::optional<std::uint64_t> announced,
                                                    const fs::path& part, const fs::path& package,
                                                    const OnlinePluginLimits& limits) {
    auto file = base::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!file) return std::unexpected(base::error_text(file.error()));
    std::vector<char> buffer(block_size);
    std::string first_bytes;
    base::Sha256Stream digest;
    Downloaded done;
    for (;;) {
        const auto read = stream.read(buffer.data(), buffer.size());
        if (!read && announced && read.error().kind == base::HttpErrorKind::incomplete) break;
        if (!read) return std::unexpected(fmt::format("读取下载文件失败：{}", read.error().message));
        if (*read == 0) break;
        const std::string_view block(buffer.data(), *read);
        done.total = saturating_add(done.total, block.size());
        if (done.total > limits.max_package_size) return std::unexpected(unexpected_text(too_large));
        if (first_bytes.size() < 2) first_bytes += block.substr(0, 2 - first_bytes.size());
        digest.update(block);
        if (auto written = base::write_all(file->get(), part, block); !written)
            return std::unexpected(fmt::format("保存插件安装包失败：{}", base::error_text(written.error())));
    }
    file->reset();
    if (first_bytes != "PK") return std::unexpected(unexpected_text("服务器返回的不是可安装 ZIP 文件"));
    if (auto renamed = base::rename_replacing(part, package); !renamed)
        return std::unexpected(fmt::format("保存插件安装包失败：{}", base::error_text(renamed.error())));
    done.digest = digest.finish_hex();
    return done;
}

struct Manifest {
    fs::path root;
    std::string id;
};

std::expected<Manifest, std::string> read_manifest(const fs::path& extracted) {
    const auto manifest = find_blender_manifest_folder(extracted);
    if (!manifest) return std::unexpected(unexpected_text("ZIP 中缺少 blender_manifest.toml"));
    auto text = base::read_file_bytes(*manifest);
    if (!text) return std::unexpected(base::error_text(text.error()));
    toml::table document;
    try {
        document = toml::parse(*text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(fmt::format("插件清单无效：{}", error.description()));
    }
    const auto* id = document["id"].as_string();
    if (!id) return std::unexpected(unexpected_text("插件清单缺少 ID"));
    if (auto valid = validate_blender_extension_id(id->get()); !valid) return std::unexpected(valid.error());
    if (!manifest->has_parent_path()) return std::unexpected(unexpected_text("无法确定插件根目录"));
    return Manifest{manifest->parent_path(), id->get()};
}

}  // namespace

std::string online_plugin_staging_name(std::string_view version_id, std::chrono::system_clock::time_point now,
                                       std::uint32_t process_id) {
    return plugin_staging_name("plugin-package-", version_id, now, process_id);
}

bool lies_in_blender_extensions_folder(const fs::path& config_root, const fs::path& folder) {
    const auto root = resolved_through_existing(config_root);
    const auto resolved = resolved_through_existing(folder);
    if (!root || !resolved) return false;
    auto at = resolved->begin();
    for (const auto& component : *root) {
        if (component.empty()) continue;
        while (at != resolved->end() && at->empty()) ++at;
        if (at == resolved->end() || *at != component) return false;
        ++at;
    }
    std::vector<fs::path> rest;
    for (; at != resolved->end(); ++at)
        if (!at->empty()) rest.push_back(*at);
    return rest.size() >= 3 && rest[1] == "extensions";
}

std::expected<PluginInstallOutcome, std::string> download_and_install_plugin(const OnlinePluginRequest& request,
                                                                             const OnlinePluginServices& services,
                                                                             const OnlinePluginLimits& limits) {
    if (base::active_workspace() != "blender")
        return std::unexpected(unexpected_text("3ds Max 在线插件安装正在适配中，请切换到 Blender 工作区。"));
    const std::string token = services.access_token();
    if (platform::trim_unicode(token).empty()) return std::unexpected(unexpected_text("请先登录账号"));
    // The folder is emptied of the extension's old copy below, so it has to be Blender's own.
    const fs::path extensions_dir(request.extensions_directory);
    if (!lies_in_blender_extensions_folder(services.blender_config_root(), extensions_dir))
        return std::unexpected(unexpected_text("安装插件失败：扩展目录不在 Blender 配置目录内"));

    auto reply = services.request_package(token, request.version_id, request.source_id);
    if (auto* failed = std::get_if<std::string>(&reply)) return std::unexpected(std::move(*failed));
    if (auto* outside = std::get_if<VendorOutsideLink>(&reply))
        return PluginInstallOutcome{"external", std::move(outside->url), std::nullopt};
    const std::unique_ptr<base::HttpStream> stream = std::move(std::get<VendorPackageBody>(reply).stream);

    const auto now = std::chrono::system_clock::now();
    if (now.time_since_epoch().count() < 0) return std::unexpected(unexpected_text("系统时间早于 1970-01-01"));
    const auto installed_at =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    const fs::path staging_path = base::workspace_temp_dir() /
        online_plugin_staging_name(request.version_id, now, static_cast<std::uint32_t>(::getpid()));
    if (auto made = base::ensure_dir_created(staging_path); !made) return std::unexpected(made.error());
    const PluginStagingFolder staging(staging_path);

    const auto announced = stream->head().content_length();
    if (announced) {
        if (short_of_space(staging.path(), saturating_add(*announced, online_plugin_space_reserve)))
            return std::unexpected(unexpected_text(no_space));
        if (*announced > limits.max_package_size) return std::unexpected(unexpected_text(too_large));
    }
    const fs::path package = staging.path() / "package.zip";
    auto downloaded = save_package(*stream, announced, staging.path() / "package.zip.part", package, limits);
    if (!downloaded) return std::unexpected(downloaded.error());
    // Byte for byte: an expected digest in upper case does not match.
    if ((announced && downloaded->total != *announced) ||
        (!request.expected_sha256.empty() && request.expected_sha256 != downloaded->digest))
        return std::unexpected(unexpected_text(check_failed));

    const fs::path extracted = staging.path() / "extracted";
    if (auto made = base::ensure_dir_created(extracted); !made) return std::unexpected(made.error());
    auto archive = open_archive(package);
    if (!archive) return std::unexpected(archive.error());
    const auto sum = unpacked_size(archive->get());
    if (!sum) return std::unexpected(sum.error());
    if (*sum > limits.max_unpacked_size)
        return std::unexpected(unexpected_text("安装包解压后过大，请下载 ZIP 后手动安装"));
    if (short_of_space(staging.path(), saturating_add(saturating_add(*sum, *sum), online_plugin_space_reserve)))
        return std::unexpected(unexpected_text(no_space));
    if (const auto existing = nearest_existing_folder(extensions_dir);
        existing && short_of_space(*existing, saturating_add(*sum, online_plugin_space_reserve)))
        return std::unexpected(unexpected_text("Blender 所在磁盘空间不足"));
    if (auto unpacked = unpack_plugin_package(archive->get(), extracted, limits.max_unpacked_size); !unpacked)
        return std::unexpected(unpacked.error());
    archive.value().reset();

    const auto manifest = read_manifest(extracted);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto made = base::ensure_dir_created(extensions_dir); !made) return std::unexpected(made.error());
    const fs::path target = extensions_dir / manifest->id;
    if (auto placed = place_plugin_folder(manifest->root, target); !placed) return std::unexpected(placed.error());

    InstalledPlugin record;
    record.plugin_id = request.plugin_id;
    record.slug = request.slug;
    record.name = request.name;
    record.version_id = request.version_id;
    record.version = request.version;
    record.platform = request.platform;
    record.blender_version = request.blender_version;
    record.extension_id = manifest->id;
    record.install_directory = target.string();
    record.checksum = downloaded->digest;
    record.source = "manager";
    record.installed_at = installed_at;
    record.local_only = false;
    auto saved = update_installed_plugins([&](std::vector<InstalledPlugin>& plugins) -> std::expected<void, std::string> {
        std::erase_if(plugins, [&](const InstalledPlugin& plugin) {
            return plugin.install_directory == record.install_directory ||
                   (plugin.plugin_id == record.plugin_id && plugin.blender_version == record.blender_version);
        });
        plugins.push_back(record);
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return PluginInstallOutcome{"installed", std::nullopt, std::move(record)};
}

std::expected<PluginInstallOutcome, std::string> run_online_plugin_install_task(base::NetworkTaskLimiter& limiter,
                                                                                const OnlinePluginRequest& request,
                                                                                const OnlinePluginServices& services,
                                                                                const OnlinePluginLimits& limits) {
    auto slot = limiter.acquire();
    if (!slot) return std::unexpected(slot.error());
    return download_and_install_plugin(request, services, limits);
}

}  // namespace vantorel::extensions
