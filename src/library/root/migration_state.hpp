// What a library migration did: the files it copied or reused, the databases it merged, and where
// every source path and resource id ended up in the new root. The root change reads it to prove,
// before it removes the old library, that no source changed in the meantime.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::library {

// The (resource_id, data_json) rows of one library database, ordered by id.
using ResourceJsonRows = std::vector<std::pair<std::string, std::string>>;

struct LibraryMigrationState {
    std::filesystem::path source_dir;  // the old root joined with "vantorel"
    std::filesystem::path target_dir;  // the new root joined with "vantorel"
    // Every source file that was copied, reused or written, with the SHA-256 (64 lower-case
    // hexadecimal digits) of its content as read for the migration.
    std::vector<std::pair<std::filesystem::path, std::string>> copied_files;
    // Every merged source library folder with its database rows as read before the merge.
    std::vector<std::pair<std::filesystem::path, ResourceJsonRows>> index_snapshots;
    // Canonical slash form of a source file path -> the path the file has, or will have, in the
    // target.
    std::map<std::string, std::filesystem::path> path_map;
    // (workspace folder name, old resource id) -> the new id of a resource whose id had to change.
    std::map<std::pair<std::string, std::string>, std::string> id_map;
};

// A file the tree copy leaves to the migration: its source and its place in the target.
struct DeferredMigrationEntry {
    std::filesystem::path source;
    std::filesystem::path destination;

    bool operator==(const DeferredMigrationEntry&) const = default;
};

}  // namespace vantorel::library
