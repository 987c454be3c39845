#include "comfyui/custom_node_install.hpp"
#include "comfyui/install_process.hpp"
#include "comfyui/install_settings.hpp"
#include "platform/captured_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/captured_run.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/zip_entries.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/installation.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

namespace {

std::atomic<std::uint64_t> next_extraction_number{1};

constexpr std::uint32_t file_type_bits = 0070000;

struct ZipClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string unexpected_text(std::string_view text) { return std::string(text); }

bool is_folder_entry(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The components of an entry name, "\" read as "/" and empty components dropped ("." and ".."
// kept), or none when the name is absolute or climbs above its start.
std::optional<std::vector<std::string_view>> enclosed_components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty()) {
            if (part == "..") {
                if (--depth < 0) return std::nullopt;
            } else if (part != ".") {
                ++depth;
            }
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Empty when the component may name a file or folder, else the refusal.
std::string component_refusal(std::string_view part) {
    if (part == "." || part == "..") return "节点 ZIP 包包含不安全路径。";
    if (!base::is_valid_utf8(part) || !is_safe_file_name(part)) return "节点 ZIP 包包含不安全目录名。";
    return {};
}

// One entry as both passes read it.
struct ZipEntry {
    std::string_view name;
    bool folder = false;
    std::vector<std::string_view> components;
    std::uint32_t mode = 0;  // 0 unless made on Unix
};

std::expected<ZipEntry, std::string> read_entry(zip_t* archive, zip_uint64_t index) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (!name || zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return std::unexpected(fmt::format("无法读取节点 ZIP 条目：{}", zip_strerror(archive)));
    ZipEntry entry;
    entry.name = name;
    entry.folder = is_folder_entry(entry.name);
    if (system == ZIP_OPSYS_UNIX) entry.mode = attributes >> 16;
    if (!entry.folder && (entry.mode & file_type_bits) != 0)
        return std::unexpected(unexpected_text("节点 ZIP 包包含链接或特殊文件，已拒绝安装。"));
    auto components = enclosed_components(entry.name);
    if (!components) return std::unexpected(unexpected_text("节点 ZIP 包包含越界路径，已拒绝安装。"));
    entry.components = std::move(*components);
    if (entry.components.size() >= 2)
        if (auto refusal = component_refusal(entry.components.front()); !refusal.empty())
            return std::unexpected(std::move(refusal));
    return entry;
}

// Both passes over the open archive into the (empty) extraction folder.
std::expected<void, std::string> extract_custom_node_archive(zip_t* archive, const std::filesystem::path& extraction) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 1 || static_cast<std::uint64_t>(count) > custom_node_entry_limit)
        return std::unexpected(unexpected_text("节点 ZIP 包为空或文件数量超过安全上限。"));
    const auto entries = static_cast<zip_uint64_t>(count);

    // Pass 1: the file entries decide whether everything lies under one root folder.
    std::optional<std::string> root;
    bool single_root = true;
    bool any_file = false;
    for (zip_uint64_t i = 0; i < entries; ++i) {
        const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
        if (raw && is_folder_entry(raw)) continue;
        auto entry = read_entry(archive, i);
        if (!entry) return std::unexpected(std::move(entry.error()));
        any_file = true;
        if (entry->components.size() < 2) {
            single_root = false;
        } else if (!root) {
            root = std::string(entry->components.front());
        } else if (*root != entry->components.front()) {
            single_root = false;
        }
    }
    single_root = single_root && any_file;

