#include "library/store/resource_queries.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <functional>
#include <iterator>
#include <future>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/category_names.hpp"
#include "base/folder_layout.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_query.hpp"
#include "library/store/link_status.hpp"
#include "library/store/resource_records.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_timing.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

using platform::trim_unicode;

constexpr std::uint64_t largest_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One LIKE test of the search: the pattern is bound to its "?".
constexpr const char* like_test = " LIKE ? ESCAPE '\\' COLLATE NOCASE";

constexpr const char* search_columns[] = {"title", "slug", "category", "subcategory", "asset_type", "file_type",
                                          "datablock"};

// The search text as a LIKE pattern that matches it literally: backslashes doubled, then "%"
// and "_" escaped with a backslash, wrapped in "%".
std::string literal_like_pattern(std::string_view text) {
    std::string doubled;
    for (char c : text) {
        if (c == '\\') doubled += '\\';
        doubled += c;
    }
    std::string escaped = "%";
    for (char c : doubled) {
        if (c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    escaped += '%';
    return escaped;
}

std::string search_condition() {
    std::string condition = "(";
    for (const char* column : search_columns) {
        condition += column;
        condition += like_test;
        condition += " OR ";
    }
    condition +=
        "EXISTS (\n"
        "SELECT 1 FROM resource_tags\n"
        "WHERE resource_tags.resource_id = resource_files.resource_id\n"
        "AND resource_tags.tag";
    condition += like_test;
    condition += "\n))";
    return condition;
}

std::string_view column_view(SqliteStatement& row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row.get(), column)))
                : std::string_view();
}

std::atomic<bool>& search_index_in_use() {
    static std::atomic<bool> in_use{true};
    return in_use;
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Binds the texts to ?1, ?2, …; SQLite's text on failure.
std::expected<void, std::string> bind_all(SqliteStatement& statement, const std::vector<std::string>& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (auto bound = statement.bind_text(static_cast<int>(i + 1), parameters[i]); !bound) return bound;
    return {};
}

// The messages of one statement: preparing, starting (binding) and reading a row.
struct StatementMessages {
    const char* prepare;
    const char* start;
    const char* read;
};

// Prepares and binds the statement, then hands every row to `on_row`; the first failure as the
// fitting message followed by SQLite's text.
template <class OnRow>
std::expected<void, std::string> for_each_row(sqlite3* db, const std::string& sql,
                                              const std::vector<std::string>& parameters,
                                              const StatementMessages& messages, OnRow&& on_row) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(messages.prepare + statement.error());
    if (auto bound = bind_all(*statement, parameters); !bound) return std::unexpected(messages.start + bound.error());
    int step = SQLITE_ROW;
    while ((step = statement->step()) == SQLITE_ROW) on_row(*statement);
    if (step != SQLITE_DONE) return std::unexpected(messages.read + sqlite_error_text(db));
    return {};
}

std::string order_clause(const ResourceOrder& order) {
    return "ORDER BY " + order.column + " " + order.direction + ", title COLLATE NOCASE ASC, resource_id ASC";
}

std::string limit_clause(std::uint64_t limit, std::uint64_t offset) {
    return "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(std::min(offset, largest_offset));
}

// CategoryCountCache entry, none when absent or when the cache is poisoned.
std::optional<CategoryCounts> cached_counts(const CategoryCountKey& key) {
    auto cache = category_count_cache().lock();
    if (!cache) return std::nullopt;
    const auto found = (*cache)->find(key);
    if (found == (*cache)->end()) return std::nullopt;
    return found->second;
}

void store_counts(const CategoryCountKey& key, const CategoryCounts& counts) {
    auto cache = category_count_cache().lock();
    if (!cache) return;
    (**cache)[key] = counts;
}

bool all_previews_blank(const LocalResourceFile& record) {
    for (const std::string* path : {&record.preview_path, &record.thumbnail_path, &record.render_preview_path,
                                    &record.render_thumbnail_path})
        if (!trim_unicode(*path).empty()) return false;
    return true;
}

}  // namespace

void use_search_index(bool use) { search_index_in_use().store(use, std::memory_order_relaxed); }

ResourceFilter build_resource_filter(const NormalizedResourceQuery& query, bool with_text, bool with_tags) {
    std::vector<std::string> conditions;
    ResourceFilter filter;
    const std::string& category = query.fields.category;
    const std::string& section = query.fields.section;
    const std::string& subcategory = query.fields.subcategory;
    const std::string& renderer = query.fields.renderer;
    const std::string& text = query.fields.query;

    if (!category.empty()) {
        conditions.emplace_back("category = ?");
        filter.parameters.push_back(category);
    }
    if (!section.empty()) {
        conditions.emplace_back("section = ?");
        filter.parameters.push_back(section);
    }
    if (with_tags) {
        if (!subcategory.empty()) {
            if (subcategory == base::subcategory_uncategorized) {
                conditions.emplace_back("(subcategory = ? OR subcategory = '')");
            } else {
                conditions.emplace_back("subcategory = ?");
            }
            filter.parameters.push_back(subcategory);
        } else if (query.fields.untagged_only) {
            conditions.push_back(
                fmt::format("(subcategory = '' OR subcategory = '{}')", base::subcategory_uncategorized));
        }
        if (query.fields.favorite_only) {
            conditions.emplace_back("favorite = 1");
            conditions.push_back(
                fmt::format("(LOWER(asset_type) <> 'plugin' AND category <> '{}')", base::category_plugin));
        }
    }
    if (!renderer.empty()) {
        if (renderer == "unclassified") {
            conditions.emplace_back("(renderer = '' OR renderer = 'unclassified')");
        } else if (category == base::category_model && renderer == base::section_single) {
            conditions.push_back(fmt::format("(renderer = '{}' OR renderer = '')", base::section_single));
        } else if (renderer == "corona") {
            conditions.emplace_back("renderer IN ('corona', 'corona-legacy', 'corona-physical')");
        } else {
            conditions.emplace_back("renderer = ?");
            filter.parameters.push_back(renderer);
        }
    }
    if (query.fields.files_only || query.fields.queueable_only) {
        conditions.emplace_back("is_directory = 0");
        if (query.fields.queueable_only)
            conditions.push_back(fmt::format("(asset_type IN ('texture', 'hdr', 'material', 'geometry_node', 'model')\n"
                                             "OR category IN ('{}', '{}', '{}', '{}', '{}'))",
                                             base::category_texture, base::category_hdr, base::category_material,
                                             base::category_geometry_nodes, base::category_model));
    }
    if (with_text && !text.empty()) {
        conditions.push_back(search_condition());
        const std::string pattern = literal_like_pattern(text);
        for (int i = 0; i < 8; ++i) filter.parameters.push_back(pattern);
    }

    if (!conditions.empty()) {
        filter.conditions = " WHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (i > 0) filter.conditions += " AND ";
            filter.conditions += conditions[i];
        }
    }
    return filter;
}

