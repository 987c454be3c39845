// The library page as a program written straight against SQLite would read it, timed beside the
// command's own answer: a connection of its own per library, the keys of the first offset + limit
// rows in SQLite's own order (ids and keys, by index), the keys of both libraries merged and cut,
// then the page's rows by id with their records decoded. It gives no totals, no category counts,
// no link status, no cleaned preview paths, and orders titles by SQLite's ASCII folding instead of
// full lower-casing: it is the floor a page is held against, not an answer.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_queries.hpp"
#include "records/json_codec.hpp"
#include "records/library_records.hpp"

namespace vantorel::bench {

namespace plain_detail {

struct KeyRow {
    std::string id;
    std::int64_t key = 0;
    std::string folded_title;  // ASCII letters folded, as SQLite's NOCASE compares
    std::size_t library = 0;
};

inline std::string ascii_folded(const unsigned char* text, int bytes) {
    std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

inline std::expected<sqlite3_stmt*, std::string> prepared(sqlite3* db, const std::string& sql,
                                                          const std::vector<std::string>& parameters) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    for (std::size_t i = 0; i < parameters.size(); ++i)
        sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_STATIC);
    return statement;
}

}  // namespace plain_detail

// The page of `libraries` (both for the view of all categories, else the category's one) for the
// request; the decoded records of the page in the merged order. With `counting`, each library's
// matching rows are also counted with the filter (COUNT(*)), as a page that answers its total
// must: the same work as the page's answer asks for its `total`.
inline std::expected<std::vector<LocalResourceFile>, std::string> plain_sqlite_page(
    const std::vector<std::filesystem::path>& libraries, const LocalResourceQuery& request, bool counting = false) {
    using plain_detail::KeyRow;
    const library::NormalizedResourceQuery query(request);
    const library::ResourceFilter filter = library::build_resource_filter(query, true, true);
    const bool by_name = query.fields.sort == "name";
    const bool ascending = query.order.direction == "ASC";
    const std::uint64_t limit = library::resource_page_limit(query.fields.limit, 200);
    const std::uint64_t offset = query.fields.offset;
    const bool merged = libraries.size() > 1;
    const std::string order = "ORDER BY " + query.order.column + " " + query.order.direction +
                              ", title COLLATE NOCASE ASC, resource_id ASC";
    const std::string window = merged ? "LIMIT " + std::to_string(offset + limit)
                                      : "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
    const std::string key = by_name ? "0" : query.order.column;

    std::vector<sqlite3*> connections(libraries.size(), nullptr);
    const auto close_all = [&] {
        for (sqlite3* db : connections)
            if (db) sqlite3_close(db);
    };
    std::vector<KeyRow> rows;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const std::string path = library::resource_database_path(libraries[i]).string();
        if (sqlite3_open_v2(path.c_str(), &connections[i], SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            close_all();
            return std::unexpected("open " + path);
        }
        sqlite3* db = connections[i];
        auto keys = plain_detail::prepared(db,
                                           "SELECT resource_id, " + key + ", title FROM resource_files" +
                                               filter.conditions + " " + order + " " + window,
                                           filter.parameters);
        if (!keys) {
            close_all();
            return std::unexpected(keys.error());
        }
        while (sqlite3_step(*keys) == SQLITE_ROW) {
            KeyRow row;
            row.id = reinterpret_cast<const char*>(sqlite3_column_text(*keys, 0));
            row.key = sqlite3_column_int64(*keys, 1);
            row.folded_title = plain_detail::ascii_folded(sqlite3_column_text(*keys, 2), sqlite3_column_bytes(*keys, 2));
            row.library = i;
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(*keys);
        if (counting) {
            auto count = plain_detail::prepared(db, "SELECT COUNT(*) FROM resource_files" + filter.conditions,
                                                filter.parameters);
            if (!count) {
                close_all();
                return std::unexpected(count.error());
            }
            const int stepped = sqlite3_step(*count);
            benchmark::DoNotOptimize(sqlite3_column_int64(*count, 0));
            sqlite3_finalize(*count);
            if (stepped != SQLITE_ROW) {
                close_all();
                return std::unexpected("count " + path);
            }
        }
    }
    if (merged) {
        std::sort(rows.begin(), rows.end(), [&](const KeyRow& a, const KeyRow& b) {
            const int by_key = by_name ? a.folded_title.compare(b.folded_title) : (a.key < b.key ? -1 : a.key > b.key);
            if (by_key != 0) return ascending ? by_key < 0 : by_key > 0;
            if (const int t = a.folded_title.compare(b.folded_title); t != 0) return t < 0;
            return a.id < b.id;
        });
        const auto skip = std::min<std::uint64_t>(offset, rows.size());
        const auto keep = std::min<std::uint64_t>(limit, rows.size() - skip);
        rows = {rows.begin() + static_cast<std::ptrdiff_t>(skip), rows.begin() + static_cast<std::ptrdiff_t>(skip + keep)};
    }

    std::vector<LocalResourceFile> page(rows.size());
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        std::vector<std::string> ids;
        std::string sql = "SELECT resource_id, data_json FROM resource_files WHERE resource_id IN (";
        for (const auto& row : rows)
            if (row.library == i) {
                sql += ids.empty() ? "?" : ", ?";
                ids.push_back(row.id);
            }
        if (ids.empty()) continue;
        auto read = plain_detail::prepared(connections[i], sql + ")", ids);
        if (!read) {
            close_all();
            return std::unexpected(read.error());
        }
        while (sqlite3_step(*read) == SQLITE_ROW) {
            const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(*read, 0));
            const auto at = std::find_if(rows.begin(), rows.end(), [&](const KeyRow& row) { return row.id == id; });
            auto record = json::from_text<LocalResourceFile>(
                std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(*read, 1)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(*read, 1))));
            if (record && at != rows.end()) page[static_cast<std::size_t>(at - rows.begin())] = std::move(*record);
        }
        sqlite3_finalize(*read);
    }
    close_all();
    return page;
}

