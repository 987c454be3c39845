#include "library/store/library_query.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_queries.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_timing.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::write_records;

using Ids = std::vector<std::string>;

// Rows written in one transaction, as an import writes them, and seen by the caches at once.
const vantorel::test::RowWriting imported{.one_transaction = true, .invalidate_caches = true};

void run_sql(const fs::path& library, const std::string& sql) {
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(exec_sql(db->get(), sql), "");
    invalidate_library_caches(library);
}

LocalResourceFile query_record(std::string id, std::string category, std::uint64_t downloaded_at, std::string title,
                         std::string subcategory = "") {
    LocalResourceFile r = make_record(std::move(id), std::move(category));
    r.downloaded_at = downloaded_at;
    r.title = std::move(title);
    r.subcategory = std::move(subcategory);
    return r;
}

Ids query_ids(const std::vector<LocalResourceFile>& items) {
    Ids ids;
    for (const auto& item : items) ids.push_back(item.resource_id);
    return ids;
}

LocalResourceQueryPage query_ok(const LocalResourceQuery& request) {
    auto page = run_local_resource_query(request);
    EXPECT_TRUE(page) << page.error();
    return page ? *page : LocalResourceQueryPage{};
}

// A workspace and a shared library, both present.
class LibraryQuery : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = sandbox_.make_workspace("blender");
        shared_ = sandbox_.make_shared();
    }
    LibrarySandbox sandbox_;
    fs::path workspace_;
    fs::path shared_;
};

TEST_F(LibraryQuery, LimitIsClampedForOneCategoryAndForAll) {
    std::vector<LocalResourceFile> rows;
    for (int i = 0; i < 230; ++i) rows.push_back(query_record("m" + std::to_string(1000 + i), "模型", 1000 + i, "T"));
    write_records(workspace_, rows, imported);
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t expected;
    };
    for (const auto& c : {Case{std::nullopt, 36}, Case{0, 1}, Case{1000, 200}}) {
        for (const char* category : {"模型", ""}) {
            LocalResourceQuery request;
            request.category = category;
            if (c.limit) request.limit = *c.limit;
            const auto page = query_ok(request);
            EXPECT_EQ(page.items.size(), c.expected) << category << " " << c.limit.value_or(36);
            EXPECT_EQ(page.total, 230u);
        }
    }
}

TEST_F(LibraryQuery, DirectionAndSortWordsAndTieBreaks) {
    // Download time, title and id pull in different directions; b and B tie on the key.
    write_records(workspace_, {query_record("w1", "模型", 300, "delta"), query_record("w2", "模型", 200, "Bravo"),
                               query_record("w4", "模型", 200, "bravo")}, imported);
    write_records(shared_, {query_record("s1", "贴图", 100, "alpha"), query_record("s2", "贴图", 200, "Charlie")}, imported);
    const Ids newest_first{"w1", "w2", "w4", "s2", "s1"};
    const Ids oldest_first{"s1", "w2", "w4", "s2", "w1"};
    const Ids by_name{"s1", "w2", "w4", "s2", "w1"};
    const Ids by_name_desc{"w1", "s2", "w2", "w4", "s1"};
    struct Case {
        const char* sort;
        const char* direction;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"", "ASC", oldest_first},       {"", "Asc", oldest_first},     {"", "asc", oldest_first},
        {"", "ascending", newest_first}, {"", "", newest_first},        {"", " asc", newest_first},
        {"Name", "asc", oldest_first},   {" name ", "asc", by_name},    {" name ", "", by_name_desc},
        {"bogus", "", newest_first},
    };
    for (const auto& c : cases) {
        LocalResourceQuery request;
        request.sort = c.sort;
        request.direction = c.direction;
        EXPECT_EQ(query_ids(query_ok(request).items), c.expected) << "'" << c.sort << "' '" << c.direction << "'";
    }
}

