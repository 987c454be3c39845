// Small helpers for the library database tests: a plain SQLite connection to a database file,
// statements run directly, and resource records to write.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_vec.hpp"
#include "records/library_records.hpp"

namespace vantorel::test {

struct CloseSqlite {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawDb = std::unique_ptr<sqlite3, CloseSqlite>;

// A plain connection (vec0 available), creating the file when missing.
inline RawDb open_raw(const std::filesystem::path& file) {
    (void)base::ensure_sqlite_vec_registered();
    std::filesystem::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    RawDb db(raw);
    EXPECT_EQ(opened, SQLITE_OK);
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_exec(db.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return db;
}

// Runs the statements; the error text, empty on success.
inline std::string exec_sql(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : (result == SQLITE_OK ? "" : sqlite3_errmsg(db));
    sqlite3_free(message);
    return text;
}

// Every row as texts (NULL as "<null>").
inline std::vector<std::vector<std::string>> query_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row.emplace_back(text ? text : "<null>");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

// The first column of every row.
inline std::vector<std::string> query_column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    for (auto& row : query_rows(db, sql)) values.push_back(row.empty() ? "" : row[0]);
    return values;
}

// The first column of the first row ("" when there is none).
inline std::string query_value(sqlite3* db, const std::string& sql) {
    const auto values = query_column(db, sql);
    return values.empty() ? std::string() : values.front();
}

// A 512-float vector as JSON text, its first element `first`, the rest small.
inline std::string vector_text(float first) {
    std::string text = "[" + std::to_string(first);
    for (int i = 1; i < 512; ++i) text += ", 0.001";
    return text + "]";
}

// A record with every required key and a few more.
inline LocalResourceFile make_record(std::string id, std::string category = "模型", std::string asset_type = "model") {
    LocalResourceFile record;
    record.resource_id = std::move(id);
    record.slug = record.resource_id + "-slug";
    record.title = "Title " + record.resource_id;
    record.category = std::move(category);
    record.asset_type = std::move(asset_type);
    record.file_type = "ZIP";
    record.file_size = 10;
    record.file_path = "/library/" + record.resource_id + ".zip";
    record.downloaded_at = 100;
    record.created_at = 50;
    return record;
}

// Statement texts that ran on each connection opened while the recorder was installed.
class StatementRecorder {
public:
    void attach(sqlite3* db) {
        {
            std::lock_guard lock(mutex_);
            statements_[db];
        }
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementRecorder::on_trace, this);
    }
    std::map<sqlite3*, std::vector<std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(statements_, {});
    }

private:
    static int on_trace(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<StatementRecorder*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        const char* sql = sqlite3_sql(stmt);
        std::lock_guard lock(self->mutex_);
        self->statements_[sqlite3_db_handle(stmt)].emplace_back(sql ? sql : "");
        return 0;
    }
    std::mutex mutex_;
    std::map<sqlite3*, std::vector<std::string>> statements_;
};

}  // namespace vantorel::test
