#include "comfyui/local_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <system_error>

#include "comfyui/download_targets.hpp"
#include "comfyui/file_checks.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiLocalResource,
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(resource_type, "resourceType", Required),
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(path, "path", Required),
    VANTOREL_FIELD(size, "size", Required),
    VANTOREL_FIELD(modified_at, "modifiedAt", Optional),
    VANTOREL_FIELD(source, "source", Optional),
    VANTOREL_FIELD(workflow_format, "workflowFormat", Optional),
    VANTOREL_FIELD(workflow_runnable, "workflowRunnable", Required))

VANTOREL_RECORD_TABLE(ComfyUiLocalScanPage,
    VANTOREL_FIELD(readiness, "readiness", Required),
    VANTOREL_FIELD(items, "items", Required),
    VANTOREL_FIELD(next_cursor, "nextCursor", Optional),
    VANTOREL_FIELD(has_more, "hasMore", Required),
    VANTOREL_FIELD(configured, "configured", Required),
    VANTOREL_FIELD(root_directory, "rootDirectory", Optional),
    VANTOREL_FIELD(message, "message", Optional))

namespace {

namespace fs = std::filesystem;
using Type = ComfyUiResourceType;

constexpr std::uint64_t max_page_size = 200;
constexpr std::uint64_t min_visit_budget = 200;
constexpr std::uint64_t budget_per_item = 20;

struct ModelFolder {
    std::string_view folder;
    std::string_view label;
};

constexpr ModelFolder model_folders[] = {
    {"checkpoints", "Checkpoint"},
    {"diffusion_models", "Diffusion Model"},
    {"unet", "Diffusion Model"},
    {"loras", "LoRA"},
    {"vae", "VAE"},
    {"controlnet", "ControlNet"},
    {"clip", "CLIP / 文本编码器"},
    {"clip_vision", "CLIP / 文本编码器"},
    {"text_encoders", "CLIP / 文本编码器"},
    {"embeddings", "Embedding"},
    {"upscale_models", "放大模型"},
    {"latent_upscale_models", "Latent 放大模型"},
    {"ipadapter", "IP-Adapter"},
    {"style_models", "其他模型"},
    {"gligen", "其他模型"},
    {"hypernetworks", "其他模型"},
    {"photomaker", "其他模型"},
    {"instantid", "其他模型"},
};

constexpr std::string_view workflow_label = "工作流";
constexpr std::string_view input_label = "输入素材";
constexpr std::string_view custom_node_label = "自定义节点";

// Which roots a category admits.
struct RootFilter {
    bool workflows = true;
    bool input = true;
    bool custom_nodes = true;
    std::optional<std::string_view> model_folder;  // with `models`: that folder only
    bool models = true;
};

std::expected<RootFilter, std::string> category_filter(std::optional<std::string_view> category) {
    if (!category) return RootFilter{};
    const auto trimmed = platform::trim_unicode(*category);
    if (trimmed.empty()) return RootFilter{};
    std::string key = platform::ascii_lowercase(trimmed);
    std::ranges::replace(key, ' ', '_');
    std::ranges::replace(key, '-', '_');
    RootFilter none{false, false, false, std::nullopt, false};
    if (key == "input" || key == "inputs" || key == "input_asset" || key == "input_assets" || key == input_label) {
        none.input = true;
        return none;
    }
    if (key == "workflow" || key == "workflows" || key == workflow_label) {
        none.workflows = true;
        return none;
    }
    if (key == "custom_node" || key == "customnodes" || key == "custom_nodes" || key == custom_node_label) {
        none.custom_nodes = true;
        return none;
    }
    for (const auto& row : model_folders) {
        if (key == row.folder) {
            none.models = true;
            none.model_folder = row.folder;
            return none;
        }
    }
    return std::unexpected(fmt::format("未知的 ComfyUI 本地资源分类：{}", trimmed));
}

std::string title_of(std::string_view name) {
    if (platform::trim_unicode(name).empty()) return std::string(untitled_resource_title);
    return std::string(name);
}

std::string_view extension_of(std::string_view name, std::string& lowered) {
    const auto dot = name.rfind('.');
    // A leading dot alone starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    lowered = platform::ascii_lowercase(name.substr(dot + 1));
    return lowered;
}

bool admits_file(std::string_view resource_type, std::string_view extension) {
    if (resource_type == Type::model) return extension_listed(model_file_extensions, extension);
    if (resource_type == Type::input) return true;
    if (resource_type == Type::workflow) return extension_listed(workflow_file_extensions, extension);
    return false;
}

std::string_view workflow_json_format(const fs::path& path, std::uint64_t size) {
    if (size > max_classified_workflow_bytes) return ComfyUiWorkflowFormat::unknown_json;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ComfyUiWorkflowFormat::unknown_json;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return ComfyUiWorkflowFormat::unknown_json;
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return ComfyUiWorkflowFormat::unknown_json;
    if (validate_api_workflow(document)) return ComfyUiWorkflowFormat::api_json;
    return is_canvas_workflow_object(document) ? ComfyUiWorkflowFormat::ui_json : ComfyUiWorkflowFormat::unknown_json;
}

// The item for a file, or none when it is not admitted or its details cannot be read.
std::optional<ComfyUiLocalResource> file_item(const ComfyUiScanRoot& root, const fs::path& path,
                                              const std::string& name) {
    std::string lowered;
    const auto extension = extension_of(name, lowered);
    if (!admits_file(root.resource_type, extension)) return std::nullopt;
    struct stat details {};
    if (::stat(path.c_str(), &details) != 0 || S_ISDIR(details.st_mode)) return std::nullopt;

    ComfyUiLocalResource item;
    item.title = title_of(path.stem().string());
    item.resource_type = root.resource_type;
    item.category = root.label;
    item.path = path.string();
    item.size = static_cast<std::uint64_t>(details.st_size);
    if (details.st_mtim.tv_sec >= 0) item.modified_at = static_cast<std::uint64_t>(details.st_mtim.tv_sec);
    if (root.resource_type == Type::workflow) {
        const auto format =
            extension == "png" ? ComfyUiWorkflowFormat::png : workflow_json_format(path, item.size);
        item.workflow_format = std::string(format);
        item.workflow_runnable = format == ComfyUiWorkflowFormat::api_json;
    }
    return item;
}

ComfyUiLocalResource custom_node_item(const ComfyUiScanRoot& root, const fs::path& path, const std::string& name) {
    ComfyUiLocalResource item;
    item.title = title_of(name);
    item.resource_type = root.resource_type;
    item.category = root.label;
    item.path = path.string();
    struct stat details {};
    if (::stat(path.c_str(), &details) == 0 && details.st_mtim.tv_sec >= 0)
        item.modified_at = static_cast<std::uint64_t>(details.st_mtim.tv_sec);
    return item;
}

struct ListedEntry {
    std::string name;
    fs::file_type type;  // of the entry itself, links not followed
};

// The folder's entries sorted by name, so that a count of handled entries names the same place
// when the folder is listed again; none when it cannot be listed.
std::optional<std::vector<ListedEntry>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<ListedEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        entries.push_back({it->path().filename().string(), type_ec ? fs::file_type::unknown : status.type()});
    }
    if (ec) return std::nullopt;
    std::ranges::sort(entries, {}, &ListedEntry::name);
    return entries;
}

}  // namespace