// The merged totals without a filter, or with `filesOnly` alone, equal the rows (files) of both
// libraries on every request, also once the counts are kept and after a change.
TEST_F(LibraryQuery, UnfilteredTotalsCountFilesAndFolders) {
    const auto folder = [](LocalResourceFile r) {
        r.asset_directory = r.file_path;
        return r;
    };
    write_records(workspace_, {query_record("w1", "模型", 300, "a"), folder(query_record("w2", "模型", 200, "b")),
                               folder(query_record("w3", "材质", 100, "c")), query_record("w4", "材质", 50, "d")},
                  imported);
    write_records(shared_, {query_record("s1", "贴图", 250, "e"), folder(query_record("s2", "HDR", 150, "f"))}, imported);
    LocalResourceQuery files;
    files.files_only = true;
    files.limit = 1;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(query_ok(LocalResourceQuery{}).total, 6u) << round;
        EXPECT_EQ(query_ok(LocalResourceQuery{}).unfiltered_total, 6u) << round;
        const auto page = query_ok(files);
        EXPECT_EQ(page.total, 3u) << round;
        EXPECT_EQ(page.unfiltered_total, 3u) << round;
        EXPECT_EQ(query_ids(page.items), Ids{"w1"}) << round;
    }
    write_records(shared_, {query_record("s3", "贴图", 400, "g")}, imported);
    EXPECT_EQ(query_ok(LocalResourceQuery{}).total, 7u);
    EXPECT_EQ(query_ok(files).total, 4u);
    EXPECT_EQ(query_ids(query_ok(files).items), Ids{"s3"});
}

TEST_F(LibraryQuery, OffsetBeyondTheEndKeepsTotalsAndCounts) {
    write_records(workspace_, {query_record("w1", "模型", 1, "a", "家具")}, imported);
    write_records(shared_, {query_record("s1", "贴图", 2, "b")}, imported);
    for (const char* category : {"", "模型", "贴图"}) {
        LocalResourceQuery request;
        request.category = category;
        request.offset = 50;
        auto page = query_ok(request);
        EXPECT_TRUE(page.items.empty()) << category;
        EXPECT_EQ(page.category_counts, (std::map<std::string, std::uint64_t>{{"模型", 1}, {"贴图", 1}})) << category;
        EXPECT_EQ(page.subcategory_counts["贴图"]["未分类"], 1u) << category;
    }
    LocalResourceQuery all;
    all.offset = UINT64_MAX;
    all.limit = 200;
    EXPECT_EQ(query_ok(all).total, 2u);
}

TEST_F(LibraryQuery, ASharedCategoryReadsItemsFromTheSharedLibraryOnly) {
    // A stray 贴图 row in the workspace must not show up in the shared category's items.
    write_records(workspace_, {query_record("w1", "模型", 1, "a"), query_record("w2", "贴图", 2, "stray")}, imported);
    write_records(shared_, {query_record("s1", "贴图", 3, "b"), query_record("s2", "贴图", 4, "c")}, imported);
    LocalResourceQuery request;
    request.category = " 贴图 ";
    const auto page = query_ok(request);
    EXPECT_EQ(query_ids(page.items), (Ids{"s2", "s1"}));
    EXPECT_EQ(page.total, 2u);
    EXPECT_EQ(page.category_counts, (std::map<std::string, std::uint64_t>{{"模型", 1}, {"贴图", 3}}));

    request.category = "模型";
    const auto workspace_page = query_ok(request);
    EXPECT_EQ(query_ids(workspace_page.items), (Ids{"w1"}));
    EXPECT_EQ(workspace_page.category_counts.at("贴图"), 3u);
}

TEST_F(LibraryQuery, CategoryWithSectionRecountsItsSubcategories) {
    auto scene = query_record("w1", "模型", 1, "a", "家具");
    scene.section = "场景";
    scene.renderer = "场景";
    auto single = query_record("w2", "模型", 2, "b", "灯");
    single.section = "单体";
    single.renderer = "单体";
    write_records(workspace_, {scene, single}, imported);
    LocalResourceQuery request;
    request.category = "模型";
    request.section = "场景";
    const auto page = query_ok(request);
    EXPECT_EQ(page.subcategory_counts.at("模型"), (std::map<std::string, std::uint64_t>{{"家具", 1}}));
    EXPECT_EQ(page.category_counts.at("模型"), 2u);
}