NormalizedResourceQuery::NormalizedResourceQuery(const LocalResourceQuery& request) : fields(request) {
    for (std::string* text : {&fields.section, &fields.category, &fields.subcategory, &fields.query, &fields.sort,
                              &fields.renderer})
        *text = std::string(trim_unicode(*text));
    if (fields.sort == "created")
        order.column = "created_at";
    else if (fields.sort == "name")
        order.column = "title COLLATE NOCASE";
    else if (fields.sort == "size")
        order.column = "file_size";
    else
        order.column = "downloaded_at";
    order.direction =
        fields.direction.size() == 3 && platform::equals_ignore_ascii_case(fields.direction, "asc") ? "ASC" : "DESC";
    searching = !fields.query.empty();
    shared_category = is_shared_category(fields.category);
}

ResourceOrder resource_query_order(const NormalizedResourceQuery& query) { return query.order; }

std::uint64_t resource_page_limit(std::uint64_t limit, std::uint64_t largest) {
    return limit == 0 ? 1 : std::min(limit, largest);
}

std::expected<std::uint64_t, std::string> count_resource_rows(sqlite3* db, const std::string& conditions,
                                                              const std::vector<std::string>& parameters) {
    constexpr StatementMessages messages{"统计本地资源失败：", "统计本地资源失败：", "统计本地资源失败："};
    std::uint64_t count = 0;
    auto counted = for_each_row(db, "SELECT COUNT(*) FROM resource_files" + conditions, parameters, messages,
                                [&](SqliteStatement& row) { count = non_negative(sqlite3_column_int64(row.get(), 0)); });
    if (!counted) return std::unexpected(counted.error());
    return count;
}

std::expected<CategoryCounts, std::string> count_resources_by_category(const std::filesystem::path& library_dir,
                                                                       sqlite3* db, bool files_only) {
    const CategoryCountKey key{resource_database_path(library_dir).string(), files_only};
    if (auto cached = cached_counts(key)) return std::move(*cached);

    constexpr StatementMessages messages{"准备资源分类统计失败：", "查询资源分类统计失败：", "读取资源分类统计失败："};
    const auto read_counts = [&](const char* counted, const char* table) {
        const std::string sql = fmt::format("SELECT category, subcategory, {}\nFROM {}{}\nGROUP BY category, subcategory",
                                            counted, table, files_only ? " WHERE is_directory = 0" : "");
        CategoryCounts counts;
        auto read = for_each_row(db, sql, {}, messages, [&](SqliteStatement& row) {
            const std::string category = row.column_text(0);
            const std::uint64_t n = non_negative(sqlite3_column_int64(row.get(), 2));
            auto& in_category = counts.categories[category];
            in_category = saturating_add(in_category, n);
            auto& in_subcategory =
                counts.subcategories[category][subcategory_or_uncategorized(category, row.column_text(1))];
            in_subcategory = saturating_add(in_subcategory, n);
        });
        return read ? std::expected<CategoryCounts, std::string>(std::move(counts)) : std::unexpected(read.error());
    };
    // The numbers of rows per key that resource_row_counts keeps add up to the same groups; a
    // database without it (or a failing read of it) is counted row by row.
    auto counts = read_counts("SUM(row_count)", "resource_row_counts");
    if (!counts) counts = read_counts("COUNT(*)", "resource_files");
    if (!counts) return std::unexpected(counts.error());
    store_counts(key, *counts);
    return counts;
}

namespace {

// Whether the filter of the query (with or without its text and its tag conditions) tests no
// column but the category, the subcategory and is_directory: the key of resource_row_counts.
bool counted_by_row_counts(const NormalizedResourceQuery& query, bool with_text, bool with_tags) {
    const LocalResourceQuery& q = query.fields;
    if (!q.section.empty() || !q.renderer.empty() || q.queueable_only) return false;
    if (with_tags && q.favorite_only) return false;
    return !(with_text && query.searching);
}

// The full-text query of the search index for the text: trigrams (three characters each) from its
// start every three characters and its last three, each a quoted string, all of which a row's
// texts must hold. None when the index cannot answer the text: fewer than three characters, a
// zero byte, or bytes that are not UTF-8.
std::optional<std::string> search_index_query(std::string_view text) {
    std::vector<std::size_t> starts;  // of each character
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(text, at, cp);
        if (length == 0 || cp == 0) return std::nullopt;
        starts.push_back(at);
        at += length;
    }
    if (starts.size() < 3) return std::nullopt;
    starts.push_back(text.size());
    std::vector<std::size_t> firsts;
    for (std::size_t first = 0; first + 3 <= starts.size() - 1; first += 3) firsts.push_back(first);
    if (firsts.back() != starts.size() - 4) firsts.push_back(starts.size() - 4);
    std::string query;
    for (const std::size_t first : firsts) {
        if (!query.empty()) query += ' ';
        query += '"';
        for (char c : text.substr(starts[first], starts[first + 3] - starts[first])) {
            if (c == '"') query += '"';
            query += c;
        }
        query += '"';
    }
    return query;
}

// Runs the statement with the texts bound in order, adding the first column of every row to `ids`;
// false on any failure.
bool add_ids(sqlite3* db, const std::string& sql, const std::vector<std::string_view>& texts,
             std::vector<std::string>& ids) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return false;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!statement->bind_text(static_cast<int>(i + 1), texts[i])) return false;
    int step = SQLITE_ROW;
    while ((step = statement->step()) == SQLITE_ROW) ids.emplace_back(column_view(*statement, 0));
    return step == SQLITE_DONE;
}

