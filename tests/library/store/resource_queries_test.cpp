/*
 * Checks how resources are read back from a library database: filters, text search, order, paging,
 * counts, id lists, query plans and link status. Most tests build rows with row() or make_record,
 * write them to a scratch library through write_rows, run a query and compare ids, totals or
 * counts. Filter and order cases go through expect_cases, which compares ids in page order. The
 * category count cache and the performance sample list belong to the whole process, so a test
 * clears or invalidates them in place and poisons them only in a child process. Changes made with
 * run_query_sql reach the database without touching the cached counts.
 */
#include "library/store/resource_queries.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/performance_samples.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/link_status.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::query_value;
using vantorel::test::ScratchDir;
using vantorel::test::write_rows;

using Ids = std::vector<std::string>;
// A fixture row: the record and the column values the queries test.
using Row = vantorel::test::ResourceRow;

// Turns text into an SQL string literal by doubling single quotes, so that it's becomes 'it''s'.
// Needed because run_query_sql takes a finished statement and binds nothing. Backslashes pass
// unchanged, since SQLite gives them no meaning inside a literal, and JSON escapes therefore
// survive.
std::string sql_text(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// The fixtures are written in one transaction, with the caches dropped afterwards, and with the
// column values the queries test (renderer, section, folder flag) as given: blank for plain records.
const test::RowWriting imported_record{.one_transaction = true, .invalidate_caches = true};

// Keeps the order of the records and gives each default derived columns. Tests that filter on
// renderer, section or the folder flag need row() instead.
std::vector<Row> with_blank_columns(const std::vector<LocalResourceFile>& records) {
    std::vector<Row> rows;
    for (const auto& record : records) rows.push_back({record, test::DerivedColumns{}});
    return rows;
}

// Runs one statement on a connection of its own. It drops no cache, which CachedUntilInvalidated
// depends on. A failed ASSERT here leaves this helper but not the calling test, which goes on with
// its next line.
void run_query_sql(const fs::path& library, const std::string& sql) {
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(exec_sql(db->get(), sql), "");
}

// Category, title, favourite flag and the like go into the record, while renderer, section and the
// folder flag go only into the derived columns. Mind the argument order: renderer comes before
// section here, but make_query takes section first and renderer last.
Row row(std::string id, std::uint64_t downloaded_at, std::string title, std::string category, std::string subcategory,
        std::string asset_type, std::string renderer = "", std::string section = "", bool favorite = false,
        bool directory = false) {
    LocalResourceFile record = make_record(std::move(id), std::move(category), std::move(asset_type));
    record.downloaded_at = downloaded_at;
    record.title = std::move(title);
    record.subcategory = std::move(subcategory);
    record.favorite = favorite;
    return {record, test::DerivedColumns{std::move(renderer), std::move(section), directory}};
}

// Seventeen resources with distinct download times (the default order is newest first).
std::vector<Row> filter_fixture() {
    // The expected ids and counts in several tests are worked out from this table: nine
    // categories, with three rows in 模型 (A to C) and six in 材质 (D to H and Q). N is the one folder
    // row. Changing a row means working out those numbers again.
    std::vector<Row> rows = {
        row("A", 990, "Oak Chair", "模型", "家具", "model", "单体", "单体", true),
        row("B", 980, "Sofa", "模型", "", "model", "", "单体"),
        row("C", 970, "Loft", "模型", "未分类", "model", "场景", "场景"),
        row("D", 960, "Brick", "材质", "砖", "material", "corona", "corona"),
        row("E", 950, "Metal", "材质", "金属", "material", "corona-legacy", "corona"),
        row("F", 940, "Glass", "材质", "金属", "material", "corona-physical", "corona"),
        row("G", 930, "Vray Wood", "材质", "砖", "material", "vray", "vray", true),
        row("H", 920, "Plain", "材质", "", "material", "unclassified"),
        row("I", 910, "Fav Tool", "工具", "", "PlugIn", "", "", true),
        row("J", 900, "Scatter", "插件", "", "script", "", "", true),
        row("K", 890, "Rust", "贴图", "", "texture"),
        row("L", 880, "Sky", "HDR", "", "hdr"),
        row("M", 870, "Tree Gen", "几何节点", "", "geometry_node"),
        row("N", 860, "Tex Pack", "贴图", "", "texture", "", "", false, true),
        row("O", 850, "Notes", "文档", "", "document"),
        row("P", 840, "Marble", "其他", "", "material", "", "", true),
        row("Q", 830, "Paper", "材质", "未分类", "material"),
    };
    // Gives A a tag that its title "Oak Chair" does not contain, so a search for wood finds A by
    // tag and G by its title "Vray Wood".
    rows[0].record.tags = {"wood"};
    return rows;
}

// One query with its expected page. The ids are in page order, and the name is what a failure
// message shows.
struct QueryCase {
    const char* name;
    LocalResourceQuery query;
    Ids ids;
    // Rows matching every filter of the query, regardless of how many fit on the page.
    std::uint64_t total;
    // Rows left when subcategory, untagged, favourite and search text are set aside, while
    // category, section, renderer, files-only and queueable still apply. Example: 材质 with
    // subcategory 砖 has a total of 2 but an unfiltered total of 6.
    std::uint64_t unfiltered_total;
};

// An argument left out stays an empty string, which sets no filter. Values are passed on
// untrimmed, so that cases can check that the query itself trims them.
LocalResourceQuery make_query(std::string category = "", std::string section = "", std::string subcategory = "",
                              std::string renderer = "") {
    LocalResourceQuery query;
    query.category = std::move(category);
    query.section = std::move(section);
    query.subcategory = std::move(subcategory);
    query.renderer = std::move(renderer);
    // Equals the largest page size that expect_cases passes, so the small fixtures fit on one page
    // and a missing id cannot be blamed on paging.
    query.limit = 200;
    return query;
}

// Takes the query by value, lets the change edit that copy and returns it, so a case can set
// further fields inside an initializer list.
template <class Change>
LocalResourceQuery with(LocalResourceQuery query, Change change) {
    change(query);
    return query;
}

// Keeps the order of the page, so comparing the result also checks the sorting.
Ids queried_ids(const LocalResourceQueryPage& page) {
    Ids ids;
    for (const auto& item : page.items) ids.push_back(item.resource_id);
    return ids;
}

// Runs the cases in turn against one library. A query that fails ends the loop, because there is
// no page to compare; a wrong id list or total is reported under the case name and the remaining
// cases still run.
void expect_cases(const fs::path& library, const std::vector<QueryCase>& cases) {
    for (const auto& c : cases) {
        auto result = query_resource_page(library, c.query, 200);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(queried_ids(result->page), c.ids) << c.name;
        EXPECT_EQ(result->page.total, c.total) << c.name;
        EXPECT_EQ(result->page.unfiltered_total, c.unfiltered_total) << c.name;
    }
}

// Takes the filters one at a time and then in combination over the seventeen rows. Where total and
// unfiltered total differ, the case also shows which filters the second number leaves aside.
TEST(ResourceQueryFilter, EachFilterAloneAndCombined) {
    ScratchDir dir;
    write_rows(dir / "lib", filter_fixture(), imported_record);
    // Download times fall from 990 for A to 830 for Q, so newest first is the same as alphabetical
    // order here, and the expected lists below can be written in that order.
    const Ids all = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q"};
    // Some results follow from more than equality. Favourites are A, G, I, J and P, but I (PlugIn)
    // and J (script) drop out. Queueable removes I, J, the folder N and the document O, so 17 - 4
    // = 13. The corona filter also takes corona-legacy and corona-physical. An empty renderer
    // counts as 单体 within 模型 (B) and as unclassified in 材质 (Q), whereas 单体 asked for in 材质 finds
    // nothing.
    expect_cases(dir / "lib", {
        {"no filter", make_query(), all, 17, 17},
        {"blank search adds nothing", with(make_query(), [](auto& q) { q.query = "  \t "; }), all, 17, 17},
        {"category", make_query("模型"), {"A", "B", "C"}, 3, 3},
        {"category and section, trimmed", make_query(" 模型 ", " 单体 "), {"A", "B"}, 2, 2},
        {"subcategory", make_query("材质", "", "砖"), {"D", "G"}, 2, 6},
        {"未分类 also matches an empty subcategory", make_query("材质", "", "未分类"), {"H", "Q"}, 2, 6},
        {"untagged without subcategory", with(make_query("模型"), [](auto& q) { q.untagged_only = true; }),
         {"B", "C"}, 2, 3},
        {"untagged with a subcategory adds nothing",
         with(make_query("模型", "", "家具"), [](auto& q) { q.untagged_only = true; }), {"A"}, 1, 3},
        {"favourites leave plug-ins out", with(make_query(), [](auto& q) { q.favorite_only = true; }),
         {"A", "G", "P"}, 3, 17},
        {"corona family", make_query("", "", "", "corona"), {"D", "E", "F"}, 3, 3},
        {"单体 in 模型 matches an empty renderer", make_query("模型", "", "", "单体"), {"A", "B"}, 2, 2},
        {"单体 elsewhere is exact", make_query("材质", "", "", "单体"), {}, 0, 0},
        {"unclassified matches empty", make_query("材质", "", "", "unclassified"), {"H", "Q"}, 2, 2},
        {"other renderer exact", make_query("", "", "", " vray "), {"G"}, 1, 1},
        {"files only", with(make_query("贴图"), [](auto& q) { q.files_only = true; }), {"K"}, 1, 1},
        {"queueable", with(make_query(), [](auto& q) { q.queueable_only = true; }),
         {"A", "B", "C", "D", "E", "F", "G", "H", "K", "L", "M", "P", "Q"}, 13, 13},
        {"subcategory under renderer", make_query("材质", "", "金属", "corona"), {"E", "F"}, 2, 3},
        {"favourite, queueable and a search", with(make_query(), [](auto& q) {
             // Favourites alone would give A, G and P.
             q.favorite_only = true;
             // Removes none of those three, but it sets the unfiltered total: 13 queueable rows,
             // because favourite and search are left out of that number.
             q.queueable_only = true;
             // The text is trimmed and compared without regard to case: A matches by its tag, G by
             // its title, and P ("Marble") drops out.
             q.query = " WOOD ";
         }),
         {"A", "G"}, 2, 13},
    });
}

// A LIKE pattern reads % and _ as wildcards, and its escape character needs escaping too. Every
// searched field gets a record holding such a character and a near twin without it, so a field
// that skips the escaping shows up as one extra id.
TEST(ResourceQueryFilter, SearchMatchesWildcardCharactersLiterally) {
    ScratchDir dir;
    // Records start in 模型 with type model; add() then changes a single field, so a match can be
    // traced to that field.
    auto rec = [](std::string id, std::uint64_t downloaded_at) {
        LocalResourceFile record = make_record(std::move(id), "模型", "model");
        record.downloaded_at = downloaded_at;
        return record;
    };
    std::vector<LocalResourceFile> records;
    auto add = [&](std::string id, auto change) {
        // The time falls by one with each record already added: s01 gets 200, s02 gets 199 and s16
        // gets 185. Newest first therefore lists the records in the order they were added.
        auto record = rec(std::move(id), 200 - records.size());
        change(record);
        records.push_back(record);
    };
    // Each pair: the record holding the characters, then one that an unescaped pattern would match.
    add("s01", [](auto& r) { r.title = "50% Grey"; });
    // Unescaped, the search 50% would become the pattern %50%%, which matches this title as well.
    add("s02", [](auto& r) { r.title = "500 Grey"; });
    add("s03", [](auto& r) { r.slug = "a_b-x"; });
    // An unescaped underscore stands for any one character, so a_b would match axb.
    add("s04", [](auto& r) { r.slug = "axb"; });
    // The C++ literal holds one backslash, so the stored value is c\d. If the search left that
    // backslash unescaped, it would escape the d and the pattern would find "cd" in the next
    // record instead.
    add("s05", [](auto& r) { r.datablock = "c\\d"; });
    add("s06", [](auto& r) { r.datablock = "cd"; });
    // Tags are searched through the resource_tags table and not through a column of the resource
    // row, so they need a pair of their own.
    add("s07", [](auto& r) { r.tags = {"100%"}; });
    add("s08", [](auto& r) { r.tags = {"1000"}; });
    add("s09", [](auto& r) { r.category = "x_y"; });
    add("s10", [](auto& r) { r.category = "xzy"; });
    add("s11", [](auto& r) { r.subcategory = "s%t"; });
    add("s12", [](auto& r) { r.subcategory = "sqt"; });
    add("s13", [](auto& r) { r.asset_type = "k\\i"; });
    add("s14", [](auto& r) { r.asset_type = "ki"; });
    // Stored in upper case and searched as f_t below, which checks the case rule on this field as
    // well.
    add("s15", [](auto& r) { r.file_type = "F_T"; });
    add("s16", [](auto& r) { r.file_type = "FXT"; });
    write_rows(dir / "lib", with_blank_columns(records), imported_record);

    // The inner lambda holds text by reference; that works because with() runs it before search
    // returns.
    auto search = [](std::string text) { return with(make_query(), [&](auto& q) { q.query = text; }); };
    // Searches for a lone wildcard character show the escaping most plainly: unescaped, _ or %
    // would match any non-empty field and return all 16 records, not the two or three that contain
    // the character. The unfiltered total stays 16 throughout, since search text does not count
    // towards it.
    expect_cases(dir / "lib", {
        {"title", search("50%"), {"s01"}, 1, 16},
        {"slug, other case", search("A_B"), {"s03"}, 1, 16},
        {"datablock", search("c\\d"), {"s05"}, 1, 16},
        {"tag", search("100%"), {"s07"}, 1, 16},
        {"category", search("X_Y"), {"s09"}, 1, 16},
        {"subcategory", search("S%T"), {"s11"}, 1, 16},
        {"kind", search("K\\I"), {"s13"}, 1, 16},
        {"file type", search("f_t"), {"s15"}, 1, 16},
        {"every underscore", search("_"), {"s03", "s09", "s15"}, 3, 16},
        {"every percent sign", search(" % "), {"s01", "s07", "s11"}, 3, 16},
        {"every backslash", search("\\"), {"s05", "s13"}, 2, 16},
    });
}

// Looks at the generated SQL itself. The values must travel as bound parameters in the same order
// as their question marks, or a condition would be compared with another column's value.
TEST(ResourceQueryFilter, BuildsBoundParametersOnly) {
    LocalResourceQuery query = make_query(" 模型 ", "单体", " 家具 ", " vray ");
    query.query = "it's 50%";
    const auto filter = build_resource_filter(query, true, true);
    // rfind with position 0 can match only at the start, so this is a prefix check. The search
    // conditions follow inside the open parenthesis.
    EXPECT_EQ(filter.conditions.rfind(" WHERE category = ? AND section = ? AND subcategory = ? AND renderer = ? AND (", 0),
              0u)
        << filter.conditions;
    // Neither the search text nor its apostrophe may appear in the SQL; both belong in the
    // parameters.
    EXPECT_EQ(filter.conditions.find("it's"), std::string::npos);
    // Four column values plus eight copies of the search pattern, one for each field the search
    // test above goes through: title, slug, datablock, tag, category, subcategory, kind and file
    // type.
    ASSERT_EQ(filter.parameters.size(), 12u);
    // Passed as " 模型 ", so the values are trimmed before they are bound.
    EXPECT_EQ(filter.parameters[0], "模型");
    EXPECT_EQ(filter.parameters[2], "家具");
    EXPECT_EQ(filter.parameters[3], "vray");
    // The percent sign from the text carries a backslash, while the outer two are the wildcards
    // that make it a substring search. The apostrophe stays single because a bound value needs no
    // quoting.
    for (std::size_t i = 4; i < 12; ++i) EXPECT_EQ(filter.parameters[i], "%it's 50\\%%");
    // With nothing to filter on, even the WHERE keyword is left out, so the result can be appended
    // to a statement as it is.
    EXPECT_EQ(build_resource_filter(LocalResourceQuery{}, true, true).conditions, "");
    // Without text and tags only category, section and renderer remain.
    const auto plain = build_resource_filter(query, false, false);
    // These are also the columns that the unfiltered totals in the cases above still respect.
    EXPECT_EQ(plain.conditions, " WHERE category = ? AND section = ? AND renderer = ?");
}

// ---------------------------------------------------------------------------------------------
// Order and paging.

TEST(ResourceQueryPaging, LimitIsAtLeastOneAndAtMostTheLargest) {
    // The page size asked for is brought into the range from 1 to the largest size given by the
    // caller, here 200. Offsets past the end give an empty page and no error.
    ScratchDir dir;
    std::vector<LocalResourceFile> records;
    // More rows than the largest page, so that cutting a limit of 500 down to 200 can be seen.
    for (int i = 0; i < 250; ++i) {
        auto record = make_record("p" + std::to_string(1000 + i));
        record.downloaded_at = static_cast<std::uint64_t>(i);
        records.push_back(record);
    }
    write_rows(dir / "lib", with_blank_columns(records), imported_record);
    // Limit, offset and expected number of items. Limit 0 is raised to 1. Limit 36 at offset 240
    // finds the last 250 - 240 = 10 rows. The final offset is the largest unsigned 64-bit value,
    // which does not fit SQLite's signed integers: turned into -1 it would count as offset 0 and
    // return ten rows in place of none.
    const std::tuple<std::uint64_t, std::uint64_t, std::size_t> cases[] = {
        {0, 0, 1}, {500, 0, 200}, {36, 0, 36}, {36, 240, 10}, {10, 1000, 0}, {10, ~0ull, 0}};
    for (const auto& [limit, offset, expected] : cases) {
        LocalResourceQuery query;
        query.limit = limit;
        query.offset = offset;
        auto result = query_resource_page(dir / "lib", query, 200);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->page.items.size(), expected) << limit << " " << offset;
        // The total does not depend on limit or offset, so it stays at 250 even for an empty page.
        EXPECT_EQ(result->page.total, 250u);
    }
}

