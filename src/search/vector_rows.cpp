#include "search/vector_rows.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "library/store/library_database.hpp"

namespace vantorel::search {

namespace {

using library::SqliteStatement;
using library::sqlite_error_text;

// The shadow-table layout of sqlite-vec 0.1.9 (the release in .deps, pinned by the installer):
// - `_chunks` (chunk_id, size, validity, rowids): `size` slots per chunk, `validity` one bit per
//   slot, least significant bit first;
// - `_rowids` (rowid, id, chunk_id, chunk_offset): the slot of each text primary key;
// - `_metadatachunksNN` (rowid = chunk_id, data): for a text column, 16 bytes per slot: the
//   byte length as a little-endian 32-bit number and the first 12 bytes of the text;
// - `_metadatatextNN` (rowid = the vector's rowid, data): the whole text of values over 12 bytes.
// NN counts the metadata columns in declaration order: 00 is `category`, 01 `model_version`.
constexpr std::string_view supported_release = "v0.1.9";
constexpr std::size_t text_entry_bytes = 16;
constexpr std::size_t text_prefix_bytes = 12;

struct Chunk {
    std::int64_t size = 0;
    std::vector<std::uint8_t> validity;
    std::vector<std::uint8_t> category;
    std::vector<std::uint8_t> model_version;
};

std::vector<std::uint8_t> column_blob(sqlite3_stmt* statement, int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + size);
}

// Runs a statement with optional text parameter; `row` sees each row. False on any failure.
template <typename Row>
bool each_row(sqlite3* db, std::string_view sql, std::optional<std::string_view> text, Row&& row) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return false;
    if (text && !statement->bind_text(1, *text)) return false;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) return true;
        if (step != SQLITE_ROW) return false;
        if (!row(statement->get())) return false;
    }
}

// Whether the slot's 16-byte entry holds `value`, with `long_rows` the rows whose whole text
// equals it (used for values over 12 bytes).
bool entry_holds(std::span<const std::uint8_t> entry, std::string_view value,
                 const std::unordered_set<std::int64_t>& long_rows, std::int64_t rowid) {
    std::uint32_t length = 0;
    std::memcpy(&length, entry.data(), sizeof length);
    if (length != value.size()) return false;
    const std::size_t prefix = std::min(value.size(), text_prefix_bytes);
    if (std::memcmp(entry.data() + 4, value.data(), prefix) != 0) return false;
    return value.size() <= text_prefix_bytes || long_rows.contains(rowid);
}