// The distinct values of an indexed column (or pair of columns) with few values, read by seeking
// past each value in the index rather than scanning it, each with whether the search's LIKE
// matches it (tested by SQLite on the value itself). Gives up after `most` values.
class DistinctValues {
public:
    // `columns`: one column, or two separated by a comma (the values then come as pairs, the LIKE
    // tested on the second).
    DistinctValues(sqlite3* db, const char* table, const char* index, std::string_view columns, std::string_view last)
        : db_(db), table_(table), index_(index), columns_(columns), last_(last), pair_(columns != last) {}

    // Calls `on_match(values)` for each value (pair) the pattern matches; false on a failure or when
    // there are more than `most` values.
    template <class OnMatch>
    bool for_each_match(const std::string& pattern, std::size_t& most, OnMatch&& on_match) {
        const std::string key = pair_ ? "(" + std::string(columns_) + ")" : std::string(columns_);
        const std::string marks = pair_ ? "(?2, ?3)" : "?2";
        const auto sql = [&](const char* comparison) {
            return fmt::format("SELECT {0}, {1}{2} FROM {3} INDEXED BY {4} WHERE {5} {6} {7} ORDER BY {0} LIMIT 1",
                               columns_, last_, like_test_numbered, table_, index_, key, comparison, marks);
        };
        auto first = SqliteStatement::prepare(db_, sql(">="));
        auto next = SqliteStatement::prepare(db_, sql(">"));
        if (!first || !next) return false;
        const int width = pair_ ? 2 : 1;
        if (!first->bind_text(1, pattern) || !next->bind_text(1, pattern)) return false;
        for (int i = 0; i < width; ++i)
            if (!first->bind_text(2 + i, "")) return false;
        SqliteStatement* statement = &*first;
        for (;;) {
            const int step = statement->step();
            if (step == SQLITE_DONE) return true;
            if (step != SQLITE_ROW || most == 0) return false;
            --most;
            if (sqlite3_column_int(statement->get(), width) == 1) {
                std::vector<std::string_view> values;
                for (int i = 0; i < width; ++i) values.push_back(column_view(*statement, i));
                if (!on_match(values)) return false;
            }
            // The next seek starts past this value (of whatever type it is stored as).
            std::array<sqlite3_value*, 2> seen{};
            for (int i = 0; i < width; ++i) seen[i] = sqlite3_value_dup(sqlite3_column_value(statement->get(), i));
            sqlite3_reset(statement->get());
            sqlite3_reset(next->get());
            bool bound = true;
            for (int i = 0; i < width; ++i) {
                bound = bound && seen[i] && sqlite3_bind_value(next->get(), 2 + i, seen[i]) == SQLITE_OK;
                sqlite3_value_free(seen[i]);
            }
            if (!bound) return false;
            statement = &*next;
        }
    }

private:
    // The LIKE of the search with its pattern as ?1.
    static constexpr const char* like_test_numbered = " LIKE ?1 ESCAPE '\\' COLLATE NOCASE";
    sqlite3* db_;
    const char* table_;
    const char* index_;
    std::string_view columns_;
    std::string_view last_;
    bool pair_;
};

