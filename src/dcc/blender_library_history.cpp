/*
 * Decides where the history of a Blender asset reorganisation lives, writes it there and compares
 * record lists. A path is built from the workspace and a checked id, then handed to the writer,
 * which does not check it again. The record test stands apart: it compares two lists in memory and
 * touches no file.
 */
#include "dcc/blender_library_history.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/library_json_write.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

fs::path blender_library_history_dir(const fs::path& workspace) {
    return workspace / "profiles" / "blender-library-history";
}

std::expected<fs::path, std::string> blender_library_history_path(const fs::path& workspace, std::string_view id) {
    // The id becomes a file name, so "../x" fails on its dots and slash. The empty id needs its
    // own test because all_of accepts an empty range.
    const bool valid = !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid) return std::unexpected(std::string("操作记录无效。"));
    return blender_library_history_dir(workspace) / (std::string(id) + ".json");
}

std::expected<void, std::string> write_blender_library_history(const fs::path& path,
                                                               const BlenderLibraryHistory& history) {
    return base::write_library_json_atomically(path, serialize_blender_library_history(history));
}

bool records_all_present(const std::vector<LocalResourceFile>& records, const std::vector<LocalResourceFile>& current) {
    // all_of would answer true for empty `records`, so that case is settled first.
    if (records.empty() || current.empty()) return false;
    // One set of the current (id, file, datablock) triples keeps this linear in a large library.
    auto key = [](const LocalResourceFile& record) {
        // The NUL between fields keeps "a" with "bc" distinct from "ab" with "c".
        std::string text = record.resource_id;
        text.push_back('\0');
        text += record.file_path;
        text.push_back('\0');
        text += record.datablock;
        return text;
    };
    std::unordered_set<std::string> present;
    present.reserve(current.size());
    for (const auto& record : current) present.insert(key(record));
    return std::ranges::all_of(records, [&](const LocalResourceFile& record) { return present.contains(key(record)); });
}

}  // namespace vantorel::dcc
