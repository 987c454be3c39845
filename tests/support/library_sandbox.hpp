// A private library for one test: a ConfigSandbox (HOME and the XDG variables in a temporary
// folder) whose settings.json names a library root inside it, with helpers that build the
// workspace and shared library folders and write the legacy JSON index of a library folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"
#include "records/settings_records.hpp"
#include "support/config_sandbox.hpp"

namespace vantorel::test {

class LibrarySandbox {
public:
    explicit LibrarySandbox(std::string_view active_workspace = "blender") {
        std::filesystem::create_directories(library_root());
        set_active_workspace(active_workspace);
    }

    // <sandbox>/library, named by settings.json as the library root.
    std::filesystem::path library_root() const { return config_.root() / "library"; }
    // <root>/vantorel/<workspace> and <root>/vantorel/shared (not created).
    std::filesystem::path workspace_dir(std::string_view workspace) const {
        return library_root() / "vantorel" / std::string(workspace);
    }
    std::filesystem::path active_dir() const { return workspace_dir(active_workspace_); }
    std::filesystem::path shared_dir() const { return library_root() / "vantorel" / "shared"; }

    // Creates the folder and answers it.
    std::filesystem::path make_workspace(std::string_view workspace) const {
        const auto dir = workspace_dir(workspace);
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::filesystem::path make_shared() const {
        std::filesystem::create_directories(shared_dir());
        return shared_dir();
    }

    // Marks the root's layout as prepared, as on a root in use: the preparation then only creates
    // missing folders and moves nothing from the workspaces into the shared library.
    void mark_layout_prepared() const {
        ConfigSandbox::write(library_root() / "vantorel" / ".layout-v4-ready", "4");
    }

    // Rewrites settings.json with the same root and another active workspace.
    void set_active_workspace(std::string_view workspace) {
        active_workspace_ = std::string(workspace);
        ManagerSettings settings;
        settings.root_directory = library_root().string();
        settings.active_workspace = active_workspace_;
        ConfigSandbox::write(config_.config_dir() / "settings.json", serialize_manager_settings_pretty(settings));
    }

    // Rewrites settings.json to name another library root and workspace, as another window
    // saving the settings would; the sandbox's own folders stay where they are.
    void name_other_root(const std::filesystem::path& root, std::string_view workspace) const {
        ManagerSettings settings;
        settings.root_directory = root.string();
        settings.active_workspace = std::string(workspace);
        ConfigSandbox::write(config_.config_dir() / "settings.json", serialize_manager_settings_pretty(settings));
    }

    // Writes <library folder>/profiles/resource-files.json holding the records.
    static void write_legacy_index(const std::filesystem::path& library_dir, std::vector<LocalResourceFile> files) {
        LocalResourceFileStore store;
        store.files = std::move(files);
        ConfigSandbox::write(library_dir / "profiles" / "resource-files.json",
                             serialize_local_resource_file_store_pretty(store));
    }

    ConfigSandbox& config() { return config_; }

private:
    ConfigSandbox config_;
    std::string active_workspace_;
};

}  // namespace vantorel::test
