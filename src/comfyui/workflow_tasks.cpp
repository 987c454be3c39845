/*
 * Reports the state and outputs of a submitted ComfyUI prompt, and cancels one, over the local
 * server's HTTP interface. Both commands begin with start_task_command, which yields the id,
 * installation and client. A state query asks the history first, where a found entry becomes a
 * task whose output files are then opened to the web view; without an entry the queue decides
 * between running, queued and stopped. Cancelling posts a delete to the queue, then reads the
 * queue and interrupts only when the prompt is shown running. Failures travel as message texts in
 * std::expected, and nothing is kept between calls.
 */
#include "comfyui/workflow_tasks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/http_status_text.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_client.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiWorkflowOutput,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(node_id, "nodeId", Required),
    VANTOREL_FIELD(filename, "filename", Required),
    VANTOREL_FIELD(subfolder, "subfolder", Required),
    VANTOREL_FIELD(file_type, "fileType", Required),
    VANTOREL_FIELD(media_type, "mediaType", Required),
    VANTOREL_FIELD(url, "url", Required),
    VANTOREL_FIELD(local_path, "localPath", Optional),
    VANTOREL_FIELD(bytes, "bytes", Optional))

VANTOREL_RECORD_TABLE(ComfyUiWorkflowTask,
    VANTOREL_FIELD(prompt_id, "promptId", Required),
    VANTOREL_FIELD(status, "status", Required),
    VANTOREL_FIELD(message, "message", Required),
    VANTOREL_FIELD(outputs, "outputs", Required))

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pairs a list name in a node's history output with the media type reported for its items.
struct OutputKind {
    std::string_view key;
    std::string_view media_type;
};
// The order here is the order in which one node's outputs are listed. The key also becomes part of
// each output id, so renaming one changes the ids.
constexpr std::array<OutputKind, 5> output_kinds{{
    {"images", "image"}, {"gifs", "video"}, {"videos", "video"}, {"audio", "audio"}, {"files", "file"}}};

// Answers null both for a missing key and for a value that is no object, so callers can probe
// server replies of unexpected shape without exceptions. The pointer is valid only as long as the
// object is alive and unchanged.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing member and one of another type both read as empty text, which callers treat as absent.
std::string trimmed_string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return {};
    return std::string(platform::trim_unicode(value->get_ref<const std::string&>()));
}

// The status text of a history entry, ASCII-lower-cased, and whether it is marked incomplete.
std::pair<std::string, bool> history_status(const json& entry) {
    // The status may be an object with "status_str" and "completed", or a plain string. Anything
    // else gives empty text and not incomplete, which workflow_task_from_history reads as
    // completed.
    const json* status = member(entry, "status");
    std::string text;
    bool incomplete = false;
    if (status && status->is_object()) {
        if (const json* words = member(*status, "status_str"); words && words->is_string()) {
            text = words->get<std::string>();
        }
        const json* completed = member(*status, "completed");
        // Only an explicit false marks the entry incomplete; a missing or non-boolean "completed"
        // does not.
        incomplete = completed && completed->is_boolean() && !completed->get<bool>();
    } else if (status && status->is_string()) {
        text = status->get<std::string>();
    }
    return {platform::ascii_lowercase(text), incomplete};
}

// The size of a regular file at the path that is not itself a link.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    // lstat looks at the path itself, so a link gives no size even when it leads to a regular
    // file.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Turns one item of a node's output list into a record with its view address and, where the names
