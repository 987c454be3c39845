// Filtered, ordered and paged queries over one library database, with totals, counts per
// category and subcategory (cached per library and files-only flag), the id-only query and the
// query plan. The commands that combine the active workspace with the shared library call these
// once per library and merge the answers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The condition text (" WHERE " + conditions joined by " AND ", or empty) and the texts bound to
// its "?" marks in order. No text of the query is ever part of the SQL.
struct ResourceFilter {
    std::string conditions;
    std::vector<std::string> parameters;
};

// The order column and direction of a query: the trimmed `sort` "created", "name" or "size"
// (exact), else the download time; "ASC" only when the untrimmed `direction` is "asc" in any
// ASCII case, else "DESC".
struct ResourceOrder {
    std::string column;
    std::string direction;
};

// A request as every query below reads it, made once where a command takes the request:
// `section`, `category`, `subcategory`, `query`, `sort` and `renderer` trimmed (the rest as asked),
// the order parsed, and whether it searches or names a shared category. A request converts to
// it, so a one-off caller may pass the request itself.
struct NormalizedResourceQuery {
    NormalizedResourceQuery(const LocalResourceQuery& request);  // NOLINT: converting on purpose
    LocalResourceQuery fields;
    ResourceOrder order;
    bool searching = false;
    bool shared_category = false;
};

// The filter of a query. `with_text` adds the search condition; `with_tags` adds the
// subcategory, untagged and favourite conditions.
ResourceFilter build_resource_filter(const NormalizedResourceQuery& query, bool with_text, bool with_tags);

ResourceOrder resource_query_order(const NormalizedResourceQuery& query);

// The page size a query asks for: 1 for 0, else at most `largest`.
std::uint64_t resource_page_limit(std::uint64_t limit, std::uint64_t largest);

// Whether a search may be answered through the library's search index (on unless turned off):
// off, every search reads the rows, as where a database has no complete index. For benchmarks
// that time both ways in one run.
void use_search_index(bool use);

// COUNT(*) of the rows matching the condition text. Message: "统计本地资源失败：" + SQLite's text.
std::expected<std::uint64_t, std::string> count_resource_rows(sqlite3* db, const std::string& conditions,
                                                              const std::vector<std::string>& parameters);

// Rows per category (the category as stored) and per category and subcategory (named by
// `subcategory_or_uncategorized`), only non-folder rows when `files_only`. Answered from
// CategoryCountCache under (database path, files_only) when present, stored there after a read;
// a poisoned cache is bypassed. Messages: "准备资源分类统计失败：", "查询资源分类统计失败：",
// "读取资源分类统计失败：" + SQLite's text (nothing is cached then).
std::expected<CategoryCounts, std::string> count_resources_by_category(const std::filesystem::path& library_dir,
                                                                       sqlite3* db, bool files_only);

// One page of one library and the number of rows SQL returned for it (rows whose stored record
// does not read are left out of `items` but counted here).
struct ResourcePageResult {
    LocalResourceQueryPage page;
    std::uint64_t rows_read = 0;
};

// One page: totals, category counts (the asked category's subcategory counts narrowed to its
// section and renderer when either is given), then at most `largest` rows in the query's order,
// each record with cleaned preview paths and a fresh link status (nothing is written back).
// Appends one "local-resource-query" timing sample. Messages: the open's; those of the counts;
// "准备二级分类标签统计失败：", "查询二级分类标签统计失败：", "读取二级分类标签统计失败：",
// "准备本地资源分页查询失败：", "查询本地资源分页失败：", "读取本地资源分页记录失败：" + SQLite's text.
std::expected<ResourcePageResult, std::string> query_resource_page(const std::filesystem::path& library_dir,
                                                                   const NormalizedResourceQuery& query,
                                                                   std::uint64_t largest);

// Matching rows of one database in the merged order's terms: each row's id, its order key (the
// creation time, size or download time; 0 for the name order) and its title, all from columns.
// The ids and titles of all rows lie in one text, so that a list of 100,000 rows is a few
// allocations rather than 200,000.
class ResourceKeyRows {
public:
    struct Row {
        std::uint64_t key = 0;
        std::size_t id_at = 0;  // in the text; the title follows the id
        std::uint32_t id_size = 0;
        std::uint32_t title_size = 0;
    };