// Covers the four sort keys, how sort and direction are spelled, and the tie-breakers. The order
// must be complete down to the id, because otherwise rows with equal keys could change places
// between two pages.
TEST(ResourceQueryPaging, OrderAndDirection) {
    ScratchDir dir;
    auto rec = [](std::string id, std::string title, std::uint64_t downloaded, std::uint64_t created,
                  std::uint64_t size) {
        auto record = make_record(std::move(id));
        record.title = std::move(title);
        record.downloaded_at = downloaded;
        record.created_at = created;
        record.file_size = size;
        return record;
    };
    write_rows(dir / "lib",
               with_blank_columns({
                   rec("r1", "banana", 30, 1, 300),
                   rec("r2", "Apple", 10, 3, 100),
                   rec("r3", "cherry", 20, 2, 200),
                   // Ties on download time: title ignoring case, then id.
                   rec("t2", "alpha", 5, 5, 5),
                   rec("t1", "ALPHA", 5, 5, 5),
                   rec("t0", "Beta", 5, 5, 5),
               }),
               imported_record);
    // Leaves sort and direction exactly as given, so blanks and upper case reach the query.
    auto order = [](std::string sort, std::string direction) {
        auto query = make_query();
        query.sort = std::move(sort);
        query.direction = std::move(direction);
        return query;
    };
    // Times 30, 20 and 10 put r1, r3 and r2 first. The three rows at 5 are then ordered by title:
    // alpha and ALPHA are equal without case, so the id puts t1 before t2, and Beta comes last.
    const Ids download_desc = {"r1", "r3", "r2", "t1", "t2", "t0"};
    // The direction turns round only the main key. The rows tied at 5 move to the front but keep
    // the order t1, t2, t0.
    const Ids download_asc = {"t1", "t2", "t0", "r2", "r3", "r1"};
    // Titles compare without case: ALPHA, alpha, Apple, banana, Beta, cherry. The equal pair is
    // again settled by id.
    const Ids title_asc = {"t1", "t2", "r2", "r1", "t0", "r3"};
    // A direction counts as ascending only when it is exactly asc in upper or lower case; " asc"
    // and "ascending" fall back to descending. The sort key works the other way round: it is
    // trimmed, but "Name" with a capital is unknown and falls back to download time.
    expect_cases(dir / "lib", {
        {"default", order("", ""), download_desc, 6, 6},
        {"ASC", order("", "ASC"), download_asc, 6, 6},
        {"Asc", order("", "Asc"), download_asc, 6, 6},
        {"leading blank", order("", " asc"), download_desc, 6, 6},
        {"ascending", order("", "ascending"), download_desc, 6, 6},
        {"Name is not name", order("Name", "asc"), download_asc, 6, 6},
        {"name trimmed", order(" name ", "asc"), title_asc, 6, 6},
        {"name descending", order("name", "desc"), {"r3", "t0", "r1", "r2", "t1", "t2"}, 6, 6},
        {"created", order("created", "asc"), {"r1", "r3", "r2", "t1", "t2", "t0"}, 6, 6},
        {"size", order("size", "DESC"), {"r1", "r3", "r2", "t1", "t2", "t0"}, 6, 6},
    });
}