// The answer read from the shadow tables; none when they are not of the supported release or do
// not look as that release writes them.
std::optional<std::unordered_set<std::string>> read_shadow_tables(sqlite3* db, std::string_view category,
                                                                 std::string_view model_version) {
    std::string release;
    if (!each_row(db, "SELECT value FROM visual_search_vectors_info WHERE key = 'CREATE_VERSION'", std::nullopt,
                  [&](sqlite3_stmt* s) {
                      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                      release = text == nullptr ? "" : text;
                      return true;
                  }) ||
        release != supported_release)
        return std::nullopt;

    std::unordered_map<std::int64_t, Chunk> chunks;
    if (!each_row(db, "SELECT chunk_id, size, validity FROM visual_search_vectors_chunks", std::nullopt,
                  [&](sqlite3_stmt* s) {
                      Chunk chunk;
                      chunk.size = sqlite3_column_int64(s, 1);
                      chunk.validity = column_blob(s, 2);
                      if (chunk.size <= 0 || chunk.validity.size() * 8 < static_cast<std::size_t>(chunk.size))
                          return false;
                      chunks.emplace(sqlite3_column_int64(s, 0), std::move(chunk));
                      return true;
                  }))
        return std::nullopt;
    for (const auto& [table, member] : {std::pair{"visual_search_vectors_metadatachunks00", &Chunk::category},
                                        std::pair{"visual_search_vectors_metadatachunks01", &Chunk::model_version}}) {
        if (!each_row(db, std::string("SELECT rowid, data FROM ") + table, std::nullopt, [&](sqlite3_stmt* s) {
                const auto found = chunks.find(sqlite3_column_int64(s, 0));
                if (found == chunks.end()) return true;
                (found->second.*member) = column_blob(s, 1);
                return (found->second.*member).size() == static_cast<std::size_t>(found->second.size) * text_entry_bytes;
            }))
            return std::nullopt;
    }

    // The rows whose whole text equals a value too long for the entry's prefix.
    auto long_rows = [&](const char* table, std::string_view value) -> std::optional<std::unordered_set<std::int64_t>> {
        std::unordered_set<std::int64_t> rows;
        if (value.size() <= text_prefix_bytes) return rows;
        if (!each_row(db, std::string("SELECT rowid FROM ") + table + " WHERE data = ?1", value, [&](sqlite3_stmt* s) {
                rows.insert(sqlite3_column_int64(s, 0));
                return true;
            }))
            return std::nullopt;
        return rows;
    };
    const auto long_categories = long_rows("visual_search_vectors_metadatatext00", category);
    const auto long_versions = long_rows("visual_search_vectors_metadatatext01", model_version);
    if (!long_categories || !long_versions) return std::nullopt;

    std::unordered_set<std::string> ids;
    bool shaped = true;
    if (!each_row(db, "SELECT rowid, id, chunk_id, chunk_offset FROM visual_search_vectors_rowids", std::nullopt,
                  [&](sqlite3_stmt* s) {
                      const std::int64_t rowid = sqlite3_column_int64(s, 0);
                      const auto chunk = chunks.find(sqlite3_column_int64(s, 2));
                      const std::int64_t offset = sqlite3_column_int64(s, 3);
                      if (chunk == chunks.end() || offset < 0 || offset >= chunk->second.size ||
                          chunk->second.category.empty() || chunk->second.model_version.empty()) {
                          shaped = false;
                          return false;
                      }
                      const auto slot = static_cast<std::size_t>(offset);
                      if ((chunk->second.validity[slot / 8] >> (slot % 8) & 1) == 0) return true;
                      const auto entry = [&](const std::vector<std::uint8_t>& data) {
                          return std::span<const std::uint8_t>(data).subspan(slot * text_entry_bytes, text_entry_bytes);
                      };
                      if (entry_holds(entry(chunk->second.category), category, *long_categories, rowid) &&
                          entry_holds(entry(chunk->second.model_version), model_version, *long_versions, rowid)) {
                          const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                          if (id != nullptr) ids.emplace(id, static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
                      }
                      return true;
                  }) ||
        !shaped)
        return std::nullopt;
    return ids;
}

}  // namespace

std::expected<std::unordered_set<std::string>, std::string> vector_rows_filed_under_by_statement(
    sqlite3* db, std::string_view category, std::string_view model_version) {
    auto statement =
        SqliteStatement::prepare(db, "SELECT resource_id FROM visual_search_vectors WHERE category = ?1 AND model_version = ?2");
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind_text(1, category), statement->bind_text(2, model_version)})
        if (!bound) return std::unexpected(bound.error());
    std::unordered_set<std::string> ids;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) return ids;
        if (step != SQLITE_ROW) return std::unexpected(sqlite_error_text(db));
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
        if (id != nullptr) ids.emplace(id, static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), 0)));
    }
}

std::expected<std::unordered_set<std::string>, std::string> vector_rows_filed_under(sqlite3* db,
                                                                                    std::string_view category,
                                                                                    std::string_view model_version) {
    // The tables are read in one snapshot (a savepoint also nests in a caller's transaction).
    std::optional<std::unordered_set<std::string>> read;
    if (sqlite3_exec(db, "SAVEPOINT vector_rows", nullptr, nullptr, nullptr) == SQLITE_OK) {
        read = read_shadow_tables(db, category, model_version);
        // Releasing a read-only savepoint cannot lose anything; a failure leaves SQLite's own
        // rollback at the next statement.
        (void)sqlite3_exec(db, "RELEASE vector_rows", nullptr, nullptr, nullptr);
    }
    if (read) return std::move(*read);
    return vector_rows_filed_under_by_statement(db, category, model_version);
}

}  // namespace vantorel::search
