/*
 * Stores preview embeddings in SQLite and finds the nearest ones to a query vector. A store writes
 * the cache row first and then a copy into the vector table. A category sync reads the cache rows,
 * refiles the vector rows that are not in place and hands back a matrix of unit vectors. The
 * in-memory query scans that matrix, so it sees the state of the last sync, while the index query
 * asks the vector table itself. Both queries put distances through the same similarity threshold,
 * and the model version is bound on the reads and writes of embeddings.
 */
#include "search/embedding_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>
#include <stdexcept>

#include "base/file_utils.hpp"
#include "base/sqlite_columns.hpp"
#include "records/account_records.hpp"
#include "search/embedding_rows.hpp"
#include "search/image_embedding.hpp"
#include "search/vector_rows.hpp"
#include "search/vector_scan.hpp"
#include "search/work_pool.hpp"

namespace vantorel::search {

namespace {

using library::SqliteStatement;
using library::sqlite_error_text;

// Encoding and decoding copy the raw bytes of the floats, so the byte order of the machine becomes
// the stored one. A big-endian build would need a byte swap in both directions.
static_assert(std::endian::native == std::endian::little, "embedding blobs are stored little-endian");

constexpr const char* wrong_dimensions = "智能搜图模型返回了不兼容的图像特征维度";

std::string with_cause(std::string_view message, std::string_view cause) {
    return std::string(message) + std::string(cause);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so a caller may pass a
// temporary, as the index query does with its freshly encoded vector.
std::expected<void, std::string> bind_blob(sqlite3* db, SqliteStatement& statement, int index,
                                           std::span<const std::uint8_t> bytes) {
    if (sqlite3_bind_blob64(statement.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(sqlite_error_text(db));
    return {};
}

// Prepares, binds with `bind` and steps a statement that answers no rows.
template <typename Bind>
std::expected<void, std::string> run_once(sqlite3* db, std::string_view sql, Bind&& bind) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind(*statement); !bound) return bound;
    // Anything but SQLITE_DONE counts as a failure here, a returned row included, so a SELECT or a
    // RETURNING clause does not fit this helper.
    if (statement->step() != SQLITE_DONE) return std::unexpected(sqlite_error_text(db));
    return {};
}

// The view points into memory owned by SQLite and ends with the next step, reset or finalisation
// of the statement, so callers copy it. The text is fetched before its length because
// sqlite3_column_bytes then counts the UTF-8 form. A NULL column gives an empty view.
std::string_view column_bytes_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string_view() : std::string_view(text, sqlite3_column_bytes(statement, column));
}

// Cache rows written under another value are not matched by the lookups or the sync. Changing the
// value therefore turns the older embeddings into misses without deleting them.
constexpr std::string_view model_version = visual_search_model_version;

}  // namespace

std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> values) {
    std::vector<std::uint8_t> blob(values.size() * sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
    return blob;
}

// 2,048 bytes become 512 values, while 2,050 bytes are rejected for the remainder of 2. Scaling
// happens on reading, so the stored values need not have unit length. The bytes are copied into a
// float vector because a blob pointer need not be aligned for floats.
std::optional<std::vector<float>> decode_embedding_blob(std::span<const std::uint8_t> blob) {
    if (blob.empty() || blob.size() % sizeof(float) != 0) return std::nullopt;
    std::vector<float> values(blob.size() / sizeof(float));
    std::memcpy(values.data(), blob.data(), blob.size());
    auto unit = normalize_embedding(std::move(values));
    if (!unit) return std::nullopt;
    return std::move(*unit);
}

// A distance of 0.05 gives 0.95 and is kept, and 0.2 gives 0.8 and is dropped. Rounding can push
// the dot product of two unit vectors slightly above 1, so a distance of -0.01 is clamped to
// similarity 1.
std::optional<float> neighbour_similarity(float distance) {
    const float similarity = std::min(1.0f, std::max(0.0f, 1.0f - distance));
    // The distance is tested as well as the result because clamping hides bad input: minus
    // infinity would otherwise come out as a perfect similarity of 1.
    if (!std::isfinite(distance) || !std::isfinite(similarity) || similarity < visual_search_min_similarity)
        return std::nullopt;
    return similarity;
}

std::optional<PreviewStamp> read_preview_stamp(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link is stamped with its own path but with the size and
    // time of its target.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return preview_stamp_of(path, info);
}

// The path is made valid UTF-8 because it is bound as SQL text. Lookups compare the stamp field by
// field, so storing and looking up must both build it this way. Fractions of a second are dropped:
// 12.9 s is kept as 12.
PreviewStamp preview_stamp_of(const std::string& path, const struct stat& info) {
    PreviewStamp stamp;
    stamp.path = base::lossy_utf8(path);
    stamp.size = info.st_size < 0 ? 0 : static_cast<std::int64_t>(info.st_size);
    stamp.modified_at = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    return stamp;
}

// The path, size, time and model version are all part of the WHERE clause, so a moved or altered
// preview gives no row rather than an outdated embedding. The connection is kept for its error
// texts and must outlive the lookup.
std::expected<EmbeddingCacheLookup, std::string> EmbeddingCacheLookup::prepare(sqlite3* db) {
    auto statement = SqliteStatement::prepare(
        db,
        "SELECT embedding FROM visual_search_embeddings WHERE resource_id = ?1 AND preview_path = ?2 "
        "AND preview_size = ?3 AND preview_modified_at = ?4 AND model_version = ?5");
    if (!statement) return std::unexpected(with_cause("读取智能搜图缓存失败：", statement.error()));
    return EmbeddingCacheLookup(db, std::move(*statement));
}

std::expected<std::optional<std::vector<float>>, std::string> EmbeddingCacheLookup::find(
    std::string_view resource_id, const PreviewStamp& stamp) {
    sqlite3_stmt* raw = statement_.get();
    // The previous lookup may have left the statement on a finished or failed step, and SQLite
    // refuses new bindings until it is reset.
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    auto fail = [](const std::string& cause) { return std::unexpected(with_cause("读取智能搜图缓存失败：", cause)); };
    // The braces run all five bindings, left to right, before the loop looks at the first result.
    // The loop then reports the earliest one that failed.
    for (auto bound : {statement_.bind_text(1, resource_id), statement_.bind_text(2, stamp.path),
                       statement_.bind_int64(3, stamp.size), statement_.bind_int64(4, stamp.modified_at),
                       statement_.bind_text(5, model_version)})
        if (!bound) return fail(bound.error());
    const int step = statement_.step();
    if (step == SQLITE_DONE) return std::nullopt;
    if (step != SQLITE_ROW) return fail(sqlite_error_text(db_));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 0));
    const std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
    // SQLite gives a null pointer for a NULL or zero-length blob. It becomes an empty span, which
    // decodes to none and so counts as a miss, not as an error.
    auto values = decode_embedding_blob(std::span<const std::uint8_t>(data, data == nullptr ? 0 : length));
    // The reset has to follow the decoding, since it invalidates the blob pointer. It also ends
    // the read, so the statement does not hold it open between lookups.
    sqlite3_reset(raw);
    return values;
}

