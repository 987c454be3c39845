/*
 * Checks how image embeddings are encoded, cached per preview, mirrored into a per-category vector
 * index and searched for near neighbours. Most database tests build a temporary library, plant
 * rows through the normal store call or straight into the tables, and then look at what lookup,
 * sync or query returns and what the tables hold. A sync turns cached blobs into an in-memory
 * matrix, and that matrix must answer queries as the vec0 index does. The last tests need no
 * database: they compare a scan of a large matrix with a plain one-pass search, and the dot
 * product at several vector widths with a scalar sum.
 */
#include "search/embedding_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "library/store/library_database.hpp"
#include "records/account_records.hpp"
#include "search/image_embedding.hpp"
#include "search/vector_scan.hpp"
#include "support/library_records_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;
using library::ResourceDatabase;

// The result already has length one, so normalising leaves it exact and tests can compare it with
// EXPECT_EQ after a trip through the database. A size of 511 makes a well-formed vector of the
// wrong dimension.
std::vector<float> unit_axis(std::size_t axis, std::size_t size = embedding_dimensions) {
    std::vector<float> v(size, 0.0f);
    v[axis % size] = 1.0f;
    return v;
}

// Throws instead of asserting, because gtest's ASSERT macros work only in functions that return
// void.
std::vector<float> normalised(std::vector<float> v) {
    auto unit = normalize_embedding(std::move(v));
    if (!unit) throw std::runtime_error(unit.error());
    return *unit;
}

LocalResourceFile resource(std::string id, std::string category) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.category = std::move(category);
    r.title = r.resource_id;
    r.file_path = "/library/" + r.resource_id + ".png";
    return r;
}

// A library folder with its database open.
struct Library {
    // Declared before db, so it is destroyed after it: members go in reverse order, and the
    // database handle is released while the folder object still exists.
    test::ScratchDir dir;
    ResourceDatabase db;

    // The records are written first, then the database in the same folder is opened. A constructor
    // cannot use ASSERT, so a failed open throws and gtest reports the exception as a test
    // failure.
    explicit Library(const std::vector<LocalResourceFile>& records) {
        test::write_records(dir.root(), records, {.one_transaction = true});
        auto opened = library::open_resource_database(dir.root());
        if (!opened) throw std::runtime_error(opened.error());
        db = std::move(*opened);
    }

    // A failed ASSERT here returns from this helper alone. The calling test is marked as failed
    // but carries on.
    void exec(const std::string& sql) const { ASSERT_TRUE(library::execute_batch(db.get(), sql.c_str())) << sql; }

    std::int64_t count(const std::string& sql) const {
        auto statement = library::SqliteStatement::prepare(db.get(), sql);
        EXPECT_TRUE(statement) << statement.error();
        EXPECT_EQ(statement->step(), SQLITE_ROW) << sql;
        return sqlite3_column_int64(statement->get(), 0);
    }