// A row whose JSON does not parse is skipped without failing the query, yet the totals and the
// number of rows read still include it. Paging depends on that difference.
TEST(ResourceQueryPaging, UnreadableRowsAreCountedButLeftOut) {
    ScratchDir dir;
    std::vector<LocalResourceFile> records;
    // The ids run from u1000 to u1449, all equally long, so their text order is also their number
    // order.
    for (int i = 0; i < 450; ++i) {
        auto record = make_record("u" + std::to_string(1000 + i));
        record.downloaded_at = static_cast<std::uint64_t>(i);
        records.push_back(record);
    }
    write_rows(dir / "lib", with_blank_columns(records), imported_record);
    // Every fifteenth row no longer reads.
    run_query_sql(dir / "lib", "UPDATE resource_files SET data_json = '{broken' WHERE CAST(substr(resource_id, 2) AS INTEGER) % 15 = 0");

    // The statement above breaks ids whose number divides by 15: u1005, u1020 and so on up to
    // u1440, which makes 30 rows. Any fifteen neighbours hold exactly one of them.
    LocalResourceQuery query;
    query.sort = "name";
    query.direction = "asc";
    query.limit = 15;
    auto page = query_resource_page(dir / "lib", query, 200);
    ASSERT_TRUE(page) << page.error();
    // The first fifteen rows are u1000 to u1014, and u1005 among them does not read.
    EXPECT_EQ(page->page.items.size(), 14u);
    // Counts rows taken from the database, the broken one included. A caller moving to the next
    // page has to advance by this number; advancing by the 14 items would read the last row again.
    EXPECT_EQ(page->rows_read, 15u);
    EXPECT_EQ(page->page.total, 450u);

    // Collects the results across all pages. With broken rows spread through the whole range, a
    // walk that confused items with rows would repeat or miss records.
    auto all = query_all_resource_pages(dir / "lib", query);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->total, 450u);
    std::set<std::string> seen;
    // insert reports false for an id already seen, so a record returned by two pages fails here
    // under its own id.
    for (const auto& item : all->items) EXPECT_TRUE(seen.insert(item.resource_id).second) << item.resource_id;
    // 450 rows less the 30 broken ones.
    EXPECT_EQ(all->items.size(), 420u);
    // In the query's order.
    EXPECT_TRUE(std::is_sorted(all->items.begin(), all->items.end(),
                               [](const auto& a, const auto& b) { return a.title < b.title; }));
}