std::expected<std::optional<std::vector<float>>, std::string> load_cached_embedding(sqlite3* db,
                                                                                   std::string_view resource_id,
                                                                                   const PreviewStamp& stamp) {
    auto lookup = EmbeddingCacheLookup::prepare(db);
    if (!lookup) return std::unexpected(lookup.error());
    return lookup->find(resource_id, stamp);
}

// Works in four steps: write the cache row, read the resource's category, delete the old vector
// row, insert the new one. A failure returns at once and leaves the earlier steps in place.
std::expected<void, std::string> store_preview_embedding(sqlite3* db, std::string_view resource_id,
                                                         const PreviewStamp& stamp,
                                                         std::span<const float> embedding) {
    // Checked before the first write, so a vector of the wrong size changes neither table.
    if (embedding.size() != embedding_dimensions) return std::unexpected(wrong_dimensions);
    const auto blob = encode_embedding_blob(embedding);

    // The conflict target is the resource id alone, so a resource has a single cache row. A new
    // preview or a new model version overwrites the former stamp and embedding together.
    if (auto cached = run_once(
            db,
            "INSERT INTO visual_search_embeddings (resource_id, preview_path, preview_size, preview_modified_at, "
            "model_version, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(resource_id) DO UPDATE SET "
            "preview_path = excluded.preview_path, preview_size = excluded.preview_size, "
            "preview_modified_at = excluded.preview_modified_at, model_version = excluded.model_version, "
            "embedding = excluded.embedding",
            [&](SqliteStatement& s) -> std::expected<void, std::string> {
                for (auto bound : {s.bind_text(1, resource_id), s.bind_text(2, stamp.path), s.bind_int64(3, stamp.size),
                                   s.bind_int64(4, stamp.modified_at), s.bind_text(5, model_version)})
                    if (!bound) return bound;
                return bind_blob(db, s, 6, blob);
            });
        !cached)
        return std::unexpected(with_cause("写入智能搜图缓存失败：", cached.error()));

    std::string category;
    {
        auto fail = [](const std::string& cause) {
            return std::unexpected(with_cause("读取智能搜图资源分类失败：", cause));
        };
        auto statement = SqliteStatement::prepare(db, "SELECT category FROM resource_files WHERE resource_id = ?1");
        if (!statement) return fail(statement.error());
        if (auto bound = statement->bind_text(1, resource_id); !bound) return fail(bound.error());
        const int step = statement->step();
        // A resource without a row in resource_files has no category to file under. The call fails
        // here with the cache row already written and the vector table untouched.
        if (step == SQLITE_DONE) return fail("Query returned no rows");
        if (step != SQLITE_ROW) return fail(sqlite_error_text(db));
        // Copied because the view belongs to the statement, which goes out of scope with this
        // block, while the category is needed for the insert below.
        category = std::string(column_bytes_text(statement->get(), 0));
    }

    // SQLite does not support upsert on virtual tables, so the former row is removed before the
    // insert. Deleting by id alone also catches a row filed under another category or model
    // version, and deleting nothing is a success.
    if (auto deleted = run_once(db, "DELETE FROM visual_search_vectors WHERE resource_id = ?1",
                                [&](SqliteStatement& s) { return s.bind_text(1, resource_id); });
        !deleted)
        return std::unexpected(with_cause("更新智能搜图向量索引失败：", deleted.error()));
    if (auto inserted = run_once(
            db,
            "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) "
            "VALUES (?1, ?2, ?3, ?4)",
            [&](SqliteStatement& s) -> std::expected<void, std::string> {
                if (auto bound = s.bind_text(1, resource_id); !bound) return bound;
                if (auto bound = bind_blob(db, s, 2, blob); !bound) return bound;
                if (auto bound = s.bind_text(3, category); !bound) return bound;
                return s.bind_text(4, model_version);
            });
        !inserted)
        return std::unexpected(with_cause("写入智能搜图向量索引失败：", inserted.error()));
    return {};
}

