// The embedding cache of the visual search and its vector index, both in the library database:
// `visual_search_embeddings` keeps each preview's embedding under the preview file's identity,
// `visual_search_vectors` (a sqlite-vec vec0 table) a copy filed under the resource's category.
//
// Every statement runs on its own, without an enclosing transaction: a store cut short leaves the
// cache row written and the vector row missing, and the next `sync_category_vectors` repairs it.
#pragma once

#include <sys/stat.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/store/library_database.hpp"

namespace vantorel::search {

inline constexpr std::size_t embedding_dimensions = 512;
inline constexpr float visual_search_min_similarity = 0.9f;

// The values as little-endian single-precision numbers, 4 bytes each.
std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> values);
// The values of a stored blob scaled to unit length; none when the blob is empty, its length is
// not a multiple of 4 or the values cannot be normalised. The count is not checked.
std::optional<std::vector<float>> decode_embedding_blob(std::span<const std::uint8_t> blob);

// A neighbour's similarity: 1 − distance clamped to 0..1; none when it is not finite or below
// 0.9f.
std::optional<float> neighbour_similarity(float distance);

// What identifies one preview file in the cache.
struct PreviewStamp {
    std::string path;              // the path as text (invalid UTF-8 replaced)
    std::int64_t size = 0;         // clamped to 2^63 − 1
    std::int64_t modified_at = 0;  // whole seconds since 1970, 0 before it
};

// The stamp of an existing file; none when its metadata cannot be read.
std::optional<PreviewStamp> read_preview_stamp(const std::string& path);
// The stamp of a file whose metadata the caller has read.
PreviewStamp preview_stamp_of(const std::string& path, const struct stat& info);

// The cached embedding of the preview for the current model; none on a miss (no row, or a row
// whose blob is unusable). "读取智能搜图缓存失败：…" on a database failure.
// The statement is prepared once and reset for every lookup.
class EmbeddingCacheLookup {
public:
    static std::expected<EmbeddingCacheLookup, std::string> prepare(sqlite3* db);

    std::expected<std::optional<std::vector<float>>, std::string> find(std::string_view resource_id,
                                                                      const PreviewStamp& stamp);

private:
    EmbeddingCacheLookup(sqlite3* db, library::SqliteStatement statement)
        : db_(db), statement_(std::move(statement)) {}
    sqlite3* db_;
    library::SqliteStatement statement_;
};

// One lookup with a statement of its own.
std::expected<std::optional<std::vector<float>>, std::string> load_cached_embedding(sqlite3* db,
                                                                                   std::string_view resource_id,
                                                                                   const PreviewStamp& stamp);

// Writes (or overwrites) the cache row and files the vector row under the resource's category.
std::expected<void, std::string> store_preview_embedding(sqlite3* db, std::string_view resource_id,
                                                         const PreviewStamp& stamp, std::span<const float> embedding);

// The usable 512-value embeddings of a category: ids with a 64-byte aligned row-major matrix of
// their unit vectors, row i belonging to ids[i].
class CategoryVectors {
public:
    CategoryVectors() = default;
    explicit CategoryVectors(std::size_t capacity);

    void add(std::string resource_id, std::span<const float> unit_vector);
    std::size_t size() const { return ids_.size(); }
    const std::vector<std::string>& ids() const { return ids_; }
    const float* row(std::size_t i) const { return values_.get() + i * embedding_dimensions; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::vector<std::string> ids_;
    std::unique_ptr<float[], Free> values_;
    std::size_t capacity_ = 0;
};

// Unit vectors of the current model version that the caller has just read from, or written to,
// the cache, by resource id: the sync takes them instead of reading those blobs again.
using KnownEmbeddings = std::unordered_map<std::string, std::vector<float>>;

// Repairs the category's vector rows that are missing, filed under another category or written
// by another model version, and answers the category's usable cached embeddings. Entries of
// `known` that the sync uses are moved out of it.
std::expected<CategoryVectors, std::string> sync_category_vectors(sqlite3* db, std::string_view category,
                                                                  KnownEmbeddings* known = nullptr);

// One neighbour of a query: its row in the category's vectors and its similarity.
struct VectorNeighbour {
    std::size_t row = 0;
    float similarity = 0.0f;
};

// The neighbours of the query among the category's vectors as synced just before: at most k,
// nearest first (cosine distance 1 − dot of unit vectors; ties go to the earlier row, also at
// the k-th place), each with a similarity of at least 0.9. Computed in memory over the synced
// matrix, on the widest vectors the processor offers and over several cores for a large
// category, it gives the answer of the vec0 statement below at a fraction of its time at every
// category size measured (1,000 to 100,000 vectors; bench_visual_search), so the statement is
// not used by the search.
std::expected<std::vector<VectorNeighbour>, std::string> query_similar_vectors(const CategoryVectors& vectors,
                                                                               std::span<const float> query,
                                                                               std::size_t k);

// resource id → similarity of the neighbours of the query (at most k, each at least 0.9).
using SimilarVectors = std::unordered_map<std::string, float>;

// The same neighbours from the vec0 table's nearest-neighbour statement, filtered by category and
// current model version; it may also return rows that a resource left under the category.
std::expected<SimilarVectors, std::string> query_similar_vectors_in_index(sqlite3* db, std::string_view category,
                                                                          std::span<const float> query, std::size_t k);

}  // namespace vantorel::search
