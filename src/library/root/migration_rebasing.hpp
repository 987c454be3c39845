// Rebasing what a migration copies: stored paths follow their files to where the copy put them
// (numbered names included), and resource ids follow the id changes of the database merges of
// the same workspace. The plain rebasing from one root to another is `base/path_rebasing.hpp`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/root/migration_state.hpp"

namespace vantorel::library {

// A text that is blank or not absolute stays as it is. Otherwise its canonical slash form is
// looked up in the state's path map (the file's place in the target); failing that, a path that
// resolves on disk to the source folder or below it moves to the same place below the target
// folder. Anything else, a path that no longer resolves included, keeps its text.
std::string rebase_migrated_path_string(const LibraryMigrationState& state, std::string_view text);

// Rebases every string of the value in place. An object member "resourceId" or "resource_id"
// holding a string whose (workspace, id) has an id change takes the new id and is not looked at
// further; numbers, booleans and null stay.
void rebase_migrated_json_value(const LibraryMigrationState& state, nlohmann::json& value, std::string_view workspace);

// The first folder name below the source folder (compared component by component), such as max,
// blender or shared; empty for a path outside it or the source folder itself.
std::string migration_workspace_of_path(const LibraryMigrationState& state, const std::filesystem::path& path);

}  // namespace vantorel::library
