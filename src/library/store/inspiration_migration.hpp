// The one-time move of inspiration resources into the shared library: shared inspiration files
// sorted into their section and subcategory folders, every inspiration record given its section,
// the workspace database emptied of them and marked as migrated.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "library/store/library_lock.hpp"

namespace vantorel::library {

// Runs the migration for the active workspace once per workspace database (marker
// "inspiration_shared_v2" in its `library_meta`); nothing, or the message of the failing step.
std::expected<void, std::string> migrate_inspiration_to_shared(LibraryLockHeld held);

// Remembers for this process that the workspace's migration is done (nothing when the set's lock
// is poisoned).
void mark_inspiration_migration_seen(const std::filesystem::path& workspace_dir);

}  // namespace vantorel::library