// The ids of the rows (of the category, when one is given) that the search condition of the filter
// selects, each once, in byte order, found through indexes: the rows whose title, slug or
// datablock the search index finds, and those whose copies wait to be filed into it, re-tested
// with the filter's LIKE on their copied texts, and
// the rows of every category, subcategory, kind, file type and tag whose value the LIKE matches
// (few distinct values, each found by seeking through its column's index). Within a category,
// the rows found by anything but their category and subcategory are those among the category's
// ids (read from its index), which costs less than looking up each row's category. None when the index cannot answer: it is
// incomplete, the text is one it cannot search, a column holds more distinct values than it pays
// to seek, or anything fails. The caller then reads the rows.
std::optional<std::vector<std::string>> ids_found_by_search_index(sqlite3* db, std::string_view text,
                                                                  const std::string& category) {
    if (!search_index_in_use().load(std::memory_order_relaxed)) return std::nullopt;
    const auto query = search_index_query(text);
    if (!query || !search_index_ready(db)) return std::nullopt;
    const std::string pattern = literal_like_pattern(text);
    const bool in_category = !category.empty();
    // Found anywhere in the library by their texts, kinds, file types or tags, and found by their
    // category or subcategory within the asked category (or anywhere).
    std::vector<std::string> anywhere;
    std::vector<std::string> ids;

    const std::string texts_sql =
        "SELECT r.resource_id FROM resource_search_rows r\n"
        "WHERE r.id IN (SELECT rowid FROM resource_search WHERE resource_search MATCH ?1\n"
        "  UNION ALL SELECT id FROM resource_search_pending)\n"
        "AND (r.title LIKE ?2 ESCAPE '\\' COLLATE NOCASE OR r.slug LIKE ?2 ESCAPE '\\' COLLATE NOCASE\n"
        "OR r.datablock LIKE ?2 ESCAPE '\\' COLLATE NOCASE)";
    if (!add_ids(db, texts_sql, {*query, pattern}, anywhere)) return std::nullopt;

    // The rows of a matched category or subcategory: the statement's condition with the value(s)
    // bound from ?1, narrowed to the asked category (bound last) when one is given.
    const auto add_rows_of_category = [&](std::string sql, std::vector<std::string_view> values) {
        if (in_category) {
            sql += fmt::format(" AND category = ?{}", values.size() + 1);
            values.push_back(category);
        }
        return add_ids(db, sql, values, ids);
    };
    constexpr std::size_t most_values = 4'000;
    std::size_t most = most_values;
    DistinctValues pairs(db, "resource_files", "idx_resource_category", "category, subcategory", "subcategory");
    DistinctValues categories(db, "resource_files", "idx_resource_category", "category", "category");
    DistinctValues kinds(db, "resource_files", "idx_resource_asset_type", "asset_type", "asset_type");
    DistinctValues file_types(db, "resource_files", "idx_resource_file_type", "file_type", "file_type");
    DistinctValues tags(db, "resource_tags", "idx_resource_tag", "tag", "tag");
    const bool found =
        categories.for_each_match(pattern, most, [&](const auto& values) {
            return add_rows_of_category("SELECT resource_id FROM resource_files WHERE category = ?1", values);
        }) &&
        pairs.for_each_match(pattern, most, [&](const auto& values) {
            return add_rows_of_category(
                "SELECT resource_id FROM resource_files WHERE category = ?1 AND subcategory = ?2", values);
        }) &&
        kinds.for_each_match(pattern, most, [&](const auto& values) {
            return add_ids(db, "SELECT resource_id FROM resource_files INDEXED BY idx_resource_asset_type WHERE asset_type = ?1",
                           values, anywhere);
        }) &&
        file_types.for_each_match(pattern, most, [&](const auto& values) {
            return add_ids(db, "SELECT resource_id FROM resource_files INDEXED BY idx_resource_file_type WHERE file_type = ?1",
                           values, anywhere);
        }) &&
        tags.for_each_match(pattern, most, [&](const auto& values) {
            return add_ids(db, "SELECT resource_id FROM resource_tags WHERE tag = ?1", values, anywhere);
        });
    if (!found) return std::nullopt;
    if (!in_category) {
        std::move(anywhere.begin(), anywhere.end(), std::back_inserter(ids));
    } else if (!anywhere.empty()) {
        const std::unordered_set<std::string_view> found_anywhere(anywhere.begin(), anywhere.end());
        auto statement = SqliteStatement::prepare(
            db, "SELECT resource_id FROM resource_files INDEXED BY idx_resource_category WHERE category = ?1");
        if (!statement || !statement->bind_text(1, category)) return std::nullopt;
        int step = SQLITE_ROW;
        while ((step = statement->step()) == SQLITE_ROW)
            if (const auto id = column_view(*statement, 0); found_anywhere.contains(id)) ids.emplace_back(id);
        if (step != SQLITE_DONE) return std::nullopt;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Whether the category holds a quarter of the library's rows or more (by resource_row_counts;
// false without it): the search index finds the matching rows of the whole library, so a search
// within a smaller category reads its rows for less.
bool category_large_enough_for_index(sqlite3* db, const std::string& category) {
    auto statement = SqliteStatement::prepare(
        db, "SELECT (SELECT SUM(row_count) FROM resource_row_counts WHERE category = ?1),\n"
            "(SELECT SUM(row_count) FROM resource_row_counts)");
    if (!statement || !statement->bind_text(1, category) || statement->step() != SQLITE_ROW) return false;
    if (sqlite3_column_type(statement->get(), 0) != SQLITE_INTEGER) return false;
    const std::int64_t rows = sqlite3_column_int64(statement->get(), 0);
    const std::int64_t all = sqlite3_column_int64(statement->get(), 1);
    return rows > 0 && rows >= all / 4;
}

// Whether the filter of the query tests nothing but the search and perhaps the category: the
// filters whose matching rows the search index gives.
bool searched_within_category_at_most(const NormalizedResourceQuery& query) {
    const LocalResourceQuery& q = query.fields;
    return query.searching && q.section.empty() && q.subcategory.empty() && q.renderer.empty() && !q.files_only &&
           !q.queueable_only && !q.untagged_only && !q.favorite_only;
}

// The rows matching the filter: summed from resource_row_counts (which holds the number of rows
// of each key, so the same conditions select the same rows' numbers) when the filter reads only
// its columns, the number of ids the search index finds for a search within a category or none,
// else counted. A database without that table or index, or any failure of theirs, counts.
std::expected<std::uint64_t, std::string> count_matching_rows(sqlite3* db, const NormalizedResourceQuery& query,
                                                              const ResourceFilter& filter, bool with_text,
                                                              bool with_tags) {
    // The counting statement is prepared all the same: a database that it cannot read answers
    // its failure, as when the rows are counted.
    if (auto counting = SqliteStatement::prepare(db, "SELECT COUNT(*) FROM resource_files" + filter.conditions);
        !counting)
        return std::unexpected("统计本地资源失败：" + counting.error());
    if (counted_by_row_counts(query, with_text, with_tags)) {
        auto statement = SqliteStatement::prepare(db, "SELECT SUM(row_count) FROM resource_row_counts" + filter.conditions);
        if (statement && bind_all(*statement, filter.parameters) && statement->step() == SQLITE_ROW)
            return non_negative(sqlite3_column_int64(statement->get(), 0));
    }
    if (with_text && with_tags && searched_within_category_at_most(query) &&
        (query.fields.category.empty() || category_large_enough_for_index(db, query.fields.category)))
        if (auto found = ids_found_by_search_index(db, query.fields.query, query.fields.category))
            return found->size();
    return count_resource_rows(db, filter.conditions, filter.parameters);
}

constexpr StatementMessages page_messages{"准备本地资源分页查询失败：", "查询本地资源分页失败：",
                                          "读取本地资源分页记录失败："};

// Totals and category counts of one database for the query (the asked category's subcategory
// counts narrowed to its section and renderer when either is given). `known_total` is used
// instead of counting when the caller has already counted the matching rows.
std::expected<void, std::string> fill_totals_and_counts(const std::filesystem::path& library_dir, sqlite3* db,
                                                        const NormalizedResourceQuery& query, const ResourceFilter& full,
                                                        std::optional<std::uint64_t> known_total,
                                                        LocalResourceQueryPage& page) {
    if (known_total) {
        page.total = *known_total;
    } else {
        auto total = count_matching_rows(db, query, full, true, true);
        if (!total) return std::unexpected(total.error());
        page.total = *total;
    }

    const ResourceFilter plain = build_resource_filter(query, false, false);
    if (plain.conditions == full.conditions && plain.parameters == full.parameters) {
        page.unfiltered_total = page.total;  // the same statement would count the same rows
    } else {
        auto unfiltered = count_matching_rows(db, query, plain, false, false);
        if (!unfiltered) return std::unexpected(unfiltered.error());
        page.unfiltered_total = *unfiltered;
    }

    auto counts = count_resources_by_category(library_dir, db, query.fields.files_only);
    if (!counts) return std::unexpected(counts.error());
    page.category_counts = std::move(counts->categories);
    page.subcategory_counts = std::move(counts->subcategories);

    const std::string& category = query.fields.category;
    if (!category.empty() && (!query.fields.section.empty() || !query.fields.renderer.empty())) {
        constexpr StatementMessages messages{"准备二级分类标签统计失败：", "查询二级分类标签统计失败：",
                                             "读取二级分类标签统计失败："};
        std::map<std::string, std::uint64_t> narrowed;
        auto read = for_each_row(db,
                                 "SELECT subcategory, COUNT(*)\nFROM resource_files" + plain.conditions +
                                     "\nGROUP BY subcategory",
                                 plain.parameters, messages, [&](SqliteStatement& row) {
                                     auto& n = narrowed[subcategory_or_uncategorized(category, row.column_text(0))];
                                     n = saturating_add(n, non_negative(sqlite3_column_int64(row.get(), 1)));
                                 });
        if (!read) return std::unexpected(read.error());
        page.subcategory_counts[category] = std::move(narrowed);
    }
    return {};
}

// The stored record of each id that reads (cleaned preview paths, fresh link status), read in
// statements of at most 900 ids; ids without a row or with a record that no longer reads are
// absent. Messages: those of the page statement.
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_page_records(
    sqlite3* db, const std::vector<std::string>& ids) {
    constexpr std::size_t chunk = 900;
    std::map<std::string, LocalResourceFile> records;
    preview::OwnedFileCheck owned_files;
    for (std::size_t from = 0; from < ids.size(); from += chunk) {
        const std::vector<std::string> some(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + chunk)));
        std::string sql = "SELECT resource_id, data_json\nFROM resource_files\nWHERE resource_id IN (";
        for (std::size_t i = 0; i < some.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        auto read = for_each_row(db, sql, some, page_messages, [&](SqliteStatement& row) {
            auto record = json::from_text<LocalResourceFile>(row.column_text(1));
            if (!record) return;  // a stored record that no longer reads is left out, never an error
            sanitize_resource_preview_paths(*record, owned_files);
            refresh_link_status(*record);
            records.insert_or_assign(row.column_text(0), std::move(*record));
        });
        if (!read) return std::unexpected(read.error());
    }
    return records;
}

// The rows of one page in the query's order, appended to `result` (unreadable records counted in
// `rows_read` but left out). The ordered statement reads only ids, so the rows skipped by the
// offset are walked in an index; only the page's records are read and decoded.
std::expected<void, std::string> read_page_rows(sqlite3* db, const ResourceFilter& full, const NormalizedResourceQuery& query,
                                                std::uint64_t largest, ResourcePageResult& result) {
    const ResourceOrder order = resource_query_order(query);
    const std::string sql = "SELECT resource_id\nFROM resource_files" + full.conditions + "\n" + order_clause(order) +
                            "\n" + limit_clause(resource_page_limit(query.fields.limit, largest), query.fields.offset);
    std::vector<std::string> ids;
    auto read = for_each_row(db, sql, full.parameters, page_messages,
                             [&](SqliteStatement& row) { ids.push_back(row.column_text(0)); });
    if (!read) return std::unexpected(read.error());
    result.rows_read += ids.size();
    auto records = read_page_records(db, ids);
    if (!records) return std::unexpected(records.error());
    for (const auto& id : ids)
        if (auto found = records->find(id); found != records->end()) result.page.items.push_back(std::move(found->second));
    return {};
}

// The order key column of the query, none for the name order (the title is the key).
const char* key_column(std::string_view sort) {
    if (sort == "created") return "created_at";
    if (sort == "size") return "file_size";
    if (sort == "name") return nullptr;
    return "downloaded_at";
}

std::uint64_t record_key(std::string_view sort, const LocalResourceFile& record) {
    if (sort == "created") return record.created_at;
    if (sort == "size") return record.file_size;
    return record.downloaded_at;
}

// The index that holds every column the key scans filter, order and search on.
constexpr const char* listing_index = " INDEXED BY idx_resource_listing_keys";
// The index of the titles (with the ids the table's key adds).
constexpr const char* title_index = " INDEXED BY idx_resource_title";

// Whether every stored key of the column is what the record holds: no negative value and none at
// the largest 64-bit value (where larger unsigned keys are clamped). Two index probes.
std::expected<bool, std::string> stored_keys_fit(sqlite3* db, const char* column) {
    bool fit = true;
    auto read = for_each_row(db, fmt::format("SELECT (SELECT MIN({0}) FROM resource_files), (SELECT MAX({0}) FROM resource_files)", column), {},
                             page_messages, [&](SqliteStatement& row) {
                                 const auto low = sqlite3_column_int64(row.get(), 0);
                                 const auto high = sqlite3_column_int64(row.get(), 1);
                                 fit = low >= 0 && high != std::numeric_limits<std::int64_t>::max();
                             });
    if (!read) return std::unexpected(read.error());
    return fit;
}

// The search of the query as the SQL filter states it (the text inside any of seven columns or a
// tag, ASCII letters compared without case, every character literal), tested on column values.
class TextSearch {
public:
    explicit TextSearch(std::string_view text) : needle_(platform::ascii_lowercase(text)) {}

    bool found_in(std::string_view value) const {
        if (needle_.size() > value.size()) return false;
        const auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
        const std::size_t last = value.size() - needle_.size();
        for (std::size_t at = 0; at <= last; ++at) {
            std::size_t i = 0;
            while (i < needle_.size() && folded(value[at + i]) == needle_[i]) ++i;
            if (i == needle_.size()) return true;
        }
        return false;
    }

private:
    std::string needle_;
};

// The ids whose tags contain the search text, by the filter's own tag condition (an id once for
// each of its matching tags).
std::expected<std::vector<std::string>, std::string> ids_with_matching_tag(sqlite3* db, std::string_view text,
                                                                          const StatementMessages& messages) {
    std::vector<std::string> ids;
    auto read = for_each_row(db, std::string("SELECT resource_id FROM resource_tags WHERE tag") + like_test,
                             {literal_like_pattern(text)}, messages,
                             [&](SqliteStatement& row) { ids.push_back(row.column_text(0)); });
    if (!read) return std::unexpected(read.error());
    return ids;
}

// The first rows of the column's order (ties kept whole: reading stops at the first row after
// `end` rows whose key differs from the last kept one), in that order of keys but in no particular
// order within one key. The number of matching rows when the scan reached the end, else none.
std::expected<std::optional<std::uint64_t>, std::string> read_leading_key_rows(sqlite3* db,
                                                                              const NormalizedResourceQuery& query,
                                                                              const char* column, bool ascending,
                                                                              std::uint64_t end,
                                                                              ResourceKeyRows& rows) {
    const ResourceFilter filter = build_resource_filter(query, false, true);
    const std::string sql = fmt::format("SELECT resource_id, {0}, title\nFROM resource_files{1}{2}\nORDER BY {0} {3}",
                                        column, listing_index, filter.conditions, ascending ? "ASC" : "DESC");
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(page_messages.prepare + statement.error());
    if (auto bound = bind_all(*statement, filter.parameters); !bound)
        return std::unexpected(page_messages.start + bound.error());
    int step = SQLITE_ROW;
    while ((step = statement->step()) == SQLITE_ROW) {
        const auto key = static_cast<std::uint64_t>(sqlite3_column_int64(statement->get(), 1));
        if (rows.size() >= end && key != rows.back().key) return std::nullopt;
        rows.add(column_view(*statement, 0), key, column_view(*statement, 2));
    }
    if (step != SQLITE_DONE) return std::unexpected(page_messages.read + sqlite_error_text(db));
    return rows.size();
}

// The download time that splits the listing index in two parts for two scans side by side: the
// rows at or after it and those before it (every stored value, whatever its type, lies in one of
// them). None when all rows have the same time or there is no row. Two index probes.
std::expected<std::optional<std::int64_t>, std::string> download_time_split(sqlite3* db,
                                                                           const StatementMessages& messages) {
    std::optional<std::int64_t> split;
    auto read = for_each_row(
        db, "SELECT (SELECT MIN(downloaded_at) FROM resource_files), (SELECT MAX(downloaded_at) FROM resource_files)",
        {}, messages, [&](SqliteStatement& row) {
            if (sqlite3_column_type(row.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(row.get(), 1) != SQLITE_INTEGER)
                return;
            const std::int64_t low = sqlite3_column_int64(row.get(), 0);
            const std::int64_t high = sqlite3_column_int64(row.get(), 1);
            const auto from = static_cast<std::uint64_t>(low);
            if (low < high) split = static_cast<std::int64_t>(from + (static_cast<std::uint64_t>(high) - from) / 2 + 1);
        });
    if (!read) return std::unexpected(read.error());
    return split;
}

// Every matching row's id, key (0 without a column) and title, read from the listing index, handed
// to `on_row`; the search is tested here on the columns and the matching tags' ids. A search reads
// its tags and, when the download times differ, the older part of the rows each on a connection
// of its own beside the newer part (when the database is ready); the rows that no column matched
// wait for the tags. Without any filter, the name order reads the title index, which holds the
// titles and ids alone. Answers the number of rows.
template <class OnRow>
std::expected<std::optional<std::uint64_t>, std::string> read_matching_key_rows(const std::filesystem::path& library_dir,
                                                                               sqlite3* db,
                                                                               const NormalizedResourceQuery& query,
                                                                               const char* column,
                                                                               const StatementMessages& messages,
                                                                               OnRow&& on_row) {
    using TagIds = std::expected<std::vector<std::string>, std::string>;
    const ResourceFilter filter = build_resource_filter(query, false, true);
    const std::string& text = query.fields.query;
    std::optional<TextSearch> search;
    if (!text.empty()) search.emplace(text);
    const bool beside = search && resource_database_ready(library_dir);
    // Runs on a connection of its own; none inside when there is none.
    const auto on_own_connection = [&](auto&& work) -> std::future<std::optional<decltype(work(db))>> {
        if (!beside) return {};
        try {
            return std::async(std::launch::async, [&library_dir, work]() -> std::optional<decltype(work(db))> {
                auto own = open_resource_database(library_dir);
                if (!own) return std::nullopt;
                return work(own->get());
            });
        } catch (const std::system_error&) {
            return {};  // no thread to be had: the work runs here afterwards
        }
    };
    const auto read_tags = [&](sqlite3* on) { return ids_with_matching_tag(on, text, messages); };
    std::future<std::optional<TagIds>> tags_beside;
    if (search) tags_beside = on_own_connection(read_tags);

    std::string sql = fmt::format("SELECT resource_id, {}, title", column ? column : "0");
    for (const char* searched : search_columns)
        if (search && searched != std::string_view("title")) sql += std::string(", ") + searched;
    const bool titles_only = !column && !search && filter.conditions.empty();
    sql += std::string("\nFROM resource_files") + (titles_only ? title_index : listing_index) + filter.conditions;

    // The matched rows of a part and those that no column matched.
    struct Part {
        ResourceKeyRows matched, untested;
    };
    const auto scan = [&](sqlite3* on, const std::string& part_sql, auto&& on_match, ResourceKeyRows& untested) {
        return for_each_row(on, part_sql, filter.parameters, messages, [&](SqliteStatement& row) {
            const auto key = static_cast<std::uint64_t>(sqlite3_column_int64(row.get(), 1));
            if (search) {
                bool found = search->found_in(column_view(row, 2));
                for (int i = 3; !found && i < 3 + static_cast<int>(std::size(search_columns)) - 1; ++i)
                    found = search->found_in(column_view(row, i));
                if (!found) {
                    untested.add(column_view(row, 0), key, column_view(row, 2));
                    return;
                }
            }
            on_match(column_view(row, 0), key, column_view(row, 2));
        });
    };
    std::optional<std::int64_t> split;
    if (beside)
        if (auto found = download_time_split(db, messages)) split = *found;  // else one scan, as without a search
    const std::string joiner = filter.conditions.empty() ? " WHERE " : " AND ";
    const std::string newer_sql = split ? fmt::format("{}{}downloaded_at >= {}", sql, joiner, *split) : sql;
    const std::string older_sql = split ? fmt::format("{}{}downloaded_at < {}", sql, joiner, *split) : std::string();
    const auto scan_older = [&](sqlite3* on) {
        Part part;
        auto read = scan(
            on, older_sql,
            [&](std::string_view id, std::uint64_t key, std::string_view title) { part.matched.add(id, key, title); },
            part.untested);
        return read ? std::expected<Part, std::string>(std::move(part)) : std::unexpected(read.error());
    };
    std::future<std::optional<std::expected<Part, std::string>>> older_beside;
    if (split) older_beside = on_own_connection(scan_older);

    std::uint64_t rows = 0;
    const auto take = [&](std::string_view id, std::uint64_t key, std::string_view title) {
        ++rows;
        on_row(id, key, title);
    };
    ResourceKeyRows untested;
    auto read = scan(db, newer_sql, take, untested);
    std::optional<std::expected<Part, std::string>> older;
    if (split) {
        if (older_beside.valid()) older = older_beside.get();
        if (!older && read) older = scan_older(db);
    }
    std::optional<TagIds> tags;
    if (search) {
        if (tags_beside.valid()) tags = tags_beside.get();
        if (!tags) tags = read_tags(db);
        // A failure of the tags is answered before one of the rows, as when they were read first.
        if (!*tags) return std::unexpected(tags->error());
    }
    if (!read) return std::unexpected(read.error());
    if (older && !*older) return std::unexpected(older->error());
    const auto take_all = [&](const ResourceKeyRows& from) {
        for (const auto& row : from) take(from.resource_id(row), row.key, from.title(row));
    };
    if (older) take_all((*older)->matched);
    if (search) {
        const std::unordered_set<std::string_view> tagged((*tags)->begin(), (*tags)->end());
        const auto take_tagged = [&](const ResourceKeyRows& from) {
            for (const auto& row : from)
                if (tagged.contains(from.resource_id(row))) take(from.resource_id(row), row.key, from.title(row));
        };
        take_tagged(untested);
        if (older) take_tagged((*older)->untested);
    }
    return rows;
}

// Rows whose stored key is negative or at the largest 64-bit value take the key of their record
// (a row whose record does not read keeps the stored one).
std::expected<void, std::string> fix_clamped_keys(sqlite3* db, std::string_view sort, ResourceKeyRows& rows) {
    if (!key_column(sort)) return {};
    constexpr auto clamped_from = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::vector<std::string> clamped;
    for (const auto& row : rows)
        if (row.key >= clamped_from) clamped.emplace_back(rows.resource_id(row));
    if (clamped.empty()) return {};
    auto records = read_page_records(db, clamped);
    if (!records) return std::unexpected(records.error());
    for (auto& row : rows)
        if (row.key >= clamped_from)
            if (auto found = records->find(std::string(rows.resource_id(row))); found != records->end())
                row.key = record_key(sort, found->second);
    return {};
}

}  // namespace

void ResourceKeyRows::add(std::string_view resource_id, std::uint64_t key, std::string_view title) {
    Row row;
    row.key = key;
    row.id_at = text_.size();
    row.id_size = static_cast<std::uint32_t>(resource_id.size());
    row.title_size = static_cast<std::uint32_t>(title.size());
    text_.append(resource_id);
    text_.append(title);
    rows_.push_back(row);
}

std::expected<ResourcePageResult, std::string> query_resource_page(const std::filesystem::path& library_dir,
                                                                   const NormalizedResourceQuery& query,
                                                                   std::uint64_t largest) {
    const auto started = std::chrono::steady_clock::now();
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());

    ResourcePageResult result;
    const ResourceFilter full = build_resource_filter(query, true, true);
    if (auto filled = fill_totals_and_counts(library_dir, db->get(), query, full, std::nullopt, result.page); !filled)
        return std::unexpected(filled.error());
    if (auto read = read_page_rows(db->get(), full, query, largest, result); !read) return std::unexpected(read.error());
    preview::record_preview_timing("local-resource-query", started, result.page.items.size(), result.page.total);
    return result;
}

