/*
 * Reads a workflow file from disk under strict limits and answers questions about the shape of the
 * parsed JSON. read_workflow_document goes from the cheapest test to the costliest: path text,
 * file status, bytes, then parsing, and each failure becomes a message for the user. The remaining
 * functions share no state; they tell a canvas from an API prompt and read nodes, ids and links,
 * answering "no" or nothing for values of the wrong type.
 */
#include "comfyui/workflow_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::comfyui {

namespace {

// Accepts whole numbers from 0 up. Negative numbers, floating-point ones such as 1.0 and numbers
// written as strings give nothing.
std::optional<std::uint64_t> slot_number(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) {
        // A non-negative integer may be held as a signed one.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

bool has_non_blank(const std::string& text) { return !base::trim_unicode_whitespace(text).empty(); }

std::string read_failed(std::error_code error) { return fmt::format("无法读取工作流：{}", base::error_text(error)); }

// Compares by hand in ASCII, so ".JSON" passes whatever the locale. A file named just ".json" has
// no extension by the rules of std::filesystem and is refused.
bool has_json_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() != 5) return false;  // the dot and four characters
    static constexpr std::string_view json = "json";
    for (std::size_t i = 0; i < json.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(extension[i + 1]);
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != static_cast<unsigned char>(json[i])) return false;
    }
    return true;
}

}  // namespace

// Returns at most max_bytes + 1 bytes: a result longer than max_bytes tells the caller that the
// file is too large, without reading the rest of it.
std::expected<std::string, std::error_code> read_workflow_file_bytes(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the command forever.
    auto file = base::open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::unexpected(file.error());
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= max_bytes) {
        // With a limit of 10 the first read asks for 11 bytes; a file of 20 gives 11, and the loop
        // ends. The loop condition keeps the subtraction from going below 1.
        const std::size_t wanted = std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - bytes.size());
        const ssize_t got = ::read(file->get(), buffer, wanted);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // an empty FIFO: no more bytes
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        // End of file; a short read before it just leads to another round.
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

std::expected<nlohmann::json, std::string> read_workflow_document(std::string_view path_text,
                                                                  const WorkflowFileReader& read) {
    const std::filesystem::path path{std::string(path_text)};
    if (!path.is_absolute()) return std::unexpected(std::string("工作流路径必须使用绝对路径。"));
    if (!has_json_extension(path)) return std::unexpected(std::string("只有 JSON 工作流可以直接提交运行。"));

    struct stat info {};
    // lstat describes the link itself, where stat would follow it and hide that the path is one.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(read_failed(std::error_code(errno, std::system_category())));
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("工作流路径是符号链接，已拒绝读取。"));
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::string("工作流路径不是文件。"));
    const auto too_large = [] {
        return std::unexpected(fmt::format("工作流文件超过 {} MB 安全上限。", max_workflow_file_bytes / (1024 * 1024)));
    };
    // Refuses by the reported size before any byte is read; the size is tested again on the bytes
    // themselves.
    if (static_cast<std::uint64_t>(info.st_size) > max_workflow_file_bytes) return too_large();

    auto bytes = read(path, max_workflow_file_bytes);
    if (!bytes) {
        // O_NOFOLLOW meets a link put in the file's place since it was examined.
        if (bytes.error() == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(std::string("工作流路径是符号链接，已拒绝读取。"));
        return std::unexpected(read_failed(bytes.error()));
    }
    // A file that grew since it was examined is held to the same ceiling.
    if (bytes->size() > max_workflow_file_bytes) return too_large();

    // The JSON reader would pass over a byte-order mark unseen; a workflow must not begin with one.
    if (bytes->starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("工作流 JSON 无效：[json.exception.parse_error.101] parse error at line 1, "
                                           "column 1: syntax error while parsing value - unexpected UTF-8 byte-order mark"));
    // The parser reports bad input by throwing; the exception stops here and becomes an error text
    // like the other failures.
    try {
        return nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("工作流 JSON 无效：{}", error.what()));
    }
}

