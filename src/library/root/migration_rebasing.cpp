/*
 * Rewrites stored paths and resource ids to fit the new root, using the maps that the copy and
 * merge steps fill in the migration state. JSON values are walked recursively down to their
 * strings, which end in the same path function unless they are ids with a recorded change. The
 * state is only read here, so its path and id entries must be complete before a text that depends
 * on them is rebased.
 */
#include "library/root/migration_rebasing.hpp"

#include <optional>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// The components of `path` after those of `base`, when `base` is a leading part of it.
std::optional<fs::path> rest_below(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

}  // namespace

std::string rebase_migrated_path_string(const LibraryMigrationState& state, std::string_view text) {
    if (base::trim_unicode_whitespace(text).empty() || !text.starts_with('/')) return std::string(text);
    const fs::path path{std::string(text)};
    const std::string canonical = base::canonical_slash_path(path);
    // The exact entry comes first because a file may have got another name in the target: if a.png
    // became a-2.png, moving the folder prefix alone would point at a.png.
    if (const auto mapped = state.path_map.find(canonical); mapped != state.path_map.end())
        return mapped->second.string();
    // Only a path that resolves on disk is moved: one that no longer exists keeps its text.
    std::error_code error;
    // Links are resolved first, so a text that reaches the source folder through a link still
    // compares as lying below it.
    const fs::path resolved = fs::canonical(path, error);
    if (error) return std::string(text);
    const fs::path source = fs::path(base::canonical_slash_path(state.source_dir));
    if (auto rest = rest_below(resolved, source)) {
        if (rest->empty()) return state.target_dir.string();
        return (state.target_dir / *rest).string();
    }
    return std::string(text);
}

void rebase_migrated_json_value(const LibraryMigrationState& state, nlohmann::json& value, std::string_view workspace) {
    if (value.is_string()) {
        value = rebase_migrated_path_string(state, value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) rebase_migrated_json_value(state, element, workspace);
    } else if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            // An id without a recorded change falls through to the path rebasing below.
            if ((member.key() == "resourceId" || member.key() == "resource_id") && member->is_string()) {
                const auto changed =
                    state.id_map.find({std::string(workspace), member->get_ref<const std::string&>()});
                if (changed != state.id_map.end()) {
                    *member = changed->second;
                    continue;
                }
            }
            rebase_migrated_json_value(state, *member, workspace);
        }
    }
}

std::string migration_workspace_of_path(const LibraryMigrationState& state, const fs::path& path) {
    const auto rest = rest_below(path, state.source_dir);
    if (!rest || rest->empty()) return {};
    return rest->begin()->string();
}

}  // namespace vantorel::library
