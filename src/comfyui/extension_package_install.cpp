#include "comfyui/extension_package_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "comfyui/portable_install.hpp"
#include "comfyui/portable_package.hpp"
#include "comfyui/workflow_support.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/linux_programs.hpp"
#include "extensions/release_checksums.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;
using extensions::ExtensionPackageInstallResult;

namespace {

constexpr std::size_t hash_piece_bytes = 1'048'576;
constexpr std::string_view appeared_during_install_message = "安装期间目标文件夹已出现，未覆盖已有内容。";

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

std::string slashes(std::string_view text) {
    std::string out(text);
    std::ranges::replace(out, '\\', '/');
    return out;
}

// Every leading "./" dropped, "\" read as "/".
std::string archive_entry_form(std::string_view text) {
    std::string entry = slashes(text);
    std::string_view rest = entry;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return std::string(rest);
}

bool archive_holds(const std::vector<PackageEntry>& entries, const std::string& required) {
    if (required.empty()) return false;
    const std::string suffix = "/" + required;
    return std::ranges::any_of(entries, [&](const PackageEntry& listed) {
        const std::string entry = archive_entry_form(listed.path);
        return entry == required || entry.ends_with(suffix);
    });
}

// Whether anything (a link included, not followed) is at `path`; none on an error other than
// "not found".
std::expected<bool, std::error_code> something_at(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// The last check before the content moves into place, then the rename that never replaces.
std::expected<void, std::string> move_into_target(const fs::path& content, const fs::path& target) {
    const auto present = something_at(target);
    if (present && *present) return std::unexpected(std::string(appeared_during_install_message));
    if (auto moved = base::rename_no_replace(content, target); !moved)
        return std::unexpected(fmt::format("无法完成安装：{}", base::error_text(moved.error())));
    return {};
}

std::expected<std::vector<std::string>, std::string> unpack_archive(const ExtensionInstallContext& context,
                                                                    const fs::path& payload) {
    auto entries = list_package_entries(context.package);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (entries->empty()) return std::unexpected(std::string("安装包里没有可用的文件。"));
    if (!archive_holds(*entries, archive_entry_form(context.launch)))
        return std::unexpected(fmt::format("这个压缩包里没有找到 {}，请确认下载的文件。", context.launch));
    if (auto extracted = extract_package(context.package, payload); !extracted)
        return std::unexpected(std::move(extracted.error()));

    // A package usually wraps everything in one top folder; that folder is then the content.
    fs::path content = payload;
    std::error_code error;
    if (!fs::exists(payload / context.launch, error)) {
        std::vector<fs::path> top;
        for (fs::directory_iterator it(payload, error), end; !error && it != end && top.size() < 2; it.increment(error))
            top.push_back(it->path());
        if (!error && top.size() == 1) content = top.front();
    }
    // A real folder only: a link to a folder would carry its target into the install.
    if (!fs::is_directory(fs::symlink_status(content, error)))
        return std::unexpected(std::string("安装包内容不完整。"));
    // Zip archives keep no mode bits and tar archives made on Windows none that Linux runs: the
    // launch file gets its execute bits back. One that is not where the launch names it is left
    // for the launch to report.
    if (const fs::path program = content / context.launch; base::is_file(program)) {
        if (auto made = extensions::make_executable(program); !made)
            return std::unexpected(fmt::format("无法写入安装文件：{}", made.error()));
    }
    auto files = collect_installed_files(content);
    if (auto moved = move_into_target(content, context.target); !moved) return std::unexpected(moved.error());
    return files;
}

std::expected<std::vector<std::string>, std::string> unpack_executable(const ExtensionInstallContext& context,
                                                                       const fs::path& payload) {
    auto file = base::open_file(context.package, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(fmt::format("无法读取安装包：{}", base::error_text(file.error())));
    std::array<char, extensions::program_head_bytes> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(file->get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("无法读取安装包：{}", platform::errno_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < 2) return std::unexpected(std::string("无法读取安装包：文件不足两个字节"));
    const auto form = extensions::program_form_of_head(std::string_view(head.data(), got));
    if (form == extensions::ProgramForm::windows) return std::unexpected(std::string(extensions::windows_package_message));
    if (!extensions::runs_on_linux(form)) return std::unexpected(std::string("所选文件不是可执行程序。"));

    const fs::path program = payload / context.launch;
    std::error_code error;
    fs::create_directories(program.parent_path(), error);
    if (!error) fs::copy_file(context.package, program, fs::copy_options::none, error);
    if (error) return std::unexpected(fmt::format("无法写入安装文件：{}", base::error_text(error)));
    if (auto made = extensions::make_executable(program); !made)
        return std::unexpected(fmt::format("无法写入安装文件：{}", made.error()));
    if (auto moved = move_into_target(payload, context.target); !moved) return std::unexpected(moved.error());
    return std::vector<std::string>{context.launch};
}

}  // namespace

bool has_archive_extension(const fs::path& package) {
    const auto extension = base::path_extension(package);
    if (!extension) return false;
    static constexpr std::array<std::string_view, 6> archives{"zip", "tar", "bz2", "7z", "gz", "xz"};
    return std::ranges::any_of(archives,
                               [&](std::string_view known) { return platform::equals_ignore_ascii_case(*extension, known); });
}

std::expected<std::string, std::string> hash_extension_package(const fs::path& package) {
    auto file = base::open_file(package, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(fmt::format("无法读取安装包：{}", base::error_text(file.error())));
    base::Sha256Stream digest;
    std::string piece(hash_piece_bytes, '\0');
    while (true) {
        const ssize_t n = ::read(file->get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("读取安装包失败：{}", platform::errno_text(errno)));
        if (n == 0) break;
        digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return digest.finish_hex();
}

std::vector<std::string> collect_installed_files(const fs::path& root, std::size_t cap) {
    std::vector<std::string> files;
    std::vector<std::pair<fs::path, std::string>> folders{{root, ""}};  // a folder and its relative text
    while (!folders.empty()) {
        if (files.size() >= cap) break;
        auto [folder, relative] = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = base::lossy_utf8(it->path().filename().native());
            std::string entry = relative.empty() ? name : relative + "/" + name;
            std::error_code type_error;
            if (it->symlink_status(type_error).type() == fs::file_type::directory)
                folders.emplace_back(it->path(), std::move(entry));
            else
                files.push_back(slashes(entry));
        }
    }
    return files;
}

std::vector<std::string> extension_data_directories(std::string_view extension_id) {
    const auto catalog = extensions::load_extension_catalog();
    if (!catalog) return {};
    const auto found = std::ranges::find(catalog->extensions, extension_id, &extensions::ExtensionCatalogEntry::id);
    if (found == catalog->extensions.end()) return {};
    return keep_safe_relative_entries(found->data_directories);
}

std::expected<std::string, std::string> expected_extension_package_sha256(std::string_view extension_id) {
    auto catalog = extensions::load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto found = std::ranges::find(catalog->extensions, extension_id, &extensions::ExtensionCatalogEntry::id);
    if (found == catalog->extensions.end()) return std::unexpected(std::string(extensions::catalog_entry_missing_message));
    const auto app = std::ranges::find(found->downloads, std::string_view("app"), &extensions::ExtensionDownloadEntry::kind);
    if (app == found->downloads.end() || !app->sha256) return std::string();
    return std::string(platform::trim_unicode(*app->sha256));
}

std::expected<std::string, std::string> published_extension_package_sha256(std::string_view extension_id) {
    auto catalog = extensions::load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto found = std::ranges::find(catalog->extensions, extension_id, &extensions::ExtensionCatalogEntry::id);
    if (found == catalog->extensions.end()) return std::unexpected(std::string(extensions::catalog_entry_missing_message));
    const auto app = std::ranges::find(found->downloads, std::string_view("app"), &extensions::ExtensionDownloadEntry::kind);
    if (app == found->downloads.end() || platform::trim_unicode(app->checksum_url).empty()) return std::string();
    return extensions::published_asset_sha256(*app);
}

std::expected<ExtensionPackageInstallResult, std::string> unpack_extension_package(
    const ExtensionInstallContext& context) {
    const fs::path payload = context.staging / "payload";
    std::error_code error;
    fs::create_directories(payload, error);
    if (error) return std::unexpected(fmt::format("无法准备安装临时目录：{}", base::error_text(error)));

    auto files = context.archive ? unpack_archive(context, payload) : unpack_executable(context, payload);
    if (!files) return std::unexpected(std::move(files.error()));

    const std::string target_text = path_text(context.target);
    extensions::ExtensionInstallReceipt receipt;
    receipt.extension_id = context.extension_id;
    receipt.variant = "local-package";
    receipt.installed_by_manager = true;
    receipt.install_root = context.chosen_location;
    receipt.normalized_root = target_text;
    receipt.archive_bytes = context.package_bytes;
    receipt.program_files = std::move(*files);
    receipt.installed_at = base::unix_time_seconds();
    if (auto written = extensions::write_extension_install_receipt(receipt); !written)
        return std::unexpected(std::move(written.error()));

    for (const auto& name : extension_data_directories(context.extension_id)) {
        std::error_code made;
        fs::create_directories(context.target / name, made);
        // A data folder the tool would make itself on first start: the install stands without it.
        if (made) platform::log_failure(std::expected<void, std::error_code>(std::unexpected(made)),
                                        "[extension] 创建数据目录 {}", name);
    }

    const auto name = base::path_file_name(context.package);
    return ExtensionPackageInstallResult{context.extension_id,
                                         target_text,
                                         "",
                                         name ? *name : std::string(),
                                         context.package_bytes,
                                         receipt.program_files.size(),
                                         context.verified};
}

std::expected<ExtensionPackageInstallResult, std::string> install_extension_package(std::string_view extension_id,
                                                                                    const fs::path& package,
                                                                                    std::string_view chosen_location) {
    const std::string id(platform::trim_unicode(extension_id));
    auto receipt = extensions::read_extension_install_receipt(id);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (*receipt) return std::unexpected(std::string("该扩展已经安装，如需更换位置请先卸载。"));

    auto entry = extensions::find_installable_catalog_entry(id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const std::string kind(platform::trim_unicode(entry->install.kind));
    const std::string directory(platform::trim_unicode(entry->install.directory));
    const std::string launch = slashes(platform::trim_unicode(entry->install.launch));

    struct stat info{};
    if (::stat(package.c_str(), &info) != 0)
        return std::unexpected(fmt::format("无法读取所选安装包：{}", platform::errno_text(errno)));
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::string("所选路径不是文件。"));
    const auto package_bytes = static_cast<std::uint64_t>(info.st_size);
    if (package_bytes < minimum_extension_package_bytes)
        return std::unexpected(std::string("所选文件太小，不像是完整的安装包。"));

    auto expected = expected_extension_package_sha256(id);
    if (!expected) return std::unexpected(std::move(expected.error()));
    if (expected->empty()) {
        // No digest in the catalogue: the one the project publishes beside the asset, if any.
        auto published = published_extension_package_sha256(id);
        if (!published) return std::unexpected(std::move(published.error()));
        *expected = std::move(*published);
    }
    auto actual = hash_extension_package(package);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (!expected->empty() && !(expected->size() == actual->size() &&
                                platform::equals_ignore_ascii_case(*expected, *actual)))
        return std::unexpected(fmt::format("安装包校验不通过，请重新下载。期望 {}，实际 {}。", *expected, *actual));

    std::error_code error;
    const fs::path location = fs::canonical(fs::path(std::string(chosen_location)), error);
    if (error) return std::unexpected(fmt::format("无法读取所选安装位置：{}", base::error_text(error)));
    if (!fs::is_directory(location, error)) return std::unexpected(std::string("所选安装位置不是文件夹。"));

    const fs::path target = location / directory;
    const auto present = something_at(target);
    if (!present) return std::unexpected(fmt::format("无法检查安装位置：{}", base::error_text(present.error())));
    if (*present) return std::unexpected(fmt::format("所选位置已有 {} 文件夹，未覆盖已有内容。", directory));

    const bool archive = has_archive_extension(package);
    if (kind == "single-executable" && archive)
        return std::unexpected(std::string("该扩展需要可执行文件，请选择下载得到的程序文件。"));
    if (kind == "archive" && !archive)
        return std::unexpected(std::string("该扩展需要压缩包，请选择下载得到的 .tar.xz、.tar.gz 或 .zip。"));

    auto staging = create_install_staging_folder(location);
    if (!staging) return std::unexpected(std::move(staging.error()));
    auto result = unpack_extension_package(ExtensionInstallContext{*staging, package, archive, id, launch, target,
                                                                   std::string(chosen_location), package_bytes,
                                                                   !expected->empty()});
    std::error_code removal;
    fs::remove_all(*staging, removal);
    // The install's own outcome is the answer; a staging folder that stays is only reported.
    if (removal) platform::log_failure(std::expected<void, std::error_code>(std::unexpected(removal)),
                                       "[extension] 清理安装临时目录 {}", path_text(*staging));
    if (!result) {
        // The install failed: no receipt may claim it, whether or not one was written.
        platform::log_failure(extensions::delete_extension_install_receipt(id), "[extension] 删除扩展安装信息 {}", id);
    }
    return result;
}

}  // namespace vantorel::comfyui
