#include "comfyui/application_input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/window_pickers.hpp"
#include "comfyui/application_inputs.hpp"
#include "comfyui/file_checks.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(PreparedApplicationInput,
    VANTOREL_FIELD(filename, "filename", Required),
    VANTOREL_FIELD(media_type, "mediaType", Required),
    VANTOREL_FIELD(bytes, "bytes", Required),
    VANTOREL_FIELD(copied, "copied", Required))

VANTOREL_RECORD_TABLE(MissingWorkflowInput,
    VANTOREL_FIELD(node_id, "nodeId", Required),
    VANTOREL_FIELD(input_name, "inputName", Required),
    VANTOREL_FIELD(label, "label", Required),
    VANTOREL_FIELD(media_type, "mediaType", Required),
    VANTOREL_FIELD(current_value, "currentValue", Required))

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_a_file_message = "待放大文件不是有效文件。";

fs::path input_folder(const fs::path& comfyui_root) { return comfyui_root / "input"; }

// The file name of a path as text; none when it has none or it is not valid UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !platform::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Creates `name` in the folder exclusively; EEXIST says the name is taken.
std::expected<platform::UniqueFd, int> create_exclusive(const fs::path& folder, const std::string& name) {
    const fs::path target = folder / name;
    while (true) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) return platform::UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::string copy_failed(std::string_view cause) { return fmt::format("拷贝到 ComfyUI input 失败：{}", cause); }

}  // namespace

std::optional<std::string_view> accepted_input_media_type(std::string_view extension) {
    for (std::string_view image : {"png", "jpg", "jpeg", "webp", "bmp", "gif", "tif", "tiff"})
        if (extension == image) return "image";
    for (std::string_view video : {"mp4", "mov", "mkv", "avi", "m4v", "webm"})
        if (extension == video) return "video";
    for (std::string_view audio : {"mp3", "wav", "ogg", "oga", "m4a", "aac", "flac"})
        if (extension == audio) return "audio";
    return std::nullopt;
}

std::string sanitize_input_file_name(std::string_view name) {
    std::string safe;
    safe.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(name, pos, cp);
        const unsigned char byte = static_cast<unsigned char>(name[pos]);
        if (length == 1 && ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.'))
            safe.push_back(static_cast<char>(byte));
        else
            safe.push_back('_');
        // A byte that is not UTF-8 counts as one character.
        pos += length == 0 ? 1 : length;
    }
    if (safe.empty()) return "input";
    if (safe.front() == '.') return "input_" + safe;
    return safe;
}

std::expected<void, std::string> copy_input_file_descriptors(int source_fd, int target_fd) {
    bool kernel_copy = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t n = 0;
        if (kernel_copy) {
            n = ::copy_file_range(source_fd, nullptr, target_fd, nullptr, std::size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1 << 20);
            n = ::read(source_fd, buffer.data(), buffer.size());
            if (n > 0) {
                if (auto written = base::write_all(target_fd, {}, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                    !written)
                    return std::unexpected(base::error_text(written.error()));
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::errno_text(errno));
        }
        if (n == 0) return {};
    }
}

std::expected<PreparedApplicationInput, std::string> prepare_application_input_file(
    const fs::path& comfyui_root, std::string_view source_path, const InputFilePreparation& preparation) {
    const fs::path source(base::clean_root_text(source_path));
    if (!source.is_absolute()) return std::unexpected(std::string("待放大文件路径必须是绝对路径。"));

    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0)
        return std::unexpected(fmt::format("无法读取待放大文件：{}", platform::errno_text(errno)));
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("待放大文件是符号链接，已拒绝读取。"));
    // Folders, and also pipes and devices: opening a pipe would wait for a writer and a device
    // could be read without end.
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(not_a_file_message));
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    if (bytes > max_application_input_bytes)
        return std::unexpected(fmt::format("待放大文件超过 {} GB 安全上限。", max_application_input_bytes >> 30));

    const std::string extension = source.extension().string();
    const auto media_type = extension.size() > 1 && platform::is_valid_utf8(extension)
                                ? accepted_input_media_type(platform::ascii_lowercase(extension.substr(1)))
                                : std::nullopt;
    if (!media_type) return std::unexpected(std::string(unsupported_input_file_message));

    const fs::path folder = input_folder(comfyui_root);
    // Compared as texts: a different spelling of the same folder only costs a copy.
    if (paths_equal_ignoring_case(source.parent_path(), folder)) {
        auto name = utf8_file_name(source);
        if (!name) return std::unexpected(std::string("待放大文件名无效。"));
        return PreparedApplicationInput{std::move(*name), std::string(*media_type), bytes, false};
    }

    std::error_code created;
    fs::create_directories(folder, created);
    if (created || !folder_at(folder))
        return std::unexpected(fmt::format("无法创建 ComfyUI input 目录：{}",
                                           created ? base::error_text(created) : platform::errno_text(ENOTDIR)));

    // Opened before any name is taken, so a source that cannot be read leaves nothing behind.
    const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (source_fd < 0) {
        if (errno == ELOOP) return std::unexpected(std::string("待放大文件是符号链接，已拒绝读取。"));
        return std::unexpected(copy_failed(platform::errno_text(errno)));
    }
    const platform::UniqueFd input(source_fd);
    // What was opened must still be the regular file examined above.
    if (::fstat(input.get(), &info) != 0) return std::unexpected(copy_failed(platform::errno_text(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(not_a_file_message));

    const std::string name = sanitize_input_file_name(utf8_file_name(source).value_or("input"));
    const std::uint64_t ms = preparation.now_millis ? preparation.now_millis() : base::unix_time_millis();
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = n == 1 ? fmt::format("vantorel_{}_{}", ms, name) : fmt::format("vantorel_{}_{}_{}", ms, n, name);
        struct stat existing {};
        if (::lstat((folder / candidate).c_str(), &existing) == 0) continue;
        auto target = create_exclusive(folder, candidate);
        if (!target) {
            // Taken between the test and the creation: the next number.
            if (target.error() == EEXIST) continue;
            return std::unexpected(copy_failed(platform::errno_text(target.error())));
        }
        auto copied = preparation.copy(input.get(), target->get());
        if (copied) {
            if (auto closed = target->close(); !closed) copied = std::unexpected(base::error_text(closed.error()));
        }
        if (!copied) {
            // The partial copy is ours alone: nobody else could have opened the new name yet.
            platform::log_failure(base::remove_path_if_exists(folder / candidate),
                                  "[comfyui] removing the partial input copy {}", (folder / candidate).string());
            return std::unexpected(copy_failed(copied.error()));
        }
        return PreparedApplicationInput{std::move(candidate), std::string(*media_type), bytes, true};
    }
}

