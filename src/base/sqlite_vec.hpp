// SqliteVecRegistration: sqlite-vec (vec0.so) registered with SQLite as an automatic extension,
// so every connection opened afterwards offers the vector functions and vec0 tables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::base {

struct SqliteVecRegistration {
    // Why the extension could not be loaded; none when it was registered. (What SQLite answers
    // to the registration is not kept.)
    std::optional<std::string> load_failure;
};

// Loads the first of `candidates` that opens (a bare file name is looked up by the dynamic
// loader) and registers its sqlite3_vec_init. The library stays loaded for the process's life.
// Registering the same entry point again is harmless.
SqliteVecRegistration register_sqlite_vec(const std::vector<std::filesystem::path>& candidates);

// vec0.so beside the executable first, then the loader's own search.
std::vector<std::filesystem::path> sqlite_vec_candidates();

// Runs the registration once per process (before the first library database is opened) and
// answers its outcome.
const SqliteVecRegistration& ensure_sqlite_vec_registered();

}  // namespace vantorel::base