std::expected<ResourceKeyPage, std::string> query_resource_keys(const std::filesystem::path& library_dir,
                                                                const NormalizedResourceQuery& query, std::uint64_t end) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());

    ResourceKeyPage result;
    const ResourceFilter full = build_resource_filter(query, true, true);
    const std::string& sort = query.fields.sort;
    const char* column = key_column(sort);
    const bool ascending = query.order.direction == "ASC";
    const bool searching = query.searching;

    // The download-time order streams from the listing index and stops after `end` rows; every
    // other order, a search, and a database with keys its column could not hold read every
    // matching row's keys.
    std::expected<std::optional<std::uint64_t>, std::string> matching = std::optional<std::uint64_t>{};
    bool streamed = false;
    if (!searching && column && column == std::string_view("downloaded_at")) {
        auto fit = stored_keys_fit(db->get(), column);
        if (!fit) {
            matching = std::unexpected(fit.error());
        } else if (*fit) {
            streamed = true;
            matching = read_leading_key_rows(db->get(), query, column, ascending, end, result.rows);
        }
    }
    if (matching && !streamed)
        matching = read_matching_key_rows(library_dir, db->get(), query, column, page_messages,
                                          [&](std::string_view id, std::uint64_t key, std::string_view title) {
                                              result.rows.add(id, key, title);
                                          });
    if (!matching) {
        // The totals and counts are read first by the page query: a failure of theirs is the answer.
        if (auto filled = fill_totals_and_counts(library_dir, db->get(), query, full, std::nullopt, result.page);
            !filled)
            return std::unexpected(filled.error());
        return std::unexpected(matching.error());
    }
    result.complete = matching->has_value();
    if (auto fixed = fix_clamped_keys(db->get(), sort, result.rows); !fixed) return std::unexpected(fixed.error());
    std::optional<std::uint64_t> total = *matching;
    if (auto filled = fill_totals_and_counts(library_dir, db->get(), query, full, total, result.page); !filled)
        return std::unexpected(filled.error());
    result.database = std::move(*db);
    return result;
}