// allow it, its local path. An item without a usable filename, or a base address that does not
// parse, yields none and the caller goes on with the next item.
std::optional<ComfyUiWorkflowOutput> output_of_item(const json& item, const std::string& node_id, const OutputKind& kind,
                                                    std::size_t index, const ComfyUiInstallation& installation,
                                                    const std::string& base_url) {
    std::string filename = trimmed_string_member(item, "filename");
    if (filename.empty()) return std::nullopt;
    ComfyUiWorkflowOutput output;
    output.subfolder = trimmed_string_member(item, "subfolder");
    const json* type = member(item, "type");
    output.file_type = "output";
    // Comparing JSON with a text is false for other value types, so get<std::string>() runs only
    // on a string. Unknown types fall back to "output", which also limits the folder joined into
    // the local path to these three names.
    if (type && (*type == "temp" || *type == "input" || *type == "output")) output.file_type = type->get<std::string>();

    const auto view = platform::parse_url(base_url + "/view");
    if (!view) return std::nullopt;
    auto address = *view;
    const std::string pairs =
        platform::form_urlencode({{"filename", filename}, {"subfolder", output.subfolder}, {"type", output.file_type}});
    // A query the address already carries stays in front, joined with "&"; otherwise the three
    // pairs are the whole query.
    address.query = address.query && !address.query->empty() ? *address.query + "&" + pairs : pairs;
    output.url = address.href();

    // The path is set whenever subfolder and filename are made of plain names, even if no file is
    // there; `bytes` is then left empty. When a name is refused, the output is still reported with
    // its address alone.
    if (const auto path =
            comfyui_output_local_path(installation.comfyui_root, output.file_type, output.subfolder, filename)) {
        output.local_path = path->string();
        output.bytes = regular_file_size(*path);
    }
    // Node "9", list "images", index 0 and file "a.png" give "9:images:0:a.png". This must come
    // before `filename` is moved from below.
    output.id = fmt::format("{}:{}:{}:{}", node_id, kind.key, index, filename);
    output.node_id = node_id;
    output.filename = std::move(filename);
    output.media_type = std::string(kind.media_type);
    return output;
}