    // The vector row's category and model version, "" when there is none.
    std::string vector_row(const std::string& id) const {
        // Joining both columns lets one string comparison check them together, for example
        // "贴图|clip-vit-b32-vision-1".
        auto statement = library::SqliteStatement::prepare(
            db.get(), "SELECT category || '|' || model_version FROM visual_search_vectors WHERE resource_id = ?1");
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_text(1, id));
        return statement->step() == SQLITE_ROW ? statement->column_text(0) : "";
    }

    // A cache row written straight into the table.
    void put_cached(const std::string& id, std::span<const std::uint8_t> blob,
                    std::string_view version = visual_search_model_version) const {
        // The stamp written here, '/p/' plus the id with 1 and 1, differs from what stamp_of
        // gives, so load_cached_embedding with stamp_of would miss this row. It serves tests of
        // the category sync, which is given no stamp. No vector row is written, so the two tables
        // can be made to disagree.
        auto statement = library::SqliteStatement::prepare(
            db.get(),
            "INSERT OR REPLACE INTO visual_search_embeddings VALUES (?1, '/p/' || ?1, 1, 1, ?2, ?3)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_text(1, id));
        ASSERT_TRUE(statement->bind_text(2, version));
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes during the call, so the
        // caller's buffer need not outlive it.
        sqlite3_bind_blob(statement->get(), 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(statement->step(), SQLITE_DONE) << library::sqlite_error_text(db.get());
    }

    // A vector row written straight into the vec0 table.
    void put_vector(const std::string& id, std::span<const float> values, const std::string& category,
                    std::string_view version = visual_search_model_version) const {
        // The category is whatever the caller passes and is not checked against the resource's
        // record, and the id need not have a record at all. Tests use this to plant stale rows
        // that the normal store call would not write.
        auto statement = library::SqliteStatement::prepare(
            db.get(), "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) "
                      "VALUES (?1, ?2, ?3, ?4)");
        ASSERT_TRUE(statement);
        const auto blob = encode_embedding_blob(values);
        ASSERT_TRUE(statement->bind_text(1, id));
        sqlite3_bind_blob(statement->get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        ASSERT_TRUE(statement->bind_text(3, category));
        ASSERT_TRUE(statement->bind_text(4, version));
        ASSERT_EQ(statement->step(), SQLITE_DONE) << library::sqlite_error_text(db.get());
    }
};

PreviewStamp stamp_of(const std::string& id) { return PreviewStamp{"/p/" + id + ".png", 100, 1'700'000'000}; }

TEST(EmbeddingBlob, Codec) {
    // The length is sqrt(512 × 4), about 45.25, so each value decodes to 2 / 45.25, or 1 /
    // sqrt(512). Decoding therefore normalises; it does not return the stored numbers as they are.
    std::vector<float> twos(512, 2.0f);
    const auto blob = encode_embedding_blob(twos);
    ASSERT_EQ(blob.size(), 2048u);
    EXPECT_EQ(blob[3], 0x40);  // 2.0f = 0x40000000, little-endian
    EXPECT_EQ(blob[0], 0x00);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> blob;
        std::optional<std::size_t> values;  // none: unusable
    };
    // A usable blob holds a whole number of 4-byte floats and has a length that can be normalised.
    // 2,047 bytes fail the first rule and all zeros the second. 2,044 bytes are 511 whole floats
    // and do decode, so the decoder does not enforce the dimension and its callers have to.
    const std::vector<Case> cases = {
        {"2,048 bytes", blob, 512},
        {"empty", {}, std::nullopt},
        {"2,047 bytes", std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), std::nullopt},
        {"all zero", std::vector<std::uint8_t>(2048, 0), std::nullopt},
        {"2,044 bytes", std::vector<std::uint8_t>(blob.begin(), blob.end() - 4), 511},
    };
    for (const auto& c : cases) {
        const auto values = decode_embedding_blob(c.blob);
        ASSERT_EQ(values.has_value(), c.values.has_value()) << c.name;
        if (!values) continue;
        EXPECT_EQ(values->size(), *c.values) << c.name;
        EXPECT_NEAR((*values)[0], 1.0f / std::sqrt(static_cast<float>(*c.values)), 1e-6f) << c.name;
    }
}

TEST(NeighbourSimilarity, Cases) {
    struct Case {
        float distance;
        std::optional<float> similarity;
    };
    // Similarity is 1 - distance, capped at 1 and dropped below 0.9. Distance 0.1 gives 0.9 and is
    // kept, 0.11 would give 0.89 and is dropped, and -0.5 would give 1.5 and becomes 1. NaN and
    // infinity count as no neighbour.
    const std::vector<Case> cases = {
        {0.1f, 0.9f},
        {0.11f, std::nullopt},
        {-0.5f, 1.0f},
        {0.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {2.0f, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(neighbour_similarity(c.distance), c.similarity) << c.distance;
}

TEST(EmbeddingCache, KeyStoreAndFailures) {
    Library lib({resource("r1", "贴图"), resource("r2", "贴图")});
    sqlite3* db = lib.db.get();
    const auto embedding = unit_axis(7);
    ASSERT_TRUE(store_preview_embedding(db, "r1", stamp_of("r1"), embedding));
    // The store call is not given a category, so the one in the vector row comes from the
    // resource's record.
    EXPECT_EQ(lib.vector_row("r1"), "贴图|clip-vit-b32-vision-1");

    const auto hit = load_cached_embedding(db, "r1", stamp_of("r1"));
    // The result has two layers: the outer one says whether the lookup ran, the inner one whether
    // it found a usable embedding. A miss is a success with an empty inner value.
    ASSERT_TRUE(hit && *hit);
    EXPECT_EQ(**hit, embedding);

    struct Miss {
        const char* name;
        std::string id;
        PreviewStamp stamp;
    };
    const auto base = stamp_of("r1");
    // Each case changes one part of a key that is known to hit, so a miss shows that this part is
    // compared. "r2" has a resource record but nothing cached yet.
    const std::vector<Miss> misses = {
        {"resource id", "r2", base},
        {"preview path", "r1", {base.path + "x", base.size, base.modified_at}},
        {"preview size", "r1", {base.path, base.size + 1, base.modified_at}},
        {"modified at", "r1", {base.path, base.size, base.modified_at + 1}},
    };
    for (const auto& m : misses) {
        const auto found = load_cached_embedding(db, m.id, m.stamp);
        ASSERT_TRUE(found) << m.name << ": " << found.error();
        EXPECT_FALSE(*found) << m.name;
    }
    // The id and the stamp still match here, so the miss can come only from the model version.
    lib.exec("UPDATE visual_search_embeddings SET model_version = 'clip-vit-b32-vision-0'");
    EXPECT_FALSE(*load_cached_embedding(db, "r1", base)) << "model version";
    // The version is put back first, so that the two-byte blob alone causes the miss. A damaged
    // blob is treated as not cached, not as an error.
    lib.exec("UPDATE visual_search_embeddings SET model_version = 'clip-vit-b32-vision-1', embedding = x'0000'");
    EXPECT_FALSE(*load_cached_embedding(db, "r1", base)) << "unusable blob";

    // A second store overwrites the row.
    const PreviewStamp touched{base.path, base.size, base.modified_at + 60};
    ASSERT_TRUE(store_preview_embedding(db, "r1", touched, unit_axis(3)));
    // The new stamp differs by 60 in its modification time, yet both tables still hold one row.
    // Rows are replaced by resource id, and the stamp is only checked on reading.
    EXPECT_EQ(lib.count("SELECT count(*) FROM visual_search_embeddings"), 1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM visual_search_vectors"), 1);
    EXPECT_EQ(**load_cached_embedding(db, "r1", touched), unit_axis(3));

    EXPECT_EQ(store_preview_embedding(db, "r2", stamp_of("r2"), unit_axis(0, 511)).error(),
              "智能搜图模型返回了不兼容的图像特征维度");
    // "gone" has no resource record, so the foreign key refuses the cache row. The vector row must
    // not stay behind either, since it would point at a resource that does not exist.
    const auto orphan = store_preview_embedding(db, "gone", stamp_of("gone"), unit_axis(0));
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(orphan.error().starts_with("写入智能搜图缓存失败：")) << orphan.error();
    EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos) << orphan.error();
    EXPECT_EQ(lib.vector_row("gone"), "");
}

TEST(EmbeddingCache, LookupStatementIsReusedAcrossCandidates) {
    Library lib({resource("a", "贴图"), resource("b", "贴图")});
    ASSERT_TRUE(store_preview_embedding(lib.db.get(), "a", stamp_of("a"), unit_axis(1)));
    auto lookup = EmbeddingCacheLookup::prepare(lib.db.get());
    ASSERT_TRUE(lookup);
    // One prepared statement serves a hit, a miss, and both again. The second round fails if find
    // leaves the statement unreset or keeps the bindings of the previous candidate.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(**lookup->find("a", stamp_of("a")), unit_axis(1));
        EXPECT_FALSE(*lookup->find("b", stamp_of("b")));
    }
}

// Without known vectors the sync reads every blob; with them it takes the vectors the search has
// just read or written, and reads only the blobs of the others. Both give the same answer.
class CategoryVectorSync : public ::testing::TestWithParam<bool> {};

TEST_P(CategoryVectorSync, RepairsRowsAndAnswersTheUsableEmbeddings) {
    const bool with_known = GetParam();
    // The ids name the states to repair: "missing" has a cached embedding but no vector row,
    // "moved" has its vector under the former category, "old" has a vector of another model
    // version, and "short" has a cached blob of 511 values. "fine" needs nothing, and "other"
    // belongs to a different category.
    Library lib({resource("missing", "模型"), resource("moved", "模型"), resource("old", "模型"),
                 resource("short", "模型"), resource("fine", "模型"), resource("other", "贴图")});
    sqlite3* db = lib.db.get();
    // "moved" was stored while it was a texture; its preview stayed the same.
    lib.exec("UPDATE resource_files SET category = '贴图' WHERE resource_id = 'moved'");
    // The store call reads the category the record has at this moment, so the vector lands under
    // 贴图. Changing the record back afterwards does not touch the vector row, and that leaves the
    // mismatch the sync has to repair.
    ASSERT_TRUE(store_preview_embedding(db, "moved", stamp_of("moved"), unit_axis(1)));
    lib.exec("UPDATE resource_files SET category = '模型' WHERE resource_id = 'moved'");
    EXPECT_EQ(lib.vector_row("moved"), "贴图|clip-vit-b32-vision-1");
    // The category is not part of the cache key, so a move keeps the embedding usable and only the
    // vector row needs work.
    EXPECT_TRUE(*load_cached_embedding(db, "moved", stamp_of("moved")));

    lib.put_cached("missing", encode_embedding_blob(unit_axis(2)));
    lib.put_cached("old", encode_embedding_blob(unit_axis(3)));
    lib.put_vector("old", unit_axis(3), "模型", "clip-vit-b32-vision-0");
    lib.put_cached("short", encode_embedding_blob(unit_axis(4, 511)));
    ASSERT_TRUE(store_preview_embedding(db, "fine", stamp_of("fine"), unit_axis(5)));
    ASSERT_TRUE(store_preview_embedding(db, "other", stamp_of("other"), unit_axis(6)));
    // A cached row of another model version is not this category's.
    lib.exec("UPDATE visual_search_embeddings SET model_version = 'clip-vit-b32-vision-0' WHERE resource_id = 'other'");

    // "missing" and "old" are left out on purpose, so their vectors have to come from the cached
    // blobs even when a map is passed. "other" is there to show that entries of a different
    // category stay in the map.
    KnownEmbeddings known{{"moved", unit_axis(1)}, {"fine", unit_axis(5)}, {"other", unit_axis(6)}};
    const auto vectors = sync_category_vectors(db, "模型", with_known ? &known : nullptr);
    ASSERT_TRUE(vectors) << vectors.error();
    // Compared as a set, so the order of the rows is not tested. "short" is absent because 511
    // values do not fit the matrix.
    EXPECT_EQ(std::set<std::string>(vectors->ids().begin(), vectors->ids().end()),
              (std::set<std::string>{"missing", "moved", "old", "fine"}));
    for (std::size_t i = 0; i < vectors->size(); ++i) {
        // A row takes 512 × 4 = 2,048 bytes, which is 32 × 64, so rows packed one after another
        // keep the alignment of the first.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vectors->row(i)) % 64, 0u);
        EXPECT_EQ(lib.vector_row(vectors->ids()[i]), "模型|clip-vit-b32-vision-1") << vectors->ids()[i];
        const int axis = vectors->ids()[i] == "missing" ? 2 : vectors->ids()[i] == "moved" ? 1
                         : vectors->ids()[i] == "old"   ? 3 : 5;
        EXPECT_EQ(std::vector<float>(vectors->row(i), vectors->row(i) + 512), unit_axis(axis)) << vectors->ids()[i];
    }
    EXPECT_EQ(lib.vector_row("short"), "");
    EXPECT_EQ(lib.vector_row("other"), "贴图|clip-vit-b32-vision-1");
    // Four repaired rows and "other" make five. A higher count would mean that "moved" or "old"
    // gained a second row instead of having its stale one replaced.
    EXPECT_EQ(lib.count("SELECT count(*) FROM visual_search_vectors"), 5);
    // Only the category's known vectors were taken.
    if (with_known) {
        // "moved" and "fine" were taken out of the caller's map, which leaves "other". A caller
        // must not expect the map to be intact after a sync.
        EXPECT_EQ(known.size(), 1u);
    }

    // A second sync finds nothing to repair.
    const int changes = sqlite3_total_changes(db);
    KnownEmbeddings none;
    ASSERT_TRUE(sync_category_vectors(db, "模型", with_known ? &none : nullptr));
    EXPECT_EQ(sqlite3_total_changes(db), changes);
    EXPECT_EQ(lib.count("SELECT count(*) FROM visual_search_vectors WHERE category = '模型'"), 4);
    // A category without resources is a success with no rows, not an error.
    EXPECT_TRUE(sync_category_vectors(db, "空", with_known ? &none : nullptr).value().size() == 0);
}

INSTANTIATE_TEST_SUITE_P(KnownVectors, CategoryVectorSync, ::testing::Bool());

// Unit vectors scattered around a few centres, so that queries near a centre have neighbours on
// both sides of the similarity threshold.
struct Clusters {
    // The fixed seed makes each run draw the same vectors, so a failure can be repeated. Tests
    // also draw from it directly, so adding or moving a draw changes all the data that follows.
    std::mt19937 random{84};
    std::vector<std::vector<float>> centres;

    explicit Clusters(int count) {
        std::normal_distribution<float> gauss;
        for (int c = 0; c < count; ++c) {
            std::vector<float> v(512);
            // Independent normal values give a random direction. In 512 dimensions two such
            // directions are almost at right angles, with a cosine of around 0.04, so a query near
            // one centre finds no neighbours around another.
            for (auto& x : v) x = gauss(random);
            centres.push_back(normalised(v));
        }
    }
    std::vector<float> near(std::size_t centre, float spread) {
        // Dividing by sqrt(512) makes the whole noise vector about spread long. The cosine to the
        // centre is then about 1 / sqrt(1 + spread²): 0.96 for 0.3 but 0.82 for 0.7, with 0.9
        // crossed near 0.48.
        std::normal_distribution<float> gauss(0.0f, spread / std::sqrt(512.0f));
        auto v = centres[centre % centres.size()];
        for (auto& x : v) x += gauss(random);
        return normalised(v);
    }
};

TEST(SimilarVectors, TheMatrixAgreesWithTheVectorIndex) {
    constexpr int per_category = 1500;
    std::vector<LocalResourceFile> records;
    for (int i = 0; i < per_category; ++i) {
        records.push_back(resource("t" + std::to_string(i), "贴图"));
        records.push_back(resource("m" + std::to_string(i), "模型"));
    }
    records.push_back(resource("moved-away", "模型"));
    Library lib(records);
    Clusters clusters(6);
    std::uniform_real_distribution<float> spread(0.0f, 0.7f);
    // One transaction covers the roughly 6,000 inserts below; otherwise SQLite would commit each
    // of them separately.
    lib.exec("BEGIN");
    for (int i = 0; i < per_category; ++i) {
        for (const char* prefix : {"t", "m"}) {
            const std::string id = prefix + std::to_string(i);
            // "t" and "m" rows with the same number scatter around the same centre, so the other
            // category has rows just as close to each query and the category filter is really
            // tested.
            const auto v = clusters.near(static_cast<std::size_t>(i), spread(clusters.random));
            lib.put_cached(id, encode_embedding_blob(v));
            lib.put_vector(id, v, prefix[0] == 't' ? "贴图" : "模型");
        }
        // Rows of another model version, close to the queries, never count.
        if (i < 50) lib.put_vector("old" + std::to_string(i), clusters.centres[0], "贴图", "clip-vit-b32-vision-0");
    }
    // A vector left under 贴图 by a resource that has moved to 模型.
    lib.put_vector("moved-away", clusters.centres[0], "贴图");
    lib.exec("COMMIT");

    const auto vectors = sync_category_vectors(lib.db.get(), "贴图");
    ASSERT_TRUE(vectors) << vectors.error();
    // The moved resource and the rows of the other model version are in the vector table under 贴图,
    // but the sync must leave them out of the matrix.
    ASSERT_EQ(vectors->size(), static_cast<std::size_t>(per_category));

    for (std::size_t centre = 0; centre < 3; ++centre) {
        const auto query = clusters.near(centre, 0.3f);
        // The sizes cover a single result, a cut-off in the middle of the range, and 1,510, which
        // is more than the category holds, so that the threshold alone limits the answer.
        for (std::size_t k : {std::size_t{1}, std::size_t{120}, std::size_t{per_category + 10}}) {
            const auto index = query_similar_vectors_in_index(lib.db.get(), "贴图", query, k);
            const auto matrix = query_similar_vectors(*vectors, query, k);
            ASSERT_TRUE(index) << index.error();
            ASSERT_TRUE(matrix) << matrix.error();

            // Only the stale row may come from the index alone, and it takes a place of the k.
            auto from_index = *index;
            // For a small k the stale row has pushed one true neighbour out of the index's answer,
            // so the two lists cannot be equal and the comparison is skipped. With k at 1,510
            // there is room for every row, and erasing the stale one leaves lists that must match.
            if (from_index.erase("moved-away") == 1 && k < per_category) continue;
            ASSERT_GT(matrix->size(), 0u) << "centre " << centre << " k " << k;
            EXPECT_LE(matrix->size(), k);
            // Equal sizes, together with the check below that each matrix id is in the index's
            // answer, prove that both hold the same ids.
            ASSERT_EQ(from_index.size(), matrix->size()) << "centre " << centre << " k " << k;
            float previous = 1.0f;
            for (const auto& [row, similarity] : *matrix) {
                const auto& id = vectors->ids()[row];
                EXPECT_EQ(id[0], 't') << id;
                ASSERT_TRUE(from_index.contains(id)) << id;
                // The index and the matrix compute distances with separate code, so a small
                // rounding difference is allowed here.
                EXPECT_NEAR(from_index.at(id), similarity, 1e-6f) << id;
                EXPECT_GE(similarity, 0.9f);
                EXPECT_LE(similarity, previous) << "nearest first";
                previous = similarity;
            }
        }
    }
    EXPECT_EQ(query_similar_vectors(*vectors, unit_axis(0, 511), 3).error(), "智能搜图模型返回了不兼容的图像特征维度");
    EXPECT_EQ(query_similar_vectors_in_index(lib.db.get(), "贴图", unit_axis(0, 511), 3).error(),
              "智能搜图模型返回了不兼容的图像特征维度");
}

// The k nearest rows as one pass over all rows at the baseline width gives them: every row that
// passes the threshold, ordered by distance, then row.
std::vector<VectorNeighbour> nearest_by_one_pass(const CategoryVectors& vectors, std::span<const float> query,
                                                 std::size_t k) {
    // Distance comes first in the pair and row second, so the plain sort settles equal distances
    // by the lower row. The distance is kept, not the similarity, because the cap at 1 would turn
    // slightly negative distances into false ties.
    std::vector<std::pair<float, std::size_t>> near;
    for (std::size_t row = 0; row < vectors.size(); ++row) {
        float dot = 0.0f;
        dot_rows_512(VectorWidth::bits128, query.data(), vectors.row(row), 1, &dot);
        if (neighbour_similarity(1.0f - dot)) near.emplace_back(1.0f - dot, row);
    }
    std::sort(near.begin(), near.end());
    if (near.size() > k) near.resize(k);
    std::vector<VectorNeighbour> found;
    // Each distance kept has already passed the threshold, so the optional holds a value here.
    for (const auto& [distance, row] : near) found.push_back({row, *neighbour_similarity(distance)});
    return found;
}

TEST(SimilarVectors, ALargeCategoryScannedInPartsKeepsTheNearestRowsAndTheirTieOrder) {
    // Enough rows for several parts, clustered so that hundreds pass the threshold, with copies
    // of one vector spread over the parts: their distances tie exactly, and the earlier rows win.
    constexpr std::size_t rows = 3 * 4'096 + 123;
    Clusters clusters(4);
    std::uniform_real_distribution<float> spread(0.0f, 0.6f);
    const auto twin = clusters.near(1, 0.05f);
    // Counted in blocks of 4,096, the copies fall into all four blocks, including the short last
    // one, and 8,191 and 8,192 sit on either side of a boundary. A merge that loses or reorders
    // ties between parts shows up here.
    const std::set<std::size_t> twin_rows = {7, 2'500, 4'100, 6'000, 8'191, 8'192, 10'000, rows - 1};
    CategoryVectors vectors(rows);
    for (std::size_t i = 0; i < rows; ++i)
        vectors.add("r" + std::to_string(i), twin_rows.contains(i) ? twin : clusters.near(i, spread(clusters.random)));

    // 1 and 3 cut through the eight tied copies, and 120 cuts through the cluster. 5,000 is more
    // than can pass, since a cluster has about 3,100 of the 12,411 rows.
    for (std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{120}, std::size_t{5'000}}) {
        const auto found = query_similar_vectors(vectors, twin, k);
        ASSERT_TRUE(found) << found.error();
        const auto expected = nearest_by_one_pass(vectors, twin, k);
        ASSERT_EQ(found->size(), expected.size()) << "k " << k;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*found)[i].row, expected[i].row) << "k " << k << " place " << i;
            // Exact equality is meant: the scan may use a wider vector width than the reference,
            // but all widths must give the same bits.
            EXPECT_EQ((*found)[i].similarity, expected[i].similarity) << "k " << k << " place " << i;
        }
    }
    const auto three = query_similar_vectors(vectors, twin, 3);
    ASSERT_EQ(three->size(), 3u);
    // These row numbers are written out so that the tie order is also checked without the
    // reference function.
    EXPECT_EQ((*three)[0].row, 7u);
    EXPECT_EQ((*three)[1].row, 2'500u);
    EXPECT_EQ((*three)[2].row, 4'100u);
    EXPECT_TRUE(query_similar_vectors(vectors, twin, 0)->empty());
    EXPECT_TRUE(query_similar_vectors(CategoryVectors(), twin, 5)->empty());
}

TEST(VectorScan, EveryWidthGivesTheBaselineBits) {
    std::mt19937 random(5);
    std::normal_distribution<float> gauss;
    // Every count of rows up to 13, so that no width depends on a multiple of rows.
    constexpr std::size_t count = 13;
    std::vector<float> rows(count * embedding_dimensions);
    for (auto& x : rows) x = gauss(random);
    std::vector<float> query(embedding_dimensions);
    for (auto& x : query) x = gauss(random);
    // Unaligned rows too: the matrix's rows are aligned, callers' buffers need not be.
    std::vector<float> shifted(rows.size() + 1);
    // The copy starts one float, or 4 bytes, into the buffer, which shifts the rows off the
    // alignment the matrix guarantees. Code that used aligned loads could fault or go wrong here.
    std::copy(rows.begin(), rows.end(), shifted.begin() + 1);

    std::vector<float> baseline(count);
    dot_rows_512(VectorWidth::bits128, query.data(), rows.data(), count, baseline.data());
    // The baseline is the plain sum in its stated order.
    for (std::size_t r = 0; r < count; ++r) {
        // Value i is added to lane i % 16, so 3, 19 and 35 all go to lane 3. Floating-point sums
        // depend on their order, and fixing sixteen lanes gives narrow and wide registers the same
        // order to follow.
        float lanes[16] = {};
        for (std::size_t i = 0; i < embedding_dimensions; ++i)
            lanes[i % 16] += query[i] * rows[r * embedding_dimensions + i];
        float totals[4];
        // The sixteen lanes fold to four, lane 0 with 4 and 8 with 12 before the two sums meet.
        // Regrouping these additions could change the last bits and break the equality below.
        for (int m = 0; m < 4; ++m) totals[m] = (lanes[m] + lanes[m + 4]) + (lanes[m + 8] + lanes[m + 12]);
        EXPECT_EQ(baseline[r], (totals[0] + totals[1]) + (totals[2] + totals[3])) << "row " << r;
    }
    for (const auto width : {VectorWidth::bits128, VectorWidth::bits256, VectorWidth::bits512}) {
        if (!vector_width_supported(width)) continue;
        for (std::size_t n = 0; n <= count; ++n) {
            // The filler -7 marks results that were not asked for. With n = 5, places 5 to 12 must
            // still hold it, which catches a wide kernel that writes a full register past the end.
            std::vector<float> out(count, -7.0f);
            dot_rows_512(width, query.data(), shifted.data() + 1, n, out.data());
            // Bit patterns are compared, not values, because == would accept 0.0 and -0.0 as
            // equal.
            for (std::size_t r = 0; r < count; ++r)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]),
                          std::bit_cast<std::uint32_t>(r < n ? baseline[r] : -7.0f))
                    << vector_width_name(width) << " count " << n << " row " << r;
        }
    }
    EXPECT_TRUE(vector_width_supported(widest_vector_width()));
}

}  // namespace
}  // namespace vantorel::search