bool is_skipped_scan_folder(std::string_view name) {
    if (!platform::is_valid_utf8(name)) return false;
    static constexpr std::string_view skipped[] = {".hg",          ".git",        ".svn",
                                                   "venv",         ".venv",       "__pycache__",
                                                   ".mypy_cache",  "node_modules", ".pytest_cache"};
    const auto lowered = platform::ascii_lowercase(name);
    return std::ranges::find(skipped, lowered) != std::end(skipped);
}

bool is_canvas_workflow_object(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    const auto nodes = value.find("nodes");
    if (nodes != value.end() && nodes->is_array()) return true;
    const auto links = value.find("links");
    return links != value.end() && links->is_array();
}

std::string new_comfyui_scan_cursor() {
    static std::atomic<std::uint64_t> counter{0};
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return fmt::format("comfy-{}-{}", ns, counter.fetch_add(1) + 1);
}

std::expected<ComfyUiScanSession, std::string> start_comfyui_scan_session(
    const ComfyUiInstallation& installation, std::optional<std::string_view> category,
    std::chrono::steady_clock::time_point now) {
    auto filter = category_filter(category);
    if (!filter) return std::unexpected(std::move(filter.error()));

    ComfyUiScanSession session;
    session.configured_root = installation.configured_root;
    session.last_use = now;
    const fs::path root(installation.comfyui_root);
    if (filter->workflows) {
        std::unordered_set<std::string> keys;
        for (const auto* relative : {"user/default/workflows", "user/workflows", "workflows"}) {
            auto path = root / relative;
            if (folder_at(path) && keys.insert(path_compare_key(path)).second)
                session.queue.push_back({std::move(path), Type::workflow, workflow_label});
        }
    }
    if (filter->models) {
        for (const auto& row : model_folders) {
            if (filter->model_folder && *filter->model_folder != row.folder) continue;
            auto path = root / "models" / row.folder;
            if (folder_at(path)) session.queue.push_back({std::move(path), Type::model, row.label});
        }
    }
    if (filter->input && folder_at(root / "input")) session.queue.push_back({root / "input", Type::input, input_label});
    if (filter->custom_nodes && folder_at(root / "custom_nodes"))
        session.queue.push_back({root / "custom_nodes", Type::custom_node, custom_node_label});
    return session;
}