std::expected<PreparedApplicationInput, std::string> prepare_comfyui_application_input(
    const fs::path& settings_path, std::string_view source_path, const InputFilePreparation& preparation) {
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    return prepare_application_input_file(installation->comfyui_root, source_path, preparation);
}

std::expected<std::vector<MissingWorkflowInput>, std::string> list_missing_media_inputs(const nlohmann::json& document,
                                                                                      const fs::path& comfyui_root) {
    if (auto checked = validate_api_workflow(document); !checked) return std::unexpected(std::move(checked.error()));
    const fs::path folder = input_folder(comfyui_root);
    const auto feeding = collect_output_feeding_nodes(document);
    std::vector<MissingWorkflowInput> missing;
    for (const auto& [node_id, node] : document.items()) {
        if (feeding && !feeding->contains(node_id)) continue;
        if (!node.is_object()) continue;
        const auto inputs = node.find("inputs");
        if (inputs == node.end() || !inputs->is_object()) continue;
        for (const auto& [input_name, value] : inputs->items()) {
            const auto kind = application_media_kind(node, input_name);
            if (!kind || !value.is_string()) continue;
            const auto& current = value.get_ref<const std::string&>();
            if (!current.empty() && regular_file_at(folder / current)) continue;
            missing.push_back(MissingWorkflowInput{node_id, input_name, media_input_label(node_id, input_name, node),
                                                   std::string(input_kind_text(*kind)), current});
        }
    }
    return missing;
}

std::expected<std::vector<MissingWorkflowInput>, std::string> detect_missing_workflow_inputs(
    const fs::path& settings_path, std::string_view path) {
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    auto document = read_workflow_document(base::clean_root_text(path));
    if (!document) return std::unexpected(std::move(document.error()));
    return list_missing_media_inputs(*document, installation->comfyui_root);
}

std::optional<InputFileDialog> input_file_dialog(std::string_view media_type) {
    const auto type = platform::ascii_lowercase(platform::trim_unicode(media_type));
    if (type == "file") return InputFileDialog{"选择文件", "所有文件", "*.*"};
    if (type == "image") return InputFileDialog{"选择图片", "图片", "*.png;*.jpg;*.jpeg;*.webp;*.bmp;*.gif;*.tif;*.tiff"};
    if (type == "video") return InputFileDialog{"选择视频", "视频", "*.mp4;*.webm;*.mov;*.mkv;*.avi;*.flv;*.wmv;*.m4v"};
    if (type == "audio") return InputFileDialog{"选择音频", "音频", "*.mp3;*.wav;*.flac;*.ogg;*.m4a;*.aac"};
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> select_comfyui_application_input_file(
    platform::AppHandle& app, std::string_view media_type) {
    const auto dialog = input_file_dialog(media_type);
    if (!dialog) return std::unexpected(std::string("不支持的 ComfyUI 输入文件类型。"));
    platform::FileFilter filter{std::string(dialog->filter_name), {}};
    for (std::string_view rest = dialog->patterns; !rest.empty();) {
        const auto end = rest.find(';');
        filter.patterns.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    auto picked = app.pick_files(base::foreground_window_label(app), dialog->title, {filter}, false);
    if (!picked) {
        // Code 0 is the dialog closed without a choice.
        if (picked.error().code == 0) return std::optional<std::string>{};
        return std::unexpected(fmt::format("无法打开文件选择器（错误代码 {}）。", picked.error().code));
    }
    if (picked->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(picked->front()));
}

}  // namespace vantorel::comfyui
