// The preparation of a library root's folder layout that the store's listings run before they
// read. The layout itself (creating the tree, bringing older trees into it) is the library
// root's work, above the store: the root supplies it and the programs install it at start-up
// (app/all_commands.cpp), before any command runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vantorel::library {

using LibraryLayoutPreparation = std::function<std::expected<void, std::string>(const std::filesystem::path& root)>;

// Replaces the preparation for the rest of the process (an empty function: none again).
void set_library_layout_preparation(LibraryLayoutPreparation prepare);

// Runs the installed preparation on `root` and answers its outcome. Without one it answers
// success and prepares nothing: the store then reads the folders as they lie on disk, which is
// what the store's own tests (built without the root) ask of it. Every program installs the
// root's preparation before its first command, so no program reads an unprepared root.
std::expected<void, std::string> prepare_library_layout(const std::filesystem::path& root);

}  // namespace vantorel::library
