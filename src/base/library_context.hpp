// The folders one library operation works in. The settings file can change while an operation
// runs (another window saves a new root or switches the workspace), and the folder functions of
// base/folder_layout read it again on every call; an operation that reads its folders once, into
// this value, and passes it down cannot end up working in two roots.
#pragma once

#include <filesystem>
#include <string>

#include "base/manager_settings.hpp"

namespace vantorel::base {

struct LibraryContext {
    std::filesystem::path root;           // the library root
    std::filesystem::path data_dir;       // <root>/vantorel
    std::string workspace;                // "max" or "blender"
    std::filesystem::path workspace_dir;  // <root>/vantorel/<workspace>
    std::filesystem::path shared_dir;     // <root>/vantorel/shared
};

// The library root the settings name, cleaned; a root that cleans to nothing is the
// configuration folder.
std::filesystem::path root_directory_from(const ManagerSettings& settings);

// The context of the settings given.
LibraryContext library_context_from(const ManagerSettings& settings);

// The context of the settings as they are now: the settings file is read once.
LibraryContext current_library_context();

}  // namespace vantorel::base