// ---------------------------------------------------------------------------------------------

void CategoryVectors::Free::operator()(float* p) const { std::free(p); }

// The matrix is allocated once at full size and left uninitialised, so only rows below size() may
// be read. Memory from aligned_alloc must go back through std::free, hence the custom deleter. A
// capacity of 0 allocates nothing and leaves the pointer null.
CategoryVectors::CategoryVectors(std::size_t capacity) : capacity_(capacity) {
    ids_.reserve(capacity);
    if (capacity == 0) return;
    // A row is 2,048 bytes, so every row starts on a 64-byte boundary.
    void* memory = std::aligned_alloc(64, capacity * embedding_dimensions * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    values_.reset(static_cast<float*>(memory));
}

// The number of ids is also the index of the next row: with three ids held, the vector goes to
// float offset 1,536. The copy must therefore come before the id is appended. The buffer does not
// grow, so exceeding it is treated as a programming error and throws.
void CategoryVectors::add(std::string resource_id, std::span<const float> unit_vector) {
    if (ids_.size() == capacity_ || unit_vector.size() != embedding_dimensions)
        throw std::logic_error("CategoryVectors::add beyond its capacity or with a vector of another size");
    std::memcpy(values_.get() + ids_.size() * embedding_dimensions, unit_vector.data(),
                embedding_dimensions * sizeof(float));
    ids_.push_back(std::move(resource_id));
}

// Runs in three passes: collect the category's ids and blobs, read which ids are already filed
// correctly, then go through the rows, refiling where needed and adding each usable vector to the
// result. Rows keep their order, but an unusable one is left out, so matrix positions can differ
// from positions in the list. An error midway leaves the repairs already made.
std::expected<CategoryVectors, std::string> sync_category_vectors(sqlite3* db, std::string_view category,
                                                                  KnownEmbeddings* known) {
    // (resource id, blob) in the store's order; a known id carries no blob.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows;
    {
        // Without known vectors every blob is read with its id. With them only the ids are read
        // (the blobs sit on overflow pages, which that read never touches) and the blobs of the
        // ids not known are fetched one by one afterwards.
        auto statement = SqliteStatement::prepare(
            db, known == nullptr
                    ? "SELECT resource_id, embedding FROM visual_search_embeddings WHERE model_version = ?1 AND "
                      "resource_id IN (SELECT resource_id FROM resource_files WHERE category = ?2)"
                    : "SELECT resource_id FROM visual_search_embeddings WHERE model_version = ?1 AND "
                      "resource_id IN (SELECT resource_id FROM resource_files WHERE category = ?2)");
        if (!statement) return std::unexpected(with_cause("读取智能搜图缓存索引失败：", statement.error()));
        for (auto bound : {statement->bind_text(1, model_version), statement->bind_text(2, category)})
            if (!bound) return std::unexpected(with_cause("查询智能搜图缓存索引失败：", bound.error()));
        for (bool first = true;; first = false) {
            const int step = statement->step();
            if (step == SQLITE_DONE) break;
            // A failure on the first step is reported as a failed query, a later one as a failed
            // read of a record.
            if (step != SQLITE_ROW)
                return std::unexpected(with_cause(first ? "查询智能搜图缓存索引失败：" : "读取智能搜图缓存索引记录失败：",
                                                  sqlite_error_text(db)));
            if (known != nullptr) {
                auto id = base::text_column(statement->get(), 0);
                if (!id) return std::unexpected(with_cause("读取智能搜图缓存索引记录失败：", id.error()));
                rows.emplace_back(std::move(*id), std::vector<std::uint8_t>{});
                continue;
            }
            auto row = embedding_row(statement->get());
            if (!row) return std::unexpected(with_cause("读取智能搜图缓存索引记录失败：", row.error()));
            rows.push_back(std::move(*row));
        }
    }
    if (known != nullptr) {
        auto blob_of = SqliteStatement::prepare(
            db, "SELECT resource_id, embedding FROM visual_search_embeddings WHERE resource_id = ?1 AND "
                "model_version = ?2");
        if (!blob_of) return std::unexpected(with_cause("读取智能搜图缓存索引失败：", blob_of.error()));
        for (auto& [resource_id, blob] : rows) {
            // A known id keeps its empty blob, since its vector is taken from the map in the last
            // pass.
            if (known->contains(resource_id)) continue;
            sqlite3_reset(blob_of->get());
            for (auto bound : {blob_of->bind_text(1, resource_id), blob_of->bind_text(2, model_version)})
                if (!bound) return std::unexpected(with_cause("查询智能搜图缓存索引失败：", bound.error()));
            const int step = blob_of->step();
            // A row gone since the ids were read has nothing to file.
            if (step == SQLITE_DONE) continue;
            if (step != SQLITE_ROW)
                return std::unexpected(with_cause("读取智能搜图缓存索引记录失败：", sqlite_error_text(db)));
            auto row = embedding_row(blob_of->get());
            if (!row) return std::unexpected(with_cause("读取智能搜图缓存索引记录失败：", row.error()));
            blob = std::move(row->second);
        }
    }

    // The vector rows already filed under this category and model version, read in one pass: a
    // point query per row costs a scan of the vec0 table each, which at 100,000 rows takes
    // minutes. A row outside this set is missing, filed elsewhere or stale, and is rewritten.
    auto current_rows = vector_rows_filed_under(db, category, model_version);
    if (!current_rows) return std::unexpected(with_cause("读取智能搜图向量索引状态失败：", current_rows.error()));
    auto remove = SqliteStatement::prepare(db, "DELETE FROM visual_search_vectors WHERE resource_id = ?1");
    if (!remove) return std::unexpected(with_cause("更新智能搜图向量索引失败：", remove.error()));
    auto insert = SqliteStatement::prepare(
        db, "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(with_cause("回填智能搜图向量索引失败：", insert.error()));

    // Each collected row is added at most once, so the row count is enough capacity even when no
    // row is skipped.
    CategoryVectors vectors(rows.size());
    for (auto& [resource_id, blob] : rows) {
        std::optional<std::vector<float>> values;
        if (known != nullptr) {
            if (auto found = known->find(resource_id); found != known->end()) {
                // The vector is taken as it is, without decoding or scaling, so the caller must
                // supply unit length. Erasing the entry leaves only the unused ones in the
                // caller's map.
                values = std::move(found->second);
                known->erase(found);
            }
        }
        // A row that vanished between the two reads still has an empty blob here. It decodes to
        // none and is skipped by the next test, as is a blob that cannot be normalised.
        if (!values) values = decode_embedding_blob(blob);
        // The size test covers known vectors as well as decoded ones, and without it a vector of
        // another size would make add throw.
        if (!values || values->size() != embedding_dimensions) continue;
        // Membership says that a row exists under this category and model version. The values
        // inside it are not compared.
        const bool current = current_rows->contains(resource_id);

        if (!current) {
            sqlite3_reset(remove->get());
            if (auto bound = remove->bind_text(1, resource_id); !bound)
                return std::unexpected(with_cause("更新智能搜图向量索引失败：", bound.error()));
            if (remove->step() != SQLITE_DONE)
                return std::unexpected(with_cause("更新智能搜图向量索引失败：", sqlite_error_text(db)));
            sqlite3_reset(insert->get());
            // Encoded from the unit values rather than taken from the blob, which is empty for a
            // known id.
            const auto encoded = encode_embedding_blob(*values);
            auto fail = [](const std::string& cause) {
                return std::unexpected(with_cause("回填智能搜图向量索引失败：", cause));
            };
            if (auto bound = insert->bind_text(1, resource_id); !bound) return fail(bound.error());
            if (auto bound = bind_blob(db, *insert, 2, encoded); !bound) return fail(bound.error());
            if (auto bound = insert->bind_text(3, category); !bound) return fail(bound.error());
            if (auto bound = insert->bind_text(4, model_version); !bound) return fail(bound.error());
            if (insert->step() != SQLITE_DONE) return fail(sqlite_error_text(db));
        }
        // The id is moved away here, so this has to stay behind the bindings that still use it.
        vectors.add(std::move(resource_id), *values);
    }
    return vectors;
}

// The limit k applies inside the nearest-neighbour search and the similarity threshold afterwards,
// so fewer than k entries may come back. Rows arrive nearest first, but the returned map does not
// keep that order.
std::expected<SimilarVectors, std::string> query_similar_vectors_in_index(sqlite3* db, std::string_view category,
                                                                          std::span<const float> query,
                                                                          std::size_t k) {
    if (query.size() != embedding_dimensions) return std::unexpected(wrong_dimensions);
    auto statement = SqliteStatement::prepare(
        db,
        "SELECT resource_id, distance FROM visual_search_vectors WHERE embedding MATCH ?1 AND k = ?2 "
        "AND category = ?3 AND model_version = ?4 ORDER BY distance");
    if (!statement) return std::unexpected(with_cause("准备智能搜图向量检索失败：", statement.error()));
    auto run_failure = [](const std::string& cause) {
        return std::unexpected(with_cause("执行智能搜图向量检索失败：", cause));
    };
    if (auto bound = bind_blob(db, *statement, 1, encode_embedding_blob(query)); !bound)
        return run_failure(bound.error());
    for (auto bound : {statement->bind_unsigned(2, k), statement->bind_text(3, category),
                       statement->bind_text(4, model_version)})
        if (!bound) return run_failure(bound.error());

    SimilarVectors found;
    for (bool first = true;; first = false) {
        const int step = statement->step();
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW)
            return std::unexpected(with_cause(first ? "执行智能搜图向量检索失败：" : "读取智能搜图向量检索结果失败：",
                                              sqlite_error_text(db)));
        sqlite3_stmt* row = statement->get();
        // SQLite would silently convert other types, turning a NULL distance into 0 and thus into
        // a perfect match, so the column types are checked before reading.
        if (sqlite3_column_type(row, 0) != SQLITE_TEXT || sqlite3_column_type(row, 1) != SQLITE_FLOAT)
            return std::unexpected(
                with_cause("读取智能搜图向量检索结果失败：", "Invalid column type in the neighbour row"));
        const auto distance = static_cast<float>(sqlite3_column_double(row, 1));
        if (const auto similarity = neighbour_similarity(distance))
            found.insert_or_assign(std::string(column_bytes_text(row, 0)), *similarity);
    }
    return found;
}

namespace {

// Rows scanned by one part of a category split over cores (4 MiB of vectors); a category of
// fewer than two parts' rows is scanned by the calling thread alone.
constexpr std::size_t rows_per_part = 2'048;
// Rows whose dot products are computed in one go.
constexpr std::size_t rows_per_block = 256;

struct NearRow {
    float distance;
    std::size_t row;
};

// Nearer first: smaller distance, then the earlier row.
bool nearer(const NearRow& a, const NearRow& b) {
    // Row numbers are distinct, so no two entries rank equal. The outcome is then the same however
    // the rows are split into parts and whichever part finishes first.
    return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
}

// The k nearest rows offered so far, in a max-heap (the farthest on top) of at most k entries.
class NearestRows {
public:
    // The reservation is capped so that a very large k does not claim memory for entries that may
    // never come.
    explicit NearestRows(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 1'024)); }

    // With k = 2 and distances 0.05 (row 3) and 0.08 (row 7) held, an offer of 0.06 replaces row
    // 7, while 0.08 from row 9 is refused because the earlier row wins the tie. k must be at least
    // 1, as a full heap's front is read; the query returns early for 0.
    void offer(float distance, std::size_t row) {
        const NearRow entry{distance, row};
        if (heap_.size() < k_) {
            heap_.push_back(entry);
            std::push_heap(heap_.begin(), heap_.end(), nearer);
        } else if (nearer(entry, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), nearer);
            heap_.back() = entry;
            std::push_heap(heap_.begin(), heap_.end(), nearer);
        }
    }

    // The entries come in heap order, not sorted by distance.
    const std::vector<NearRow>& entries() const { return heap_; }

private:
    std::size_t k_;
    std::vector<NearRow> heap_;
};

// Offers the rows [begin, end) whose similarity passes the threshold: only those can be kept,
// and the threshold is monotone in the distance, so filtering before choosing the k nearest
// gives the same rows as after.
void scan_rows(const CategoryVectors& vectors, const float* query, std::size_t begin, std::size_t end,
               NearestRows& nearest) {
    alignas(64) float dots[rows_per_block];
    for (std::size_t block = begin; block < end; block += rows_per_block) {
        // The last block may be short: 600 rows are taken as 256, 256 and 88.
        const std::size_t count = std::min(rows_per_block, end - block);
        dot_rows_512(query, vectors.row(block), count, dots);
        for (std::size_t i = 0; i < count; ++i) {
            // One minus the dot product is the cosine distance only between unit vectors. The
            // matrix rows are expected to have that length and the query is not scaled here, so
            // the caller must pass a unit vector.
            const float distance = 1.0f - dots[i];
            // The row number counts from the start of the whole matrix, not of the part, so the
            // results of different parts can be merged without adjusting them.
            if (neighbour_similarity(distance)) nearest.offer(distance, block + i);
        }
    }
}

}  // namespace

std::expected<std::vector<VectorNeighbour>, std::string> query_similar_vectors(const CategoryVectors& vectors,
                                                                               std::span<const float> query,
                                                                               std::size_t k) {
    if (query.size() != embedding_dimensions) return std::unexpected(wrong_dimensions);
    const std::size_t n = vectors.size();
    // Returning here keeps k = 0 away from the heaps and an empty category, whose matrix pointer
    // is null, away from the scan.
    if (k == 0 || n == 0) return std::vector<VectorNeighbour>{};
    // The caller's span may have any alignment; the copy puts the query on a 64-byte boundary like
    // the matrix rows.
    alignas(64) float q[embedding_dimensions];
    std::memcpy(q, query.data(), sizeof q);

    // Parts of equal size, a few per core so that a core the machine lends elsewhere for a while
    // holds up little.
    const std::size_t wanted = n / rows_per_part;
    // 3,000 rows give one part and no threads. 100,000 rows give a wanted count of 48, which a
    // processor count of 8 limits to 32 parts of 3,125 rows. As the count never exceeds the wanted
    // one, a split part has at least 2,048 rows.
    const std::size_t parts = wanted < 2 ? 1 : std::min(wanted, 4 * processor_count());
    // Every part fills a heap of its own, so the threads share no writable state and need no lock.
    std::vector<NearestRows> nearest(parts, NearestRows(k));
    const auto scan_part = [&](std::size_t part) {
        // Multiplying before dividing spreads the remainder and makes each end equal the next
        // begin. 7,000 rows in three parts are cut at 2,333 and 4,666, with no row missed or
        // scanned twice.
        const std::size_t begin = n * part / parts;
        const std::size_t end = n * (part + 1) / parts;
        scan_rows(vectors, q, begin, end, nearest[part]);
    };
    if (parts == 1)
        scan_part(0);
    else
        parallel_for(parts, scan_part);

    std::vector<NearRow> near;
    for (const auto& part : nearest) near.insert(near.end(), part.entries().begin(), part.entries().end());
    // The k nearest of the parts' k nearest are the k nearest of all.
    if (near.size() > k) {
        // Moves the k nearest to the front in no particular order, so the sort below handles k
        // entries instead of up to k per part. The size test above keeps the k-th position inside
        // the vector.
        std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end(), nearer);
        near.resize(k);
    }
    std::sort(near.begin(), near.end(), nearer);
    std::vector<VectorNeighbour> found;
    found.reserve(near.size());
    // The similarity can be dereferenced without a test because the scan only offered distances
    // for which it exists.
    for (const auto& entry : near) found.push_back({entry.row, *neighbour_similarity(entry.distance)});
    return found;
}

}  // namespace vantorel::search