    // Pass 2: every entry, the root stripped.
    std::uint64_t declared_total = 0;
    std::uint64_t written_total = 0;
    std::uint64_t files_written = 0;
    for (zip_uint64_t i = 0; i < entries; ++i) {
        auto entry = read_entry(archive, i);
        if (!entry) return std::unexpected(std::move(entry.error()));
        std::span<const std::string_view> rest(entry->components);
        if (single_root && !rest.empty()) rest = rest.subspan(1);
        std::filesystem::path relative;
        for (const auto part : rest) {
            if (auto refusal = component_refusal(part); !refusal.empty()) return std::unexpected(std::move(refusal));
            relative /= std::string(part);
        }
        if (rest.empty()) continue;
        const auto destination = extraction / relative;
        std::error_code ec;
        if (entry->folder) {
            std::filesystem::create_directories(destination, ec);
            if (ec) return std::unexpected(fmt::format("无法创建节点目录：{}", ec.message()));
            continue;
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            return std::unexpected(fmt::format("无法读取节点 ZIP 条目：{}", zip_strerror(archive)));
        if (stat.size > std::numeric_limits<std::uint64_t>::max() - declared_total)
            return std::unexpected(unexpected_text("节点 ZIP 解压大小溢出。"));
        declared_total += stat.size;
        if (declared_total > custom_node_unpacked_limit)
            return std::unexpected(unexpected_text("节点 ZIP 解压后超过 2 GiB 安全上限。"));
        if (!destination.has_parent_path()) return std::unexpected(unexpected_text("节点目标文件父目录不可用。"));
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("无法创建节点目录：{}", ec.message()));
        platform::UniqueFd file(
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.valid()) return std::unexpected(fmt::format("无法写入节点文件：{}", platform::errno_text(errno)));
        std::unique_ptr<zip_file_t, ZipFileClose> data(zip_fopen_index(archive, i, 0));
        if (!data) return std::unexpected(fmt::format("无法解压节点文件：{}", zip_strerror(archive)));
        // The declared sizes bound what is really written, so a header that understates an entry
        // cannot fill the disk.
        auto copied = base::copy_zip_entry(data.get(), file.get(), stat.size, written_total, custom_node_unpacked_limit);
        if (!copied) {
            using Kind = base::ZipCopyFailure::Kind;
            const auto& failure = copied.error();
            const std::string cause = failure.kind == Kind::Read || failure.kind == Kind::Write
                                          ? failure.text
                                          : std::string("解压内容超过声明大小");
            return std::unexpected(fmt::format("无法解压节点文件：{}", cause));
        }
        ++files_written;
    }
    struct stat init {};
    if (files_written == 0 || ::lstat((extraction / "__init__.py").c_str(), &init) != 0 || !S_ISREG(init.st_mode))
        return std::unexpected(unexpected_text("节点 ZIP 缺少根目录 __init__.py，已拒绝安装。"));
    return {};
}

}  // namespace

void set_next_custom_node_extraction_number(std::uint64_t number) { next_extraction_number.store(number); }

std::expected<std::filesystem::path, std::string> install_custom_node_zip(const std::filesystem::path& archive,
                                                                          const std::filesystem::path& comfyui_root) {
    const auto stem = archive.filename().empty() ? std::string() : archive.stem().string();
    if (stem.empty() || !base::is_valid_utf8(stem)) return std::unexpected(unexpected_text("节点压缩包文件名不可用。"));
    if (!is_safe_file_name(stem) || stem.front() == '.')
        return std::unexpected(unexpected_text("节点安装目录名不安全。"));
    auto custom_nodes = resolve_download_target_directory(comfyui_root, "custom_nodes", custom_node_first_parts);
    if (!custom_nodes) return std::unexpected(std::move(custom_nodes.error()));
    const auto target = *custom_nodes / stem;

    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return target;
        return std::unexpected(unexpected_text("节点目标路径已存在，且不是可接受的目录。"));
    }
    if (errno != ENOENT) return std::unexpected(unexpected_text("节点目标路径已存在，且不是可接受的目录。"));

    const auto extraction =
        *custom_nodes / fmt::format("{}{}", custom_node_extraction_prefix, next_extraction_number.fetch_add(1));
    if (::mkdir(extraction.c_str(), 0755) != 0)
        return std::unexpected(fmt::format("无法创建节点临时目录：{}", platform::errno_text(errno)));

    auto installed = [&]() -> std::expected<void, std::string> {
        platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(fmt::format("无法打开节点 ZIP 包：{}", platform::errno_text(errno)));
        int code = 0;
        std::unique_ptr<zip_t, ZipClose> zip(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
        if (!zip) return std::unexpected(fmt::format("节点 ZIP 包已损坏：{}", base::zip_error_code_text(code)));
        (void)fd.release();  // libzip owns the descriptor once the archive is open
        if (auto extracted = extract_custom_node_archive(zip.get(), extraction); !extracted) return extracted;
        if (auto renamed = base::rename_no_replace(extraction, target); !renamed)
            return std::unexpected(fmt::format("无法完成节点目录原子安装：{}", renamed.error().message()));
        return {};
    }();
    if (!installed) {
        platform::log_failure(base::remove_path_if_exists(extraction), "[comfyui] removing the node extraction folder {}",
                              extraction.string());
        return std::unexpected(std::move(installed.error()));
    }
    return target;
}