// Times `ours` (the benchmark's own time) and `peer` (timed apart, the benchmark's clock paused)
// one after the other in every iteration, so that both see the same load, and reports the medians
// of both as "ours_ms" and "plain_ms", their ratio and the load average at the end of the run.
// With `counting_peer` (the peer that also counts the matching rows), its median and our ratio to
// it are reported too ("plain_counting_ms", "ratio_counting"). `before_each` runs outside every
// timing. A failing call ends the run with its message.
inline void run_beside_plain(benchmark::State& state, const std::function<std::expected<void, std::string>()>& ours,
                             const std::function<std::expected<void, std::string>()>& peer,
                             const std::function<void()>& before_each = {},
                             const std::function<std::expected<void, std::string>()>& counting_peer = {}) {
    using clock = std::chrono::steady_clock;
    std::vector<double> our_times;
    std::vector<double> peer_times;
    std::vector<double> counting_times;
    for (auto _ : state) {
        if (before_each) {
            state.PauseTiming();
            before_each();
            state.ResumeTiming();
        }
        const auto started = clock::now();
        if (auto done = ours(); !done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        our_times.push_back(std::chrono::duration<double, std::milli>(clock::now() - started).count());
        state.PauseTiming();
        if (before_each) before_each();
        const auto peer_started = clock::now();
        auto done = peer();
        peer_times.push_back(std::chrono::duration<double, std::milli>(clock::now() - peer_started).count());
        if (done && counting_peer) {
            if (before_each) before_each();
            const auto counting_started = clock::now();
            done = counting_peer();
            counting_times.push_back(std::chrono::duration<double, std::milli>(clock::now() - counting_started).count());
        }
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
    }
    const auto median = [](std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const std::size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    };
    const double our_median = median(our_times);
    const double peer_median = median(peer_times);
    state.counters["ours_ms"] = our_median;
    state.counters["plain_ms"] = peer_median;
    state.counters["ratio"] = peer_median > 0 ? our_median / peer_median : 0.0;
    if (counting_peer) {
        const double counting_median = median(counting_times);
        state.counters["plain_counting_ms"] = counting_median;
        state.counters["ratio_counting"] = counting_median > 0 ? our_median / counting_median : 0.0;
    }
    state.counters["load1"] = load_average_1min();
}

}  // namespace vantorel::bench