// Keys beyond the column's range are stored clamped; the merged order takes them from the record.
TEST_F(LibraryQuery, KeysTheColumnCannotHoldComeFromTheRecord) {
    write_records(workspace_, {query_record("w1", "模型", UINT64_MAX, "b"), query_record("w2", "模型", (1ull << 63) + 1, "a"),
                               query_record("w3", "模型", 7, "c")}, imported);
    write_records(shared_, {query_record("s1", "贴图", 5, "d")}, imported);
    LocalResourceQuery request;
    EXPECT_EQ(query_ids(query_ok(request).items), (Ids{"w1", "w2", "w3", "s1"}));
    request.direction = "asc";
    request.offset = 1;
    EXPECT_EQ(query_ids(query_ok(request).items), (Ids{"w3", "w2", "w1"}));
}

// A page of all categories gives one sample per database page it asks for: each library's window
// page (its first offset + limit rows) with that library's total, also when the page is served
// from a kept view.
TEST_F(LibraryQuery, OneTimingSamplePerDatabasePage) {
    std::vector<LocalResourceFile> rows;
    for (int i = 0; i < 230; ++i) rows.push_back(query_record("m" + std::to_string(1000 + i), "模型", 1000 + i, "T"));
    write_records(workspace_, rows, imported);
    std::vector<LocalResourceFile> shared;
    for (int i = 0; i < 30; ++i) shared.push_back(query_record("s" + std::to_string(100 + i), "贴图", 100 + i, "S"));
    write_records(shared_, shared, imported);

    for (const std::uint64_t offset : {0u, 40u, 40u}) {
        preview::record_preview_timing("marker", std::chrono::steady_clock::now(), 0, 0);
        LocalResourceQuery request;
        request.offset = offset;
        request.limit = 36;
        const auto page = query_ok(request);
        EXPECT_EQ(page.items.size(), 36u);
        auto samples = read_recent_performance_samples();
        ASSERT_GE(samples.size(), 3u);
        samples.erase(samples.begin(), samples.end() - 3);
        EXPECT_EQ(samples[0].operation, "marker") << offset;
        for (std::size_t i : {1u, 2u}) EXPECT_EQ(samples[i].operation, "local-resource-query") << offset;
        EXPECT_EQ(samples[1].item_count, std::min<std::uint64_t>(offset + 36, 230)) << offset;
        EXPECT_EQ(samples[1].total_count, 230u) << offset;
        EXPECT_EQ(samples[2].item_count, 30u) << offset;
        EXPECT_EQ(samples[2].total_count, 30u) << offset;
    }
}

TEST_F(LibraryQuery, AFailingWorkspaceAnswersWithoutAskingTheSharedLibrary) {
    write_records(workspace_, {query_record("w1", "模型", 1, "a")}, imported);
    write_records(shared_, {query_record("s1", "贴图", 2, "b")}, imported);
    run_sql(workspace_, "DROP TABLE resource_tags");
    preview::record_preview_timing("marker", std::chrono::steady_clock::now(), 0, 0);
    LocalResourceQuery request;
    request.query = "a";
    auto page = run_local_resource_query(request);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with("统计本地资源失败：")) << page.error();
    // The shared library would have appended a page sample after the marker.
    EXPECT_EQ(read_recent_performance_samples().back().operation, "marker");
}

TEST(QueryRowOrder, FullLowerCasingOrdersCyrillicAsWordsDo) {
    LocalResourceFile a = make_record("1");
    a.title = "а";  // U+0430
    LocalResourceFile b = make_record("2");
    b.title = "Б";  // U+0411, bytes below а's
    LocalResourceQuery request;
    request.sort = "name";
    request.direction = "asc";
    EXPECT_TRUE(compare_query_rows(request, make_query_row(a), make_query_row(b)) < 0);
    EXPECT_EQ(full_lowercase("ÀÉÎ Straße ΣΑΣ"), "àéî straße σας");
}