std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_page_records(
    const std::filesystem::path& library_dir, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::map<std::string, LocalResourceFile>{};
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    return read_page_records(db->get(), ids);
}

std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_page_records(
    sqlite3* db, const std::vector<std::string>& ids) {
    return read_page_records(db, ids);
}

std::expected<LocalResourceQueryPage, std::string> query_all_resource_pages(const std::filesystem::path& library_dir,
                                                                            const NormalizedResourceQuery& query) {
    constexpr std::uint64_t page_size = 200;
    NormalizedResourceQuery window = query;
    window.fields.offset = 0;
    window.fields.limit = page_size;
    auto first = query_resource_page(library_dir, window, page_size);
    if (!first) return std::unexpected(first.error());
    LocalResourceQueryPage page = std::move(first->page);
    std::uint64_t consumed = first->rows_read;
    std::uint64_t last_rows = first->rows_read;
    if (last_rows == 0 || consumed >= page.total) return page;
    // The totals and counts are the first page's. The remaining rows come from one ordered statement
    // on one connection, taken in pages of 200 (one timing sample each): paging with OFFSET would
    // sort every matching row again for each page.
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    const ResourceFilter full = build_resource_filter(query, true, true);
    const std::string sql = "SELECT data_json\nFROM resource_files" + full.conditions + "\n" +
                            order_clause(resource_query_order(query)) + "\nLIMIT -1 OFFSET " +
                            std::to_string(std::min(consumed, largest_offset));
    constexpr StatementMessages messages{"准备本地资源分页查询失败：", "查询本地资源分页失败：",
                                         "读取本地资源分页记录失败："};
    auto started = std::chrono::steady_clock::now();
    std::uint64_t rows_in_page = 0;
    std::uint64_t kept_in_page = 0;
    preview::OwnedFileCheck owned_files;
    auto read = for_each_row(db->get(), sql, full.parameters, messages, [&](SqliteStatement& row) {
        ++rows_in_page;
        if (auto record = json::from_text<LocalResourceFile>(row.column_text(0))) {
            sanitize_resource_preview_paths(*record, owned_files);
            refresh_link_status(*record);
            page.items.push_back(std::move(*record));
            ++kept_in_page;
        }  // a stored record that no longer reads is left out, never an error
        if (rows_in_page == page_size) {
            preview::record_preview_timing("local-resource-query", started, kept_in_page, page.total);
            started = std::chrono::steady_clock::now();
            rows_in_page = 0;
            kept_in_page = 0;
        }
    });
    if (!read) return std::unexpected(read.error());
    if (rows_in_page > 0) preview::record_preview_timing("local-resource-query", started, kept_in_page, page.total);
    return page;
}