// A node counts as inactive only when its mode is the integer 2 or 4; without a mode, or with one
// of another type, it is active.
bool is_inactive_node(const nlohmann::json& node) {
    if (!node.is_object()) return false;
    const auto mode = node.find("mode");
    if (mode == node.end() || !mode->is_number_integer()) return false;
    if (mode->is_number_unsigned()) {
        const auto value = mode->get<std::uint64_t>();
        return value == 2 || value == 4;
    }
    const auto value = mode->get<std::int64_t>();
    return value == 2 || value == 4;
}

bool is_note_node(std::string_view class_type) { return class_type == "Note" || class_type == "MarkdownNote"; }

// Gives ids one form, so that the number 5 and the string "5" compare equal. Other types are no
// id.
std::optional<std::string> node_id_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

// Reads both forms of a link, an object with named keys or an array by position. [9, 4, 0, 7, 1,
// "MODEL"] gives id "9", from node "4" slot 0 to node "7" slot 1; elements after the fifth are
// ignored.
std::optional<CanvasLink> parse_ui_workflow_link(const nlohmann::json& value) {
    // These point into the caller's value and are used only during this call; nothing is copied
    // until the parts are converted.
    const nlohmann::json* parts[5] = {};
    if (value.is_object()) {
        static constexpr const char* keys[5] = {"id", "origin_id", "origin_slot", "target_id", "target_slot"};
        for (int i = 0; i < 5; ++i) {
            const auto found = value.find(keys[i]);
            if (found == value.end()) return std::nullopt;
            parts[i] = &*found;
        }
    } else if (value.is_array() && value.size() >= 5) {
        for (std::size_t i = 0; i < 5; ++i) parts[i] = &value[i];
    } else {
        return std::nullopt;
    }
    auto id = node_id_text(*parts[0]);
    auto origin = node_id_text(*parts[1]);
    const auto origin_slot = slot_number(*parts[2]);
    auto target = node_id_text(*parts[3]);
    const auto target_slot = slot_number(*parts[4]);
    // All five parts must be usable, since a link with one end unknown cannot be followed.
    if (!id || !origin || !origin_slot || !target || !target_slot) return std::nullopt;
    return CanvasLink{std::move(*id), std::move(*origin), *origin_slot, std::move(*target), *target_slot};
}

// Both arrays must be present, though either may be empty.
bool is_canvas_workflow(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    const auto nodes = document.find("nodes");
    const auto links = document.find("links");
    return nodes != document.end() && nodes->is_array() && links != document.end() && links->is_array();
}

std::expected<std::size_t, std::string> validate_api_workflow(const nlohmann::json& document) {
    if (!document.is_object()) return std::unexpected(std::string("工作流不是 ComfyUI API 对象格式。"));
    const auto nodes = document.find("nodes");
    const auto links = document.find("links");
    // One of the two arrays is enough to refuse the document as a canvas. A prompt whose node id
    // happens to be "nodes" is not caught, as its value is an object.
    if ((nodes != document.end() && nodes->is_array()) || (links != document.end() && links->is_array()))
        return std::unexpected(std::string(
            "该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。"));
    if (document.empty()) return std::unexpected(std::string("ComfyUI API 工作流没有节点。"));
    // nlohmann::json keeps object members sorted by their names' bytes.
    for (const auto& [id, node] : document.items()) {
        // The first bad node in byte order is the one named, so "10" is reported before "9".
        if (!node.is_object()) return std::unexpected(fmt::format("节点 {} 不是有效的 API 节点对象。", id));
        const auto class_type = node.find("class_type");
        if (class_type == node.end() || !class_type->is_string() || !has_non_blank(class_type->get<std::string>()))
            return std::unexpected(
                fmt::format("节点 {} 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。", id));
        const auto inputs = node.find("inputs");
        // Inputs may be missing, but when the key is there it must hold an object; null is
        // refused.
        if (inputs != node.end() && !inputs->is_object())
            return std::unexpected(fmt::format("节点 {} 的 inputs 不是对象。", id));
    }
    // Every member has passed as a node by now, so this is the number of nodes.
    return document.size();
}

}  // namespace vantorel::comfyui