std::expected<void, std::string> install_custom_node_requirements(const std::filesystem::path& package_folder,
                                                                  const std::optional<std::string>& python,
                                                                  const std::shared_ptr<std::atomic<bool>>& cancel_flag) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(package_folder / "requirements.txt", ec)) return {};
    if (!python) return std::unexpected(unexpected_text("未找到嵌入式 Python，无法安装节点依赖。"));
    platform::ProcessLaunch launch;
    launch.program = *python;
    launch.arguments = {"-m", "pip", "install", "-r", "requirements.txt"};
    launch.working_directory = package_folder;
    const auto limit = comfyui_install_settings()->custom_node_pip_time_limit;
    auto run = run_install_step(std::move(launch), InstallStepLimits{limit, install_step_output_tail}, cancel_flag);
    if (!run) return std::unexpected(fmt::format("无法启动 pip：{}", run.error()));
    if (run->cancelled) return std::unexpected(std::string("节点依赖安装已取消。"));
    if (run->timed_out)
        return std::unexpected(fmt::format("pip 安装依赖超时（超过 {}），已停止：{}", install_step_limit_text(limit),
                                           install_step_failure_text(*run)));
    if (run->exit_code != 0)
        return std::unexpected(fmt::format("pip 安装依赖失败：{}", base::lossy_utf8(run->err_tail)));
    return {};
}

std::expected<std::string, std::string> download_and_install_custom_node(const std::filesystem::path& settings_path,
                                                                         std::string_view repo,
                                                                         std::string_view package_name) {
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    if (!is_safe_file_name(package_name) || package_name.front() == '.')
        return std::unexpected(unexpected_text("节点包名不安全。"));

    const std::filesystem::path comfyui_root = installation->comfyui_root;
    const auto area = comfyui_root / "custom_nodes" / std::string(custom_node_download_area);
    const auto work = area / std::string(package_name);
    std::error_code ec;
    std::filesystem::create_directories(area, ec);
    if (ec) fmt::print(stderr, "[comfyui] creating the node download area {}: {}\n", area.string(), ec.message());
    platform::log_failure(base::remove_path_if_exists(work), "[comfyui] removing an earlier node work folder {}",
                          work.string());
    if (auto created = base::ensure_dir_created(work); !created)
        return std::unexpected(fmt::format("无法创建下载临时目录：{}", created.error()));
    const auto remove_work = [&] {
        platform::log_failure(base::remove_path_if_exists(work), "[comfyui] removing the node work folder {}",
                              work.string());
    };

    auto archive = fetch_custom_node_archive(repo, package_name, work);
    if (!archive) {
        remove_work();
        return std::unexpected(std::move(archive.error()));
    }
    auto package = install_custom_node_zip(*archive, comfyui_root);
    remove_work();
    if (!package) return std::unexpected(std::move(package.error()));
    if (auto requirements = install_custom_node_requirements(*package, installation->python_executable); !requirements)
        return std::unexpected(std::move(requirements.error()));
    return fmt::format("已安装 {}", package_name);
}

}  // namespace vantorel::comfyui