// Texts of ASCII and caseless CJK characters are lower-cased without ICU; every such character
// must lower-case as ICU does (a trailing "É" sends the whole text through ICU).
TEST(QueryRowOrder, CaselessCharactersLowerCaseAsIcuDoes) {
    const auto utf8 = [](char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    };
    for (char32_t c = 1; c < 0xA000; c = c == 0x7F ? 0x3000 : c + 1) {
        const std::string text = "A" + utf8(c) + "z";
        ASSERT_EQ(full_lowercase(text) + "é", full_lowercase(text + "É")) << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(full_lowercase("Oak 橡木 ÀB"), "oak 橡木 àb");
    // Appended after what the text holds, also when the text goes through ICU after its first
    // characters were lower-cased without it.
    std::string out = "X";
    base::append_full_lowercase("AB橡", out);
    base::append_full_lowercase("Oak 橡木 ÀB", out);
    base::append_full_lowercase("", out);
    EXPECT_EQ(out, "Xab橡oak 橡木 àb");
}

// The ids of one database that the SQL filter of the query selects (the search tested by LIKE).
Ids ids_by_sql_filter(const fs::path& library, const LocalResourceQuery& request) {
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    const ResourceFilter filter = build_resource_filter(request, true, true);
    auto statement = SqliteStatement::prepare(db->get(), "SELECT resource_id FROM resource_files" + filter.conditions);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return {};
    for (std::size_t i = 0; i < filter.parameters.size(); ++i)
        EXPECT_TRUE(statement->bind_text(static_cast<int>(i + 1), filter.parameters[i]));
    Ids ids;
    while (statement->step() == SQLITE_ROW) ids.push_back(statement->column_text(0));
    return ids;
}

// One database's own order: the key, then the title with ASCII letters folded (as SQLite's NOCASE
// compares), then the id; the name order's key is that folded title.
void sort_in_database_order(const LocalResourceQuery& request, std::vector<LocalResourceFile>& rows) {
    const auto folded = [](const std::string& text) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        return out;
    };
    const std::string sort = request.sort;
    const bool ascending = request.direction == "asc";
    const auto key = [&](const LocalResourceFile& r) {
        return sort == "created" ? r.created_at : sort == "size" ? r.file_size : r.downloaded_at;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const LocalResourceFile& a, const LocalResourceFile& b) {
        const std::string fa = folded(a.title);
        const std::string fb = folded(b.title);
        const auto by_key = sort == "name" ? fa.compare(fb) <=> 0 : key(a) <=> key(b);
        if (by_key != 0) return ascending ? by_key < 0 : by_key > 0;
        if (fa != fb) return fa < fb;
        return a.resource_id < b.resource_id;
    });
}