void merge_category_counts(LocalResourceQueryPage& page, const std::map<std::string, std::uint64_t>& category_counts,
                           const std::map<std::string, std::map<std::string, std::uint64_t>>& subcategory_counts) {
    for (const auto& [category, n] : category_counts) {
        auto& total = page.category_counts[category];
        total = saturating_add(total, n);
    }
    for (const auto& [category, subcategories] : subcategory_counts) {
        auto& into = page.subcategory_counts[category];
        for (const auto& [subcategory, n] : subcategories) {
            auto& total = into[subcategory];
            total = saturating_add(total, n);
        }
    }
}

std::expected<void, std::string> add_library_category_counts(LocalResourceQueryPage& page,
                                                             const std::filesystem::path& library_dir,
                                                             bool files_only) {
    // Counted once per database generation: a cached answer needs no connection.
    if (auto cached = cached_counts(CategoryCountKey{resource_database_path(library_dir).string(), files_only})) {
        merge_category_counts(page, cached->categories, cached->subcategories);
        return {};
    }
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    auto counts = count_resources_by_category(library_dir, db->get(), files_only);
    if (!counts) return std::unexpected(counts.error());
    merge_category_counts(page, counts->categories, counts->subcategories);
    return {};
}

std::expected<std::vector<std::string>, std::string> query_resource_ids(const std::filesystem::path& library_dir,
                                                                       const NormalizedResourceQuery& query) {
    std::vector<std::string> ids;
    {
        auto db = open_resource_database(library_dir);
        if (!db) return std::unexpected(db.error());
        constexpr StatementMessages messages{"准备资源 ID 查询失败：", "查询资源 ID 失败：", "读取资源 ID 失败："};
        if (!query.searching) {
            // The table's own order is the id order.
            const ResourceFilter filter = build_resource_filter(query, false, true);
            auto read = for_each_row(db->get(), "SELECT resource_id FROM resource_files" + filter.conditions +
                                                    " ORDER BY resource_id",
                                     filter.parameters, messages,
                                     [&](SqliteStatement& row) { ids.push_back(row.column_text(0)); });
            if (!read) return std::unexpected(read.error());
        } else {
            // A search reads the listing index and tests the text on its columns.
            auto read = read_matching_key_rows(library_dir, db->get(), query, nullptr, messages,
                                               [&](std::string_view id, std::uint64_t, std::string_view) {
                                                   ids.emplace_back(id);
                                               });
            if (!read) return std::unexpected(read.error());
            std::sort(ids.begin(), ids.end());  // byte order, as SQLite's BINARY collation
        }
    }
    if (!query.fields.missing_preview_only || ids.empty()) return ids;

    auto records = read_resource_records_by_ids(library_dir, ids);
    if (!records) return std::unexpected(records.error());
    std::erase_if(ids, [&](const std::string& id) {
        const auto found = records->find(id);
        return found == records->end() || !all_previews_blank(found->second);
    });
    return ids;
}