std::vector<ComfyUiLocalResource> next_comfyui_scan_page(ComfyUiScanSession& session, std::uint64_t limit,
                                                         std::chrono::steady_clock::time_point now) {
    const std::uint64_t page_size = limit == 0 ? 1 : std::min(limit, max_page_size);
    const std::uint64_t budget = std::max(budget_per_item * page_size, min_visit_budget);
    std::uint64_t spent = 0;
    std::vector<ComfyUiLocalResource> items;

    while (items.size() < page_size && spent < budget && !session.exhausted()) {
        if (!session.current) {
            auto next = std::move(session.queue.front());
            session.queue.pop_front();
            if (!session.visited.insert(path_compare_key(next.path)).second) continue;
            session.current = std::move(next);
            session.consumed = 0;
        }
        const auto& folder = *session.current;
        const auto entries = list_folder(folder.path);
        if (!entries) {
            session.current.reset();
            continue;
        }
        for (auto index = session.consumed; index < entries->size(); ++index) {
            if (items.size() >= page_size || spent >= budget) break;
            ++spent;
            ++session.consumed;
            if (session.visited_entries != UINT64_MAX) ++session.visited_entries;

            const auto& entry = (*entries)[index];
            if (entry.type == fs::file_type::symlink) continue;
            const auto path = folder.path / entry.name;
            if (entry.type == fs::file_type::directory) {
                if (is_skipped_scan_folder(entry.name)) continue;
                if (folder.resource_type == Type::custom_node) {
                    if (!platform::trim_unicode(entry.name).empty())
                        items.push_back(custom_node_item(folder, path, entry.name));
                } else {
                    session.queue.push_back({path, folder.resource_type, folder.label});
                }
                continue;
            }
            if (auto item = file_item(folder, path, entry.name)) items.push_back(std::move(*item));
        }
        if (session.consumed >= entries->size()) session.current.reset();
    }
    session.last_use = now;
    return items;
}

void prune_comfyui_scan_sessions(std::map<std::string, ComfyUiScanSession>& sessions, bool reserve,
                                 std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions, [now](const auto& entry) { return now - entry.second.last_use > scan_session_idle_limit; });
    const std::size_t keep = reserve ? max_scan_sessions - 1 : max_scan_sessions;
    while (sessions.size() > keep) {
        const auto oldest = std::ranges::min_element(
            sessions, {}, [](const auto& entry) { return entry.second.last_use; });
        sessions.erase(oldest);
    }
}

std::expected<ComfyUiLocalScanPage, std::string> scan_comfyui_local_resources(
    const fs::path& settings_path, ComfyUiRuntimeState& state, std::optional<std::string> cursor,
    std::optional<std::uint64_t> limit, std::optional<std::string> category) {
    auto loaded = load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    ComfyUiLocalScanPage page;
    if (!*loaded) {
        page.readiness = ComfyUiScanReadiness::unconfigured;
        page.message = std::string(comfyui_not_imported_message);
        return page;
    }
    const auto& installation = **loaded;
    page.configured = true;
    page.root_directory = installation.configured_root;
    if (!installation.valid) {
        page.readiness = ComfyUiScanReadiness::invalid;
        page.message = installation.issue;
        return page;
    }

    const bool new_scan = !cursor;
    const std::string name = cursor ? std::move(*cursor) : new_comfyui_scan_cursor();
    std::optional<ComfyUiScanSession> session;
    {
        auto runtime = state.runtime().lock();
        if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
        auto& sessions = (*runtime)->scan_sessions;
        prune_comfyui_scan_sessions(sessions, false, state.now());
        if (auto found = sessions.find(name); found != sessions.end()) {
            session = std::move(found->second);
            sessions.erase(found);
        } else if (new_scan) {
            prune_comfyui_scan_sessions(sessions, true, state.now());
        }
    }
    if (session && path_compare_key(session->configured_root) != path_compare_key(installation.configured_root))
        session.reset();
    if (!session) {
        if (!new_scan) return std::unexpected(std::string(expired_scan_cursor_message));
        auto started = start_comfyui_scan_session(installation, category, state.now());
        if (!started) return std::unexpected(std::move(started.error()));
        session = std::move(*started);
    }

    state.while_scanning();
    page.items = next_comfyui_scan_page(*session, limit.value_or(default_scan_page_limit), state.now());
    page.readiness = ComfyUiScanReadiness::ready;
    if (session->exhausted()) return page;

    {
        auto runtime = state.runtime().lock();
        if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
        auto& sessions = (*runtime)->scan_sessions;
        prune_comfyui_scan_sessions(sessions, true, state.now());
        sessions.insert_or_assign(name, std::move(*session));
    }
    page.next_cursor = name;
    page.has_more = true;
    return page;
}

}  // namespace vantorel::comfyui