// Two libraries of about 12,000 rows (ASCII, accented and Chinese titles, keys tied on every sort
// key, two categories each, tags on some rows, a few unreadable rows): every page of both
// libraries equals the straightforward reading, which decodes every row, sorts the matching ones
// with compare_query_rows and cuts the page; a page of one category follows its database's order. A row
// whose record no longer reads keeps its place in the order (taken from its columns) and is left
// out of `items`; it still counts in `total`.
TEST_F(LibraryQuery, PagesEqualTheStraightforwardReading) {
    std::mt19937 random(7);
    // Titles that ASCII folding and full lower-casing order differently ("Éb" before "éa" by
    // folded bytes, after it by lower-cased ones) tie with each other on every key.
    static const char* const words[] = {"oak", "Oak", "OAK", "steel", "Éb", "橡木", "钢材", "éa", "Glass", "glass"};
    static const char* const workspace_categories[] = {"模型", "材质"};
    static const char* const shared_categories[] = {"贴图", "HDR"};
    std::vector<LocalResourceFile> workspace_rows;
    std::vector<LocalResourceFile> shared_rows;
    for (int i = 0; i < 12'000; ++i) {
        const bool shared = i % 5 < 2;
        LocalResourceFile r = make_record((shared ? "s" : "w") + std::to_string(100'000 + i),
                                          shared ? shared_categories[i % 2] : workspace_categories[i % 2]);
        r.title = std::string(words[random() % 10]) + " " + std::to_string(random() % 50);
        r.subcategory = "子类" + std::to_string(random() % 4);
        r.downloaded_at = random() % 300;
        r.created_at = random() % 300;
        r.file_size = random() % 300;
        if (i % 7 == 0) r.tags = {"Oak-Tag"};
        (shared ? shared_rows : workspace_rows).push_back(std::move(r));
    }
    write_records(workspace_, workspace_rows, imported);
    write_records(shared_, shared_rows, imported);
    const std::set<std::string> broken = {"w100003", "w100009", "w101112", "s100005", "s100006"};
    run_sql(workspace_,
            "UPDATE resource_files SET data_json = '{broken' WHERE resource_id IN ('w100003', 'w100009', 'w101112')");
    run_sql(shared_, "UPDATE resource_files SET data_json = '{\"resourceId\": 5}' WHERE resource_id IN "
                     "('s100005', 's100006')");

    // Every row as written (the unreadable ones keep the keys and titles of their columns).
    std::map<std::string, LocalResourceFile> written;
    for (const auto* rows : {&workspace_rows, &shared_rows})
        for (const auto& r : *rows) written.emplace(r.resource_id, r);
    auto readable = load_library_records(workspace_);
    ASSERT_TRUE(readable) << readable.error();
    auto shared_readable = load_library_records(shared_);
    ASSERT_TRUE(shared_readable) << shared_readable.error();
    ASSERT_EQ(readable->size() + shared_readable->size(), 12'000u - broken.size());

    struct Filter {
        const char* category;
        const char* text;
        const char* subcategory;
    };
    const Filter filters[] = {{"", "", ""},     {"", "oak", ""},      {"", "OAK-t", ""}, {"", "橡木", ""},
                              {"", "É", ""},    {"", "", "子类1"},   {"模型", "", ""},  {"贴图", "ste", ""},
                              {"材质", "", "子类2"}};
    for (const auto& filter : filters) {
        LocalResourceQuery request;
        request.category = filter.category;
        request.query = filter.text;
        request.subcategory = filter.subcategory;
        // The matching rows of the asked databases, by the filter's own definition.
        std::vector<fs::path> asked;
        if (std::string(filter.category).empty()) asked = {workspace_, shared_};
        else asked = {is_shared_category(filter.category) ? shared_ : workspace_};
        std::vector<LocalResourceFile> matching;
        std::uint64_t unfiltered = 0;
        for (const auto& library : asked) {
            for (const auto& id : ids_by_sql_filter(library, request)) matching.push_back(written.at(id));
            LocalResourceQuery plain;
            plain.category = filter.category;
            unfiltered += ids_by_sql_filter(library, plain).size();
        }
        LocalResourceQuery all_categories;
        const auto counts = query_ok(all_categories);

        for (const char* sort : {"", "created", "name", "size"}) {
            for (const char* direction : {"asc", ""}) {
                request.sort = sort;
                request.direction = direction;
                auto oracle = matching;
                if (std::string(filter.category).empty()) sort_query_rows(request, oracle);
                else sort_in_database_order(request, oracle);
                const std::uint64_t half = oracle.size() / 2;
                // Pages out of order too: a page that reaches back into rows an earlier page ordered,
                // and one between the rows earlier pages ordered.
                for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 36}, {9'990, 10}, {9'991, 10},
                                             {half, 36}, {half - std::min<std::uint64_t>(half, 20), 36},
                                             {oracle.size() - 5, 200}, {1'500, 200}}) {
                    request.offset = offset;
                    request.limit = limit;
                    const auto page = query_ok(request);
                    Ids expected;
                    for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + limit, oracle.size()); ++i)
                        if (!broken.contains(oracle[i].resource_id)) expected.push_back(oracle[i].resource_id);
                    const std::string what = std::string("'") + filter.category + "' '" + filter.text + "' '" +
                                             filter.subcategory + "' sort '" + sort + "' '" + direction + "' " +
                                             std::to_string(offset);
                    EXPECT_EQ(query_ids(page.items), expected) << what;
                    EXPECT_EQ(page.total, oracle.size()) << what;
                    EXPECT_EQ(page.unfiltered_total, unfiltered) << what;
                    EXPECT_EQ(page.category_counts, counts.category_counts) << what;
                    if (std::string(filter.category).empty()) {
                        EXPECT_EQ(page.subcategory_counts, counts.subcategory_counts) << what;
                    }
                    for (const auto& item : page.items) EXPECT_EQ(item.title, written.at(item.resource_id).title);
                }
            }
        }
    }
    EXPECT_EQ(query_ok(LocalResourceQuery{}).category_counts,
              (std::map<std::string, std::uint64_t>{{"HDR", 2'400}, {"模型", 3'600}, {"材质", 3'600}, {"贴图", 2'400}}));
}