// Appends the components of `text` to `path`; false when one is not a plain name.
bool append_plain_components(fs::path& path, std::string_view text) {
    // An empty text adds nothing and is accepted, as for an output without a subfolder.
    if (text.empty()) return true;
    if (text.front() == '/' || text.front() == '\\') return false;  // a root
    // A drive ("C:", "C:x", "C:\x"), as ComfyUI's own system would read the text.
    if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        return false;
    }
    // Both separators split on every platform: "a//b\c" appends a, b and c, as empty pieces are
    // skipped. A trailing separator leaves `start` equal to the size, which the loop bound admits
    // for one last empty piece. On a refusal the pieces before it are already appended, so the
    // caller must drop the path.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of("/\\", start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece == "." || piece == "..") return false;
        if (!piece.empty()) path /= std::string(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::string base_url_of(const ComfyUiInstallation& installation) {
    std::string_view url = installation.url;
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// The body of one request's answer, read under the 1 MiB limit: `failed` prefixes a failed
// request and a refused status. A reply with the status `unread_status` answers none unread.
std::expected<std::optional<std::string>, std::string> read_answer(const base::HttpClient& client,
                                                                   base::HttpRequest request, std::string_view failed,
                                                                   std::optional<long> unread_status = std::nullopt) {
    // The result has three outcomes: an error text, an empty optional for the status left unread,
    // or the body.
    auto reply = read_comfyui_response_limited(client, std::move(request), comfyui_response_limit, unread_status);
    if (!reply) return std::unexpected(fmt::format("{}{}", failed, reply.error().message));
    // Has to precede the body check, since this reply's body was not read.
    if (unread_status && reply->status == *unread_status) return std::nullopt;
    // A body that could not be read is reported with its own message, without the prefix, and
    // before the status is judged.
    if (!reply->body) return std::unexpected(std::move(reply->body.error()));
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(fmt::format("{}HTTP {}", failed, base::http_status_text(reply->status)));
    }
    return std::move(*reply->body);
}

// Converts the parser's exception into an error text, so that invalid JSON from the server travels
// the same way as a failed request.
std::expected<json, std::string> parse_answer(const std::string& body, std::string_view invalid) {
    try {
        return json::parse(body);
    } catch (const json::exception& error) {
        return std::unexpected(fmt::format("{}{}", invalid, error.what()));
    }
}

std::expected<json, std::string> read_queue(const base::HttpClient& client, const std::string& base_url) {
    base::HttpRequest request;
    request.url = base_url + "/queue";
    const auto body = read_answer(client, std::move(request), "读取 ComfyUI 队列失败：");
    if (!body) return std::unexpected(body.error());
    // No unread status was passed to read_answer, so a success holds a body and the double
    // dereference is valid.
    return parse_answer(**body, "ComfyUI 返回了无效队列记录：");
}

// A POST whose answer only has to be a success; `failed` prefixes every failure.
std::expected<void, std::string> post_expecting_success(const base::HttpClient& client, std::string url,
                                                        std::optional<std::string> body, std::string_view failed) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // The header depends on `body` being present, so it is set before the body is moved into the
    // request. A request without a body, such as the interrupt, carries no content type.
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    const auto answer = read_answer(client, std::move(request), failed);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// What both commands do first: the trimmed id, the installation and a client.
struct TaskStart {
    std::string prompt_id;
    ComfyUiInstallation installation;
    base::HttpClientHandle client;
};

// The id is checked first, so an empty or overlong one is refused before the settings are read or
// a client is built. The length limit counts bytes after trimming.
std::expected<TaskStart, std::string> start_task_command(const fs::path& settings_path, std::string_view prompt_id,
                                                         std::chrono::milliseconds timeout) {
    const std::string_view id = platform::trim_unicode(prompt_id);
    if (id.empty() || id.size() > max_prompt_id_bytes) return std::unexpected(std::string(invalid_prompt_id_message));
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    auto client = build_comfyui_local_client(timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    return TaskStart{std::string(id), std::move(*installation), std::move(*client)};
}

ComfyUiWorkflowTask task_without_outputs(std::string prompt_id, std::string_view status, std::string_view message) {
    return {std::move(prompt_id), std::string(status), std::string(message), {}};
}

}  // namespace

// Searches the whole value recursively and compares complete strings, so "abc" does not match
// "abcd". Object keys are not compared, and numbers, booleans and null do not match.
bool json_contains_string(const json& value, std::string_view text) {
    if (value.is_string()) return value.get_ref<const std::string&>() == text;
    if (value.is_array() || value.is_object()) {
        for (const json& inner : value) {  // object iteration yields the member values
            if (json_contains_string(inner, text)) return true;
        }
    }
    return false;
}

// Looks for the id anywhere inside each list, so the result does not depend on where a queue entry
// places it. Running is tested first and wins if the id is in both lists; none means the prompt is
// in neither.
std::optional<QueuedPromptStatus> queue_status_of_prompt(const json& queue, std::string_view prompt_id) {
    if (const json* running = member(queue, "queue_running"); running && json_contains_string(*running, prompt_id)) {
        return QueuedPromptStatus{"running", std::string(task_running_message)};
    }
    if (const json* pending = member(queue, "queue_pending"); pending && json_contains_string(*pending, prompt_id)) {
        return QueuedPromptStatus{"queued", std::string(task_queued_message)};
    }
    return std::nullopt;
}

// Builds the path from text alone without touching the disk, so the file need not exist.
// `file_type` is joined as given: the caller must pass a plain folder name, as output_of_item
// does. An empty filename yields the folder itself, which output_of_item rules out beforehand.
std::optional<fs::path> comfyui_output_local_path(const fs::path& comfyui_root, std::string_view file_type,
                                                  std::string_view subfolder, std::string_view filename) {
    fs::path path = comfyui_root / std::string(file_type);
    if (!append_plain_components(path, subfolder)) return std::nullopt;
    if (!append_plain_components(path, filename)) return std::nullopt;
    return path;
}

// None means the history holds no entry under this id, which sends the caller on to the queue. An
// entry of any shape gives a task.
std::optional<ComfyUiWorkflowTask> workflow_task_from_history(std::string_view prompt_id,
                                                              const ComfyUiInstallation& installation,
                                                              const json& history) {
    const json* entry = member(history, prompt_id);
    if (!entry) return std::nullopt;
    const auto [text, incomplete] = history_status(*entry);
    ComfyUiWorkflowTask task;
    task.prompt_id = std::string(prompt_id);
    // The text is already lower-cased, so "Error" and "execution_failed" both match. Failure is
    // tested before `incomplete` because an entry can carry both: "error" with completed false is
    // failed, not running.
    if (text.find("error") != std::string::npos || text.find("fail") != std::string::npos) {
        task.status = "failed";
        task.message = std::string(task_failed_message);
    } else if (incomplete) {
        task.status = "running";
        task.message = std::string(task_running_message);
    } else {
        task.status = "completed";
        task.message = std::string(task_completed_message);
    }

    const json* outputs = member(*entry, "outputs");
    // The status alone is a valid answer; the output list just stays empty. Failed and running
    // entries go through the collection below as well, so their partial outputs are reported.
    if (!outputs || !outputs->is_object()) return task;
    const std::string base_url = base_url_of(installation);
    // The keys are sorted as text, so node "10" comes before node "9".
    for (const auto& [node_id, node_output] : outputs->items()) {  // ascending node ids
        if (!node_output.is_object()) continue;
        for (const OutputKind& kind : output_kinds) {
            const json* items = member(node_output, kind.key);
            if (!items || !items->is_array()) continue;
            // The index is the position in the server's list, not among the accepted items: if
            // item 0 has no filename, the next output still gets index 1 in its id.
            for (std::size_t index = 0; index < items->size(); ++index) {
                if (auto output = output_of_item((*items)[index], node_id, kind, index, installation, base_url)) {
                    task.outputs.push_back(std::move(*output));
                }
            }
        }
    }
    return task;
}

// Opens the task's existing local files to the web view one by one. Outputs without a local path,
// missing files and files outside the served folders are passed over silently; only a refusal by
// the asset scope is an error, and files allowed before it stay allowed.
std::expected<void, std::string> authorize_output_previews(platform::AppHandle& app,
                                                           const ComfyUiInstallation& installation,
                                                           const ComfyUiWorkflowTask& task) {
    std::vector<fs::path> folders;  // the canonical output, temp and input folders
    // Resolved only once a present file needs them, then reused for the remaining outputs. The
    // lambda fills `folders` through its reference capture.
    const auto served_folders = [&] {
        if (!folders.empty()) return;
        for (const char* name : {"output", "temp", "input"}) {
            std::error_code ec;
            // A folder that does not exist cannot be resolved and is left out. If none resolves,
            // the list stays empty, none_of is true and the file is skipped.
            auto folder = fs::canonical(fs::path(installation.comfyui_root) / name, ec);
            if (!ec) folders.push_back(std::move(folder));
        }
    };
    for (const ComfyUiWorkflowOutput& output : task.outputs) {
        if (!output.local_path) continue;
        // Only a regular file that, once every link is followed, lies in one of those folders:
        // a link placed in the output folder cannot open another file to the web view.
        std::error_code ec;
        // File and folders are both compared in resolved form, so an output folder that is itself
        // a link to another disk still contains its files.
        const auto file = fs::canonical(*output.local_path, ec);
        if (ec || !fs::is_regular_file(file, ec)) continue;
        served_folders();
        if (std::ranges::none_of(folders, [&](const fs::path& folder) { return platform::lies_inside(folder, file); })) {
            continue;
        }
        if (auto allowed = app.asset_scope().allow_file(file); !allowed) {
            return std::unexpected(fmt::format("无法授权 ComfyUI 输出预览 {}：{}", *output.local_path, allowed.error()));
        }
    }
    return {};
}

std::expected<std::string, std::string> cancel_comfyui_prompt(const base::HttpClient& client, std::string_view base_url,
                                                              std::string_view prompt_id) {
    const std::string base(base_url);
    const json removal = {{"delete", json::array({std::string(prompt_id)})}};
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // would throw from dump. For id "abc" the body is {"delete":["abc"]}.
    if (auto removed = post_expecting_success(client, base + "/queue",
                                              removal.dump(-1, ' ', false, json::error_handler_t::replace),
                                              "取消 ComfyUI 任务失败：");
        !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    // Read after the delete, so whether to interrupt is judged on the queue as it stands then. If
    // this read fails, the command answers an error although the delete has been accepted.
    const auto queue = read_queue(client, base);
    if (!queue) return std::unexpected(queue.error());
    const auto status = queue_status_of_prompt(*queue, prompt_id);
    if (!status) return std::string(task_stopped_message);
    if (status->status == "queued") return std::string(task_dequeued_message);
    // The interrupt names no prompt: ComfyUI stops whatever it is running at that moment.
    if (auto interrupted = post_expecting_success(client, base + "/interrupt", std::nullopt, "终止 ComfyUI 任务失败：");
        !interrupted) {
        return std::unexpected(std::move(interrupted.error()));
    }
    return std::string(task_interrupted_message);
}

// The history takes precedence over the queue: an entry there settles the state without a second
// request. An id found in neither place is answered as a stopped task, not as an error.
std::expected<ComfyUiWorkflowTask, std::string> get_comfyui_workflow_task(platform::AppHandle& app,
                                                                          const fs::path& settings_path,
                                                                          std::string_view prompt_id) {
    auto start = start_task_command(settings_path, prompt_id, task_state_timeout);
    if (!start) return std::unexpected(std::move(start.error()));
    const std::string base = base_url_of(start->installation);
    const auto& client = *start->client;

    base::HttpRequest request;
    // Encoding keeps an id with characters such as "/" or "?" within a single path segment.
    request.url = fmt::format("{}/history/{}", base,
                              platform::percent_encode(start->prompt_id, platform::PercentEncodeSet::Component));
    const auto body = read_answer(client, std::move(request), "读取 ComfyUI 任务失败：", 404);
    if (!body) return std::unexpected(body.error());
    if (*body) {  // none: 404, an empty history whose body is left unread
        const auto history = parse_answer(**body, "ComfyUI 返回了无效任务记录：");
        if (!history) return std::unexpected(history.error());
        // A readable history without this id falls through to the queue, just like the 404.
        if (auto task = workflow_task_from_history(start->prompt_id, start->installation, *history)) {
            // Done before the task is handed out, so the caller does not receive paths whose
            // preview is still closed. A refusal replaces the whole answer, including the status.
            if (auto allowed = authorize_output_previews(app, start->installation, *task); !allowed) {
                return std::unexpected(std::move(allowed.error()));
            }
            return std::move(*task);
        }
    }

    const auto queue = read_queue(client, base);
    if (!queue) return std::unexpected(queue.error());
    if (const auto status = queue_status_of_prompt(*queue, start->prompt_id)) {
        return task_without_outputs(std::move(start->prompt_id), status->status, status->message);
    }
    return task_without_outputs(std::move(start->prompt_id), "stopped", task_stopped_message);
}

std::expected<std::string, std::string> cancel_comfyui_workflow_task(const fs::path& settings_path,
                                                                     std::string_view prompt_id) {
    auto start = start_task_command(settings_path, prompt_id, task_cancel_timeout);
    if (!start) return std::unexpected(std::move(start.error()));
    // The temporary base address lives until the call returns, so the view parameter stays valid
    // throughout.
    return cancel_comfyui_prompt(*start->client, base_url_of(start->installation), start->prompt_id);
}

}  // namespace vantorel::comfyui