// ---------------------------------------------------------------------------------------------
// Counts.

TEST(ResourceQueryCounts, SubcategoriesNarrowToTheSectionWhileCategoriesCoverTheLibrary) {
    // Two kinds of count are kept apart here. Category counts ignore the category and section of
    // the query, while subcategory counts follow section and renderer, but just for the category
    // being asked for.
    ScratchDir dir;
    write_rows(dir / "lib", filter_fixture(), imported_record);
    auto result = query_resource_page(dir / "lib", make_query(" 模型 ", "单体"), 200);
    ASSERT_TRUE(result) << result.error();
    const auto& page = result->page;
    // All nine categories of the fixture are present although the query selects one.
    EXPECT_EQ(page.category_counts.size(), 9u);
    // C belongs to section 场景 and is still counted, so the section does not narrow this number.
    EXPECT_EQ(page.category_counts.at("模型"), 3u);
    EXPECT_EQ(page.category_counts.at("材质"), 6u);
    // Only 单体 rows of 模型, their empty subcategory counted as 未分类.
    EXPECT_EQ(page.subcategory_counts.at("模型"), (std::map<std::string, std::uint64_t>{{"家具", 1}, {"未分类", 1}}));
    // Not the queried category, so section 单体 does not narrow it. H with an empty subcategory and
    // Q with a literal 未分类 fall into the same entry.
    EXPECT_EQ(page.subcategory_counts.at("材质"),
              (std::map<std::string, std::uint64_t>{{"未分类", 2}, {"砖", 2}, {"金属", 2}}));
    // In 工具 an empty subcategory keeps the empty key, unlike in 模型 and 材质, where it is counted as
    // 未分类.
    EXPECT_EQ(page.subcategory_counts.at("工具"), (std::map<std::string, std::uint64_t>{{"", 1}}));

    // The renderer narrows the subcategories of the queried category in the same way: D is left in
    // 砖, E and F in 金属, and the 未分类 entry disappears with H and Q.
    auto by_renderer = query_resource_page(dir / "lib", make_query("材质", "", "", "corona"), 200);
    ASSERT_TRUE(by_renderer) << by_renderer.error();
    EXPECT_EQ(by_renderer->page.subcategory_counts.at("材质"),
              (std::map<std::string, std::uint64_t>{{"砖", 1}, {"金属", 2}}));

    // Without a section, C joins B under 未分类, giving 2 where the first query gave 1.
    auto plain = query_resource_page(dir / "lib", make_query("模型"), 200);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->page.subcategory_counts.at("模型"),
              (std::map<std::string, std::uint64_t>{{"家具", 1}, {"未分类", 2}}));

    // Folder N drops out of 贴图 here. The counts from the query just above include it, so the two
    // kinds must not share one cached result.
    auto files = query_resource_page(dir / "lib", with(make_query(), [](auto& q) { q.files_only = true; }), 200);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->page.category_counts.at("贴图"), 1u);
    EXPECT_EQ(plain->page.category_counts.at("贴图"), 2u);
}