    void add(std::string_view resource_id, std::uint64_t key, std::string_view title);
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    Row& operator[](std::size_t at) { return rows_[at]; }
    const Row& operator[](std::size_t at) const { return rows_[at]; }
    const Row& back() const { return rows_.back(); }
    std::vector<Row>::iterator begin() { return rows_.begin(); }
    std::vector<Row>::iterator end() { return rows_.end(); }
    std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
    std::vector<Row>::const_iterator end() const { return rows_.end(); }

    std::string_view resource_id(const Row& row) const { return std::string_view(text_).substr(row.id_at, row.id_size); }
    std::string_view title(const Row& row) const {
        return std::string_view(text_).substr(row.id_at + row.id_size, row.title_size);
    }

private:
    std::vector<Row> rows_;
    std::string text_;
};

// The totals and counts of one database for the query (as `query_resource_page` gives them,
// without items) and the keys of rows that hold its first `end` rows in the merged order: for the
// download-time order without a search text, the rows in the database's key order up to the
// `end`th and every further row tied with it on the key; otherwise every matching row
// (`complete` tells whether the rows are every matching row). Not sorted
// among themselves. Keys and titles come from the listing index; no stored record is read except
// for a key the column could not hold. Messages: those of `query_resource_page`.
// `database` stays open for reading the page's records.
struct ResourceKeyPage {
    LocalResourceQueryPage page;
    ResourceKeyRows rows;
    bool complete = false;
    ResourceDatabase database;
};
std::expected<ResourceKeyPage, std::string> query_resource_keys(const std::filesystem::path& library_dir,
                                                                const NormalizedResourceQuery& query, std::uint64_t end);

// The records of the ids, each with cleaned preview paths and a fresh link status; ids without a
// row, or whose record does not read, are absent. No ids: nothing is opened. Messages: the
// open's and those of the page statement.
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_page_records(
    const std::filesystem::path& library_dir, const std::vector<std::string>& ids);
// The same on an open connection.
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_page_records(
    sqlite3* db, const std::vector<std::string>& ids);

// Every matching record of one library, read in pages of 200 from offset 0; the totals and counts
// are those of the first page, and the later pages only read rows (one connection for them, one
// timing sample per page). Each next page starts after the rows SQL has returned so far
// (readable or not), so every readable record comes exactly once; reading stops when the rows
// read reach `total` or a page returns no rows. The first failure is the answer.
std::expected<LocalResourceQueryPage, std::string> query_all_resource_pages(const std::filesystem::path& library_dir,
                                                                            const NormalizedResourceQuery& query);

// Adds each count into the page's maps, creating missing entries with 0 first.
void merge_category_counts(LocalResourceQueryPage& page, const std::map<std::string, std::uint64_t>& category_counts,
                           const std::map<std::string, std::map<std::string, std::uint64_t>>& subcategory_counts);

// Adds the library's category counts (files only when asked) to the page. Messages: the open's
// and those of `count_resources_by_category`.
std::expected<void, std::string> add_library_category_counts(LocalResourceQueryPage& page,
                                                             const std::filesystem::path& library_dir,
                                                             bool files_only);

// The ids of every matching resource in ascending byte order; with `missingPreviewOnly` only
// those whose record has no preview path (the four preview paths blank after cleaning).
// Messages: the open's; "准备资源 ID 查询失败：", "查询资源 ID 失败：", "读取资源 ID 失败：" +
// SQLite's text; those of `read_resource_records_by_ids`.
std::expected<std::vector<std::string>, std::string> query_resource_ids(const std::filesystem::path& library_dir,
                                                                       const NormalizedResourceQuery& query);

// The detail texts of the query plan of the page statement (limit at most 200). Messages: the
// open's; "准备本地资源查询计划失败：", "读取本地资源查询计划失败：", "解析本地资源查询计划失败："
// + SQLite's text.
std::expected<std::vector<std::string>, std::string> explain_resource_query(const std::filesystem::path& library_dir,
                                                                           const NormalizedResourceQuery& query);

// The plan of the query on the shared library (shared category) or the active workspace, and a
// copy of the recent timing samples (empty when their lock is poisoned).
std::expected<LocalResourceQueryDiagnostics, std::string> run_query_diagnostics(const NormalizedResourceQuery& query);

}  // namespace vantorel::library
