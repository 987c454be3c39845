#include "base/library_context.hpp"

#include "base/folder_layout.hpp"

namespace vantorel::base {

std::filesystem::path root_directory_from(const ManagerSettings& settings) {
    const std::string cleaned = clean_root_text(settings.root_directory);
    // A root of quotes alone would leave the library relative to the working folder; the
    // default root takes its place.
    if (cleaned.empty()) return manager_config_dir();
    return cleaned;
}

LibraryContext library_context_from(const ManagerSettings& settings) {
    LibraryContext context;
    context.root = root_directory_from(settings);
    context.data_dir = context.root / "vantorel";
    context.workspace = normalize_workspace_name(settings.active_workspace);
    context.workspace_dir = workspace_dir(context.root, context.workspace);
    context.shared_dir = shared_library_dir_under(context.root);
    return context;
}

LibraryContext current_library_context() { return library_context_from(load_manager_settings()); }

}  // namespace vantorel::base