std::expected<std::vector<std::string>, std::string> explain_resource_query(const std::filesystem::path& library_dir,
                                                                           const NormalizedResourceQuery& query) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    const ResourceFilter filter = build_resource_filter(query, true, true);
    const std::string sql = "EXPLAIN QUERY PLAN SELECT resource_id\nFROM resource_files" + filter.conditions + "\n" +
                            order_clause(resource_query_order(query)) + "\n" +
                            limit_clause(resource_page_limit(query.fields.limit, 200), query.fields.offset);
    constexpr StatementMessages messages{"准备本地资源查询计划失败：", "读取本地资源查询计划失败：",
                                         "解析本地资源查询计划失败："};
    std::vector<std::string> details;
    auto read = for_each_row(db->get(), sql, filter.parameters, messages,
                             [&](SqliteStatement& row) { details.push_back(row.column_text(3)); });
    if (!read) return std::unexpected(read.error());
    return details;
}

std::expected<LocalResourceQueryDiagnostics, std::string> run_query_diagnostics(const NormalizedResourceQuery& query) {
    const auto library = query.shared_category ? base::shared_library_dir() : base::active_workspace_dir();
    auto plan = explain_resource_query(library, query);
    if (!plan) return std::unexpected(plan.error());
    LocalResourceQueryDiagnostics diagnostics;
    diagnostics.query_plan = std::move(*plan);
    diagnostics.recent_samples = read_recent_performance_samples();
    return diagnostics;
}

}  // namespace vantorel::library