// Category counts are kept per library and stay as they are until someone invalidates them, so
// code that writes resources has to do that itself. The rows and totals of a page are read anew.
TEST(ResourceQueryCounts, CachedUntilInvalidated) {
    ScratchDir dir;
    write_rows(dir / "lib", with_blank_columns({make_record("a"), make_record("b")}), imported_record);
    auto first = query_resource_page(dir / "lib", make_query(), 200);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->page.category_counts.at("模型"), 2u);

    // A write that does not invalidate: the next page still shows the cached counts.
    run_query_sql(dir / "lib", "DELETE FROM resource_files WHERE resource_id = 'b'");
    // The other offset makes this a different query, and it still gets the cached counts, because
    // they are stored per library and not per query.
    auto second = query_resource_page(dir / "lib", with(make_query(), [](auto& q) { q.offset = 1; }), 200);
    ASSERT_TRUE(second) << second.error();
    // The total already reflects the deletion, while the category count on the next line is still
    // the old 2.
    EXPECT_EQ(second->page.total, 1u);
    EXPECT_EQ(second->page.category_counts.at("模型"), 2u);
    {
        // The guard lives only in this block. Holding it any longer would stand in the way of the
        // invalidation that follows, which works on the same cache.
        auto cache = category_count_cache().lock();
        ASSERT_TRUE(cache);
        // The key consists of the database path and a flag, with nothing from the query's
        // category, offset or text.
        EXPECT_TRUE((*cache)->contains({resource_database_path(dir / "lib").string(), false}));
    }

    // After this call the next query has to count again, which brings the number down to the one
    // row left.
    invalidate_category_count_cache(dir / "lib");
    auto third = query_resource_page(dir / "lib", make_query(), 200);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->page.category_counts.at("模型"), 1u);
}

