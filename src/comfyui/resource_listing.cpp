#include "comfyui/resource_listing.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "comfyui/installation.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/python_locations.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiResourceRecord,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(path, "path", Required),
    VANTOREL_FIELD(file_type, "fileType", Required),
    VANTOREL_FIELD(file_size, "fileSize", Required),
    VANTOREL_FIELD(modified_at, "modifiedAt", Required),
    VANTOREL_FIELD(preview_path, "previewPath", Optional),
    VANTOREL_FIELD(source_page_url, "sourcePageUrl", Optional),
    VANTOREL_FIELD(sha256, "sha256", Optional),
    VANTOREL_FIELD(dependencies, "dependencies", Optional),
    VANTOREL_FIELD(workflow_format, "workflowFormat", Optional),
    VANTOREL_FIELD(workflow_runnable, "workflowRunnable", Required))

namespace {

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = fnv_offset_basis;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= fnv_prime;
    }
    return hash;
}

ComfyUiResourceRecord to_comfyui_resource_record(const ComfyUiInstallation& installation,
                                                 const ComfyUiLocalResource& item) {
    const std::filesystem::path path(item.path);
    ComfyUiResourceRecord record;
    record.id = fmt::format("comfyui-{:016x}", fnv1a_64(path_compare_key(path)));
    record.title = item.title;
    record.category = item.category;
    record.path = item.path;
    const auto extension = path.has_extension() ? path.extension().string().substr(1) : std::string();
    if (item.resource_type == ComfyUiResourceType::custom_node) {
        record.file_type = "NODE";
    } else {
        const auto trimmed = platform::trim_unicode(extension);
        record.file_type = trimmed.empty() ? std::string("资源") : upper_ascii(extension);
    }
    record.file_size = item.size;
    record.modified_at = item.modified_at.value_or(0);
    if (platform::equals_ignore_ascii_case(extension, "json")) {
        if (auto cover = find_template_cover_image(installation, path.stem().string()))
            record.preview_path = cover->string();
    }
    record.workflow_format = item.workflow_format;
    record.workflow_runnable = item.workflow_runnable;
    return record;
}

std::expected<std::vector<ComfyUiResourceRecord>, std::string> collect_all_comfyui_resources(
    const std::filesystem::path& settings_path, const ComfyUiListingLimits& limits) {
    auto loaded = load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<ComfyUiResourceRecord> records;
    if (!*loaded || !(*loaded)->valid) return records;
    const auto& installation = **loaded;

    const auto now = [&] { return limits.clock ? limits.clock() : std::chrono::steady_clock::now(); };
    auto session = start_comfyui_scan_session(installation, std::nullopt, now());
    if (!session) return std::unexpected(std::move(session.error()));
    const auto start = now();
    while (session->visited_entries <= limits.max_visited_entries && now() - start < limits.time_limit &&
           !session->exhausted() && records.size() < limits.max_records) {
        const auto visited_before = session->visited_entries;
        const auto limit = std::min<std::uint64_t>(200, limits.max_records - records.size());
        for (const auto& item : next_comfyui_scan_page(*session, limit, now()))
            records.push_back(to_comfyui_resource_record(installation, item));
        if (session->exhausted() || session->visited_entries == visited_before ||
            records.size() >= limits.max_records || session->visited_entries > limits.max_visited_entries)
            break;
    }
    return records;
}

}  // namespace vantorel::comfyui
