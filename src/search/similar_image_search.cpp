/*
 * Ranks the previews of one library category by how closely their embeddings match that of a query
 * image. run_similar_image_search takes the process-wide lock and clears the shared cancel flag
 * before calling search_similar_images, which relies on its caller for both. The search picks
 * candidates from the library's records, takes each embedding from the cache or computes and
 * stores it, then syncs the category's vectors, queries them and maps the neighbours back to
 * records. Failures come back as text.
 */
#include "search/similar_image_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/resource_records.hpp"
#include "search/embedding_cache.hpp"
#include "search/image_embedding.hpp"
#include "search/visual_search_hits.hpp"
#include "search/visual_search_image.hpp"
#include "search/visual_search_model.hpp"

namespace vantorel::search {

namespace {

// Holds an index instead of a copy, so it is valid only while the records list stays unchanged.
struct Candidate {
    std::size_t record;  // index in the library's records
    std::string preview;
    PreviewStamp stamp;  // of the preview, read when it was chosen
};

// The first preview path that is not blank, with its stamp, when it names an existing regular
// file.
std::optional<std::pair<std::string, PreviewStamp>> candidate_preview(const LocalResourceFile& record) {
    for (const std::string* path : {&record.render_preview_path, &record.preview_path, &record.render_thumbnail_path,
                                    &record.thumbnail_path}) {
        const auto trimmed = base::trim_unicode_whitespace(*path);
        if (trimmed.empty()) continue;
        std::string preview(trimmed);
        struct stat info {};
        // A path that fails here ends the choice: if render_preview_path names a deleted file, a
        // good thumbnail_path is not tried and the record is no candidate.
        if (::stat(preview.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        auto stamp = preview_stamp_of(preview, info);
        return std::pair{std::move(preview), std::move(stamp)};
    }
    return std::nullopt;
}

// The query image from a data URL "data:image/…;base64,<payload>".
std::expected<VisualSearchImage, std::string> image_from_data_url(std::string_view data) {
    const auto comma = data.find(',');
    if (comma == std::string_view::npos) return std::unexpected("选择的图片数据无效");
    // For "data:image/png;base64,AAAA" the header is "data:image/png;base64" and the payload
    // "AAAA"; "data:image/png,AAAA" fails the suffix test.
    const auto header = data.substr(0, comma);
    if (!header.starts_with("data:image/") || !header.ends_with(";base64"))
        return std::unexpected("请选择 PNG、JPG、WebP 等图片文件");
    const auto bytes = base::decode_base64_strict(data.substr(comma + 1));
    if (!bytes) return std::unexpected("读取选择的图片失败");
    return decode_visual_search_image(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace

bool is_visual_search_kind(std::string_view kind) { return kind == "hdr" || kind == "model" || kind == "texture"; }

// The monostate carries no data: the lock guards the search as a whole, not a value.
Guarded<std::monostate>& visual_image_search_lock() {
    static Guarded<std::monostate> lock;
    return lock;
}

// Atomic because it is set without the search lock; a canceller waiting for that lock would get it
// only after the search had ended.
std::atomic<bool>& visual_image_search_cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::expected<std::vector<VisualSearchMatch>, std::string> search_similar_images(
    std::string_view category, std::string_view query_image_data, std::string_view query_image_path,
    const SimilarImageSearchHooks& hooks) {
    if (!is_visual_search_kind(base::resource_kind_for_category(category)))
        return std::unexpected("以图搜图目前仅支持贴图、HDRI 和模型预览，材质暂不支持");
    // Tested even when a ready query embedding and cached previews would need no model run.
    if (!visual_search_model_status().installed) return std::unexpected("智能搜图 AI 组件尚未下载，请确认下载后再搜索");

    std::optional<VisualSearchImage> query_image;
    if (!hooks.query_embedding) {
        // A path that is not blank wins over the data URL. The image is decoded before the
        // database is opened, so a bad one fails early.
        const auto path = base::trim_unicode_whitespace(query_image_path);
        auto image = path.empty() ? image_from_data_url(query_image_data)
                                  : load_visual_search_image(std::filesystem::path(std::string(path)));
        if (!image) return std::unexpected(image.error());
        query_image = std::move(*image);
    }

    const auto library_dir =
        library::is_shared_category(category) ? base::shared_library_dir() : base::active_workspace_dir();
    auto database = library::open_resource_database(library_dir);
    if (!database) return std::unexpected(database.error());
    sqlite3* db = database->get();
    // The library's records as the process keeps them (read from the database the first time).
    auto records = library::load_cached_library_records(library_dir);
    if (!records) return std::unexpected(records.error());

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const auto& record = (*records)[i];
        if (record.category != category) continue;
        // The category's kind passed above, but each record is tested again with its own
        // asset_type, so one of another kind filed here is left out.
        if (!is_visual_search_kind(
                base::normalize_resource_kind(record.asset_type, base::resource_kind_for_category(record.category))))
            continue;
        if (auto preview = candidate_preview(record))
            candidates.push_back({i, std::move(preview->first), std::move(preview->second)});
    }
    if (candidates.empty()) return std::unexpected("当前分类没有可用于以图搜图的预览图");

    std::optional<VisualSearchSession> session;
    // Created on first need and then reused, so a search has at most one session, and none when
    // the query is supplied and every preview is cached.
    auto open_session = [&]() -> std::expected<void, std::string> {
        if (session) return {};
        auto created = create_visual_search_session();
        if (!created) return std::unexpected(created.error());
        session.emplace(std::move(*created));
        if (hooks.on_session_created) hooks.on_session_created();
        return {};
    };
    // Dereferences the session, so open_session must have succeeded first.
    auto embed = [&](const VisualSearchImage& image) {
        if (hooks.on_model_run) hooks.on_model_run();
        return compute_image_embedding(*session, image);
    };

    std::vector<float> query;
    if (hooks.query_embedding) {
        query = *hooks.query_embedding;
    } else {
        if (auto opened = open_session(); !opened) return std::unexpected(opened.error());
        // query_image is set here: it was loaded above under the same condition, no ready
        // embedding.
        auto embedded = embed(*query_image);
        if (!embedded) return std::unexpected(embedded.error());
        query = std::move(*embedded);
    }
    // Also covers an embedding supplied through the hooks, before any preview is processed.
    if (query.size() != embedding_dimensions) return std::unexpected("智能搜图模型返回了不兼容的图像特征维度");

    auto lookup = EmbeddingCacheLookup::prepare(db);
    if (!lookup) return std::unexpected(lookup.error());
    // resource id → the candidate whose embedding is usable (the last of an id wins).
    std::unordered_map<std::string_view, std::size_t> embedded;
    // The unit vectors read or written here, which the sync below need not read again.
    KnownEmbeddings known;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (hooks.before_candidate) hooks.before_candidate(i);
        // Read once per candidate, after the hook, so a flag set in before_candidate stops the
        // search at that same candidate.
        if (visual_image_search_cancel_flag().load()) return std::unexpected("以图搜图已取消。");
        const auto& candidate = candidates[i];
        const auto& record = (*records)[candidate.record];
        const auto* stamp = &candidate.stamp;
        // Two layers: an outer error ends the search, while an empty inner value is a cache miss.
        auto cached = lookup->find(record.resource_id, *stamp);
        if (!cached) return std::unexpected(cached.error());
        std::vector<float> values;
        if (*cached) {
            values = std::move(**cached);
        } else {
            auto image = load_visual_search_image(candidate.preview);
            // An unreadable preview drops only its own candidate; a session, model or store
            // failure ends the whole search.
            if (!image) continue;
            if (auto opened = open_session(); !opened) return std::unexpected(opened.error());
            auto computed = embed(*image);
            if (!computed) return std::unexpected(computed.error());
            if (auto stored = store_preview_embedding(db, record.resource_id, *stamp, *computed); !stored)
                return std::unexpected(stored.error());
            // What a later read of the stored blob gives.
            auto stored = decode_embedding_blob(encode_embedding_blob(*computed));
            // Using the decoded form lets this search rank by the same values as a later one that
            // hits the cache.
            values = stored ? std::move(*stored) : std::move(*computed);
        }
        // A vector of another length enters neither map, so both always have the same keys.
        if (values.size() == embedding_dimensions) {
            // The key is a view into the record's resource_id, and the value indexes the records,
            // not the candidates.
            embedded.insert_or_assign(record.resource_id, candidate.record);
            known.insert_or_assign(record.resource_id, std::move(values));
        }
    }
    // Candidates existed but none gave a usable vector: an empty result, not an error.
    if (embedded.empty()) return std::vector<VisualSearchMatch>{};

    auto vectors = sync_category_vectors(db, category, &known);
    if (!vectors) return std::unexpected(vectors.error());
    // With 35 embedded resources k is 35; with 500 it is 120.
    const std::size_t k = std::min(embedded.size(), visual_search_max_results);
    auto neighbours = query_similar_vectors(*vectors, query, k);
    if (!neighbours) return std::unexpected(neighbours.error());

    // Only the records of the neighbours are copied out of the library's list.
    library::RecordsById hit_records;
    for (const auto& neighbour : *neighbours) {
        const auto& resource_id = vectors->ids()[neighbour.row];
        // A neighbour without a usable embedding from this run is dropped, so fewer than k matches
        // may remain.
        if (const auto found = embedded.find(resource_id); found != embedded.end())
            hit_records.emplace(resource_id, (*records)[found->second]);
    }
    std::vector<VisualSearchMatch> matches;
    // Walks the neighbours again to keep their order. Each record is taken out of the map, so a
    // repeated id yields one match.
    for (const auto& neighbour : *neighbours)
        if (auto match = visual_search_hit_record(
                hit_records, VisualSearchHit{vectors->ids()[neighbour.row], neighbour.similarity}))
            matches.push_back(std::move(*match));
    // Stable, so equal scores keep the neighbours' order. strong_order ranks every float, NaN
    // included, where a plain > would give the sort an inconsistent order.
    std::stable_sort(matches.begin(), matches.end(), [](const VisualSearchMatch& a, const VisualSearchMatch& b) {
        return std::strong_order(a.score, b.score) > 0;
    });
    if (matches.size() > visual_search_max_results) matches.resize(visual_search_max_results);
    return matches;
}

std::expected<std::vector<VisualSearchMatch>, std::string> run_similar_image_search(
    std::string_view category, std::string_view query_image_data, std::string_view query_image_path,
    const SimilarImageSearchHooks& hooks) {
    // A search that ended abnormally before leaves nothing behind that the next one depends on.
    auto held = visual_image_search_lock().lock_ignoring_poison();
    // Cleared only once the lock is held: doing it before the wait could wipe a cancel meant for
    // the search still running.
    visual_image_search_cancel_flag().store(false);
    return search_similar_images(category, query_image_data, query_image_path, hooks);
}

}  // namespace vantorel::search