// Runs in a child process because the poisoned lock would otherwise spoil later tests. With the
// cache out of reach, both queries must still answer and must count from the table: 2 first, then
// 1 after the deletion, where a working cache would still say 2. Exit code 1 points to the first
// query, 2 to the second.
TEST(ResourceQueryCounts, APoisonedCacheIsBypassed) {
    EXPECT_EXIT(
        {
            ScratchDir dir;
            write_rows(dir / "lib", with_blank_columns({make_record("a"), make_record("b")}), imported_record);
            category_count_cache().poison_for_test();
            auto first = query_resource_page(dir / "lib", make_query(), 200);
            if (!first || first->page.category_counts.at("模型") != 2) _exit(1);
            run_query_sql(dir / "lib", "DELETE FROM resource_files WHERE resource_id = 'b'");
            auto second = query_resource_page(dir / "lib", make_query(), 200);
            _exit(second && second->page.category_counts.at("模型") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Merging adds to entries that exist and creates those that do not, at both levels: 模型 becomes 2 +
// 3 = 5 and its 家具 2 + 1 = 3, while 贴图 and the 未分类 entries are new.
TEST(ResourceQueryCounts, MergeAddsAndCreates) {
    LocalResourceQueryPage page;
    page.category_counts = {{"模型", 2}};
    page.subcategory_counts = {{"模型", {{"家具", 2}}}};
    merge_category_counts(page, {{"模型", 3}, {"贴图", 1}}, {{"模型", {{"家具", 1}, {"未分类", 2}}}, {"贴图", {{"未分类", 1}}}});
    EXPECT_EQ(page.category_counts, (std::map<std::string, std::uint64_t>{{"模型", 5}, {"贴图", 1}}));
    EXPECT_EQ(page.subcategory_counts.at("模型"), (std::map<std::string, std::uint64_t>{{"家具", 3}, {"未分类", 2}}));
    EXPECT_EQ(page.subcategory_counts.at("贴图"), (std::map<std::string, std::uint64_t>{{"未分类", 1}}));

    ScratchDir dir;
    write_rows(dir / "other", with_blank_columns({make_record("x", "HDR", "hdr")}), imported_record);
    // Does the same with counts read from another library. The record x has no subcategory, so it
    // arrives under 未分类.
    ASSERT_TRUE(add_library_category_counts(page, dir / "other", false));
    EXPECT_EQ(page.category_counts.at("HDR"), 1u);
    EXPECT_EQ(page.subcategory_counts.at("HDR").at("未分类"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Ids, plan and diagnostics.

TEST(ResourceQueryIds, MissingPreviewOnlyKeepsRecordsWithoutAnyPreview) {
    // Six records, differing in which preview paths they hold. The id query can be limited to
    // those without a preview; a path counts by what it says, and none of the image files named
    // here is created.
    ScratchDir dir;
    auto with_preview = make_record("z-has");
    with_preview.preview_path = "/library/z-has.jpg";
    auto none = make_record("m-none");
    auto blank = make_record("b-blank");
    // A path made up of blanks counts as no preview.
    blank.thumbnail_path = "   ";
    auto render_only = make_record("r-render");
    // A render thumbnail alone is enough for a record not to count as missing its preview.
    render_only.render_thumbnail_path = "/cache/render.jpg";
    auto shared = make_record("s-shared", "贴图", "texture");
    shared.file_path = (dir / "tex/wood.png").string();
    auto own = make_record("o-own", "贴图", "texture");
    own.file_path = (dir / "tex/oak.png").string();
    // A texture may serve as its own preview, so this record is not missing one.
    own.preview_path = own.file_path;
    write_rows(dir / "lib", with_blank_columns({with_preview, none, blank, render_only, shared, own}),
               imported_record);
    // A shared record stored with a preview that names another resource's file.
    auto foreign = shared;
    // The path belongs to neither the record's file nor a preview of its own, so s-shared must
    // still count as missing a preview. The update goes straight into the stored JSON, quoted by
    // sql_text, so the query meets exactly this path.
    foreign.preview_path = (dir / "tex/other.png").string();
    run_query_sql(dir / "lib", "UPDATE resource_files SET data_json = " + sql_text(vantorel::json::to_compact(foreign)) +
                             " WHERE resource_id = 's-shared'");

    LocalResourceQuery query;
    auto ids = query_resource_ids(dir / "lib", query);
    ASSERT_TRUE(ids) << ids.error();
    // Without the flag the preview paths play no part and all six ids come back.
    EXPECT_EQ(*ids, (Ids{"b-blank", "m-none", "o-own", "r-render", "s-shared", "z-has"}));

    query.missing_preview_only = true;
    ids = query_resource_ids(dir / "lib", query);
    ASSERT_TRUE(ids) << ids.error();
    // o-own, r-render and z-has drop out because each has a usable path.
    EXPECT_EQ(*ids, (Ids{"b-blank", "m-none", "s-shared"}));

    // The flag combines with the ordinary filters: b-blank and m-none are not in 贴图 and drop out.
    query.category = "贴图";
    ids = query_resource_ids(dir / "lib", query);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (Ids{"s-shared"}));

    // The page leaves the flag aside.
    query.category.clear();
    auto page = query_resource_page(dir / "lib", query, 200);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->page.items.size(), 6u);
}

// Reads SQLite's own description of how it would run the query. The checks look for fragments,
// because the full wording depends on the SQLite version.
TEST(ResourceQueryPlan, AnswersThePlanDetails) {
    ScratchDir dir;
    write_rows(dir / "lib", filter_fixture(), imported_record);
    auto by_category = explain_resource_query(dir / "lib", make_query("模型"));
    ASSERT_TRUE(by_category) << by_category.error();
    ASSERT_FALSE(by_category->empty());
    const auto joined = [](const std::vector<std::string>& details) {
        std::string text;
        for (const auto& detail : details) text += detail + "\n";
        return text;
    };
    // SQLite prints category=? when it looks rows up through an index on that column. A scan of
    // the whole table would not contain it.
    EXPECT_NE(joined(*by_category).find("category=?"), std::string::npos) << joined(*by_category);

    auto by_name = explain_resource_query(dir / "lib", with(make_query(), [](auto& q) {
                                              q.sort = "name";
                                              q.direction = "asc";
                                              q.query = "oak";
                                          }));
    ASSERT_TRUE(by_name) << by_name.error();
    // Shows that sorting by name takes a separate sorting step in this query and does not simply
    // follow an index.
    EXPECT_NE(joined(*by_name).find("TEMP B-TREE"), std::string::npos) << joined(*by_name);
    // The search text brings in the tag table, so that table has to appear in the plan.
    EXPECT_NE(joined(*by_name).find("resource_tags"), std::string::npos) << joined(*by_name);
}

// Diagnostics pick the library from the query's category, explain the query there and return the
// recorded timing samples. The texture is stored in the shared library and the model in the
// blender workspace, so the opened file shows which one was picked.
TEST(ResourceQueryDiagnostics, PlansTheHomeLibraryAndReturnsTheSamples) {
    LibrarySandbox sandbox;
    write_rows(sandbox.make_shared(), with_blank_columns({make_record("t", "贴图", "texture")}), imported_record);
    write_rows(sandbox.make_workspace("blender"), with_blank_columns({make_record("m")}), imported_record);
    {
        // The list belongs to the process and may hold samples from other tests, so it is emptied
        // first. The guard ends with the block, before the query below adds its own sample.
        auto samples = base::local_resource_performance_samples().lock();
        ASSERT_TRUE(samples);
        (*samples)->clear();
    }

    auto page = query_resource_page(sandbox.shared_dir(), make_query("贴图"), 200);
    ASSERT_TRUE(page) << page.error();
    {
        auto samples = base::local_resource_performance_samples().lock();
        ASSERT_TRUE(samples);
        // One page query leaves one sample, with the number of items returned and the total found.
        ASSERT_EQ((*samples)->size(), 1u);
        EXPECT_EQ((*samples)->back().operation, "local-resource-query");
        EXPECT_EQ((*samples)->back().item_count, 1u);
        EXPECT_EQ((*samples)->back().total_count, 1u);
    }

    std::vector<std::string> opened;
    // Notes the main file of each database that is opened. The observer is declared after the list
    // it writes to, so it is gone before the list is destroyed.
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) { opened.emplace_back(sqlite3_db_filename(db, "main")); });
    // 贴图, even with blanks around it, leads to the shared library; 模型 and an empty category lead
    // to the active workspace.
    for (const auto& [category, library] : {std::pair{std::string(" 贴图 "), sandbox.shared_dir()},
                                            std::pair{std::string("模型"), sandbox.active_dir()},
                                            std::pair{std::string(""), sandbox.active_dir()}}) {
        opened.clear();
        auto diagnostics = run_query_diagnostics(make_query(category));
        ASSERT_TRUE(diagnostics) << diagnostics.error();
        EXPECT_FALSE(diagnostics->query_plan.empty());
        // Only the chosen library may be opened, not both.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(fs::path(opened[0]), fs::canonical(resource_database_path(library))) << category;
        // Still the single sample from the page query, in all three rounds, so running diagnostics
        // records none of its own.
        ASSERT_EQ(diagnostics->recent_samples.size(), 1u);
        EXPECT_EQ(diagnostics->recent_samples[0].operation, "local-resource-query");
    }
}

// A poisoned sample list must not stop anything: the page query still answers, and diagnostics
// still return a plan, just with no samples. The child process keeps the poisoned list away from
// other tests; exit code 1 means that the page query failed, 2 that the diagnostics were wrong.
TEST(ResourceQueryDiagnostics, APoisonedSampleListGivesNoSamples) {
    EXPECT_EXIT(
        {
            LibrarySandbox sandbox;
            write_rows(sandbox.make_workspace("blender"), with_blank_columns({make_record("m")}), imported_record);
            base::local_resource_performance_samples().poison_for_test();
            if (!query_resource_page(sandbox.active_dir(), make_query(), 200)) _exit(1);
            auto diagnostics = run_query_diagnostics(make_query());
            _exit(diagnostics && diagnostics->recent_samples.empty() && !diagnostics->query_plan.empty() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each entry point puts the name of its failed step in front of the error, so a message tells
// where it came from.
TEST(ResourceQueryFailures, MessagesNameTheFailedStep) {
    ScratchDir dir;
    write_rows(dir / "lib", with_blank_columns({make_record("a")}), imported_record);
    // The search text below needs this table, so a statement containing the search can no longer
    // be prepared.
    run_query_sql(dir / "lib", "DROP TABLE resource_tags");
    LocalResourceQuery query = make_query();
    query.query = "oak";
    auto page = query_resource_page(dir / "lib", query, 200);
    ASSERT_FALSE(page);
    // The page query counts the matches as one of its steps, and that is the step which fails
    // here. The check covers just the beginning, as the rest is the database's own text.
    EXPECT_EQ(page.error().rfind("统计本地资源失败：", 0), 0u) << page.error();
    auto ids = query_resource_ids(dir / "lib", query);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().rfind("准备资源 ID 查询失败：", 0), 0u) << ids.error();
    auto plan = explain_resource_query(dir / "lib", query);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().rfind("准备本地资源查询计划失败：", 0), 0u) << plan.error();
}

// ---------------------------------------------------------------------------------------------
// Link status.

TEST(LinkStatus, FollowsTheSource) {
    // refresh_link_status compares a linked record with the file system and changes status and
    // issue in place. Records that are not links stay as they are.
    ScratchDir dir;
    const auto file = dir.write("outside/oak.zip", "x");
    const auto folder = dir / "outside/pack";
    fs::create_directories(folder);
    // The link itself exists but its target does not. It has to count as gone, so the check must
    // follow the link.
    fs::create_symlink(dir / "outside/gone.zip", dir / "outside/dangling.zip");
    // Mode, path, status and issue go in; the last two fields are what the record must hold
    // afterwards.
    struct Case {
        const char* name;
        std::string mode;
        std::string path;
        std::string status;
        std::string issue;
        std::string expected_status;
        std::string expected_issue;
    };
    const std::string gone = (dir / "outside/deleted.zip").string();
    // A source that is gone gives missing with the standard issue, whatever the status was,
    // pending included; an empty path counts as gone. A source that is present turns just the
    // exact status missing into ready and clears the issue, so pending and "Missing" stay. Mode
    // and path are trimmed first, as " link " and the padded folder path show.
    const Case cases[] = {
        {"gone", " link ", gone, "ready", "", "missing", missing_link_issue},
        {"back", "link", file.string(), "missing", missing_link_issue, "ready", ""},
        {"pending stays", "link", file.string(), "pending", "", "pending", ""},
        {"pending but gone", "link", gone, "pending", "", "missing", missing_link_issue},
        {"only exactly missing", "link", file.string(), "Missing", "x", "Missing", "x"},
        {"folder present", "link", " " + folder.string() + " ", "missing", missing_link_issue, "ready", ""},
        {"dangling link", "link", (dir / "outside/dangling.zip").string(), "ready", "", "missing", missing_link_issue},
        {"empty path", "link", "", "ready", "", "missing", missing_link_issue},
        {"managed never", "managed", gone, "ready", "", "ready", ""},
        {"copy never", "copy", gone, "missing", "x", "missing", "x"},
    };
    for (const auto& c : cases) {
        LocalResourceFile record = make_record("r");
        record.import_mode = c.mode;
        record.file_path = c.path;
        record.import_status = c.status;
        record.import_issue = c.issue;
        refresh_link_status(record);
        EXPECT_EQ(record.import_status, c.expected_status) << c.name;
        EXPECT_EQ(record.import_issue, c.expected_issue) << c.name;
    }
}

// Link status is worked out while a page is being read. The stored row keeps its old value, so
// reading never turns into a write.
TEST(LinkStatus, APageMarksLinkedRecordsWithoutWriting) {
    ScratchDir dir;
    const auto file = dir.write("outside/oak.zip", "x");
    auto linked = make_record("linked");
    linked.import_mode = "link";
    linked.import_status = "ready";
    linked.file_path = file.string();
    write_rows(dir / "lib", with_blank_columns({linked}), imported_record);
    // The lambda runs at once and closes its connection on return, so nothing is left open while
    // the page is queried.
    const auto stored_before = [&] {
        auto db = open_resource_database(dir / "lib");
        return query_value(db->get(), "SELECT data_json FROM resource_files");
    }();

    // Removed after the record was stored, so the database still says ready when the page is read.
    fs::remove(file);
    auto page = query_resource_page(dir / "lib", make_query(), 200);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->page.items.size(), 1u);
    EXPECT_EQ(page->page.items[0].import_status, "missing");
    EXPECT_EQ(page->page.items[0].import_issue, missing_link_issue);
    auto db = open_resource_database(dir / "lib");
    // Comparing the whole JSON text shows that no other field was rewritten either.
    EXPECT_EQ(query_value(db->get(), "SELECT data_json FROM resource_files"), stored_before);
}

}  // namespace