// Beyond the merged window the download-time order reads each library's first rows somewhat
// further than the page needs and keeps them: the pages they cover, and the first one beyond
// them, equal the straightforward reading, ties on the key included.
TEST_F(LibraryQuery, DeepDownloadTimePagesBeyondTheRowsReadAhead) {
    static const char* const words[] = {"oak", "Oak", "Éb", "橡木", "éa", "glass"};
    std::vector<LocalResourceFile> workspace_rows;
    std::vector<LocalResourceFile> shared_rows;
    for (int i = 0; i < 14'000; ++i) {
        auto r = query_record("w" + std::to_string(100'000 + i), "模型", 1'000'000 - i / 7,
                        std::string(words[(i * 7919) % 6]) + " " + std::to_string(i % 13));
        workspace_rows.push_back(std::move(r));
    }
    for (int i = 0; i < 300; ++i)
        shared_rows.push_back(query_record("s" + std::to_string(100'000 + i), "贴图", 1'000'000 - i * 5, "oak"));
    write_records(workspace_, workspace_rows, imported);
    write_records(shared_, shared_rows, imported);
    std::vector<LocalResourceFile> oracle = workspace_rows;
    oracle.insert(oracle.end(), shared_rows.begin(), shared_rows.end());
    LocalResourceQuery request;
    sort_query_rows(request, oracle);
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{10'000, 36}, {12'400, 136}, {10'036, 36},
                                 {12'500, 100}, {14'250, 200}}) {
        request.offset = offset;
        request.limit = limit;
        Ids expected;
        for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + limit, oracle.size()); ++i)
            expected.push_back(oracle[i].resource_id);
        const auto page = query_ok(request);
        EXPECT_EQ(query_ids(page.items), expected) << offset;
        EXPECT_EQ(page.total, oracle.size()) << offset;
    }
}

// The merged view keeps the ordered list of a view whose every matching row it read, and the
// following pages come from it; a write to either library drops it, so pages and ids asked after
// the write see the new and changed rows, whatever view was kept before.
TEST_F(LibraryQuery, KeptViewsGiveWayToRowsWrittenAfterThem) {
    std::vector<LocalResourceFile> workspace_rows;
    std::vector<LocalResourceFile> shared_rows;
    for (int i = 0; i < 40; ++i) {
        auto w = query_record("w" + std::to_string(100 + i), "模型", 10 + i % 7, "Oak " + std::to_string(100 + i));
        w.created_at = 50 + i % 5;
        workspace_rows.push_back(w);
        auto s = query_record("s" + std::to_string(100 + i), "贴图", 10 + i % 3, "oak " + std::to_string(140 + i));
        s.created_at = 50 + i % 4;
        shared_rows.push_back(s);
    }
    write_records(workspace_, workspace_rows, imported);
    write_records(shared_, shared_rows, imported);

    for (const char* sort : {"created", "name"}) {
        for (const char* text : {"", "oak"}) {
            const std::string what = std::string(sort) + " '" + text + "'";
            // Put the rows back as they were: the previous view's writes are undone.
            write_records(workspace_, workspace_rows, imported);
            run_sql(shared_, "DELETE FROM resource_files WHERE resource_id = 's000'");
            LocalResourceQuery request;
            request.sort = sort;
            request.query = text;
            request.direction = "asc";
            request.limit = 20;
            const Ids first_twenty = query_ids(query_ok(request).items);
            request.limit = 10;
            Ids pages = query_ids(query_ok(request).items);
            request.offset = 10;
            const auto second = query_ok(request);
            for (const auto& id : query_ids(second.items)) pages.push_back(id);
            EXPECT_EQ(pages, first_twenty) << what;
            EXPECT_EQ(first_twenty.size(), 20u) << what;
            EXPECT_EQ(second.total, 80u) << what;

            // A new shared row first in both orders, and a workspace row changed to come last.
            auto added = query_record("s000", "贴图", 1, "aaa oak");
            added.created_at = 0;
            write_records(shared_, {added}, imported);
            auto changed = workspace_rows.front();
            changed.title = "zzz oak";
            changed.created_at = 999;
            write_records(workspace_, {changed}, imported);

            request.offset = 0;
            const auto after = query_ok(request);
            ASSERT_FALSE(after.items.empty()) << what;
            EXPECT_EQ(after.items.front().resource_id, "s000") << what;
            EXPECT_EQ(after.total, 81u) << what;
            request.offset = 76;
            const auto last = query_ok(request);
            ASSERT_EQ(last.items.size(), 5u) << what;
            EXPECT_EQ(last.items.back().resource_id, "w100") << what;
            EXPECT_EQ(last.items.back().title, "zzz oak") << what;

            LocalResourceQuery ids_request;
            ids_request.query = text;
            auto before_ids = list_local_resource_ids(ids_request);
            ASSERT_TRUE(before_ids) << before_ids.error();
            run_sql(shared_, "DELETE FROM resource_files WHERE resource_id = 's101'");
            auto after_ids = list_local_resource_ids(ids_request);
            ASSERT_TRUE(after_ids) << after_ids.error();
            EXPECT_EQ(after_ids->size() + 1, before_ids->size()) << what;
            EXPECT_FALSE(std::ranges::binary_search(*after_ids, std::string("s101"))) << what;
            write_records(shared_, {shared_rows[1]}, imported);
        }
    }
}

TEST_F(LibraryQuery, IdsAreJoinedOnceInByteOrderAndOnlyIdsHonourMissingPreview) {
    auto with_preview = query_record("b-both", "模型", 1, "x");
    with_preview.preview_path = "/p.jpg";
    write_records(workspace_, {query_record("c-work", "模型", 2, "y"), with_preview, query_record("Z-work", "模型", 3, "z")},
                  imported);
    write_records(shared_, {query_record("b-both", "贴图", 4, "x"), query_record("a-shared", "贴图", 5, "w")}, imported);
    LocalResourceQuery request;
    auto ids = list_local_resource_ids(request);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (Ids{"Z-work", "a-shared", "b-both", "c-work"}));

    request.category = "模型";
    request.missing_preview_only = true;
    ids = list_local_resource_ids(request);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (Ids{"Z-work", "c-work"}));
    request.missing_preview_only = false;
    const auto without = query_ids(query_ok(request).items);
    request.missing_preview_only = true;
    EXPECT_EQ(query_ids(query_ok(request).items), without);
    EXPECT_EQ(without.size(), 3u);
}

TEST(PerformanceSamples, TheNewestEightyOldestFirst) {
    for (int i = 0; i < 81; ++i)
        preview::record_preview_timing("sample-" + std::to_string(i), std::chrono::steady_clock::now(), i, i);
    const auto samples = read_recent_performance_samples();
    ASSERT_EQ(samples.size(), 80u);
    EXPECT_EQ(samples.front().operation, "sample-1");
    EXPECT_EQ(samples.back().operation, "sample-80");
}

}  // namespace
