#include "import/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/library_context.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_release_install.hpp"
#include "import/import_analysis.hpp"
#include "import/import_rules.hpp"
#include "import/local_import.hpp"
#include "import/model_archive_conversion.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "preview/preview_cache.hpp"

namespace vantorel::library {

void register_import_commands(commands::CommandRegistry& registry) {
    // The Blender install (below this layer) holds the root-migration gate while it runs.
    dcc::set_library_access_gate([]() -> std::expected<dcc::LibraryAccessHold, std::string> {
        auto access = try_enter_library_access();
        if (!access) return std::unexpected(std::move(access.error()));
        return std::make_shared<LibraryAccessGuard>(std::move(*access));
    });
    // The preview cache commands write the settings and drop a disabled workspace's caches.
    preview::set_preview_cache_library_hooks({
        .save_settings = save_manager_settings,
        .forget_workspace_library =
            [](const std::filesystem::path& workspace_dir) {
                invalidate_library_caches(workspace_dir);
                forget_prepared_database(workspace_dir);
            },
    });
    // Canonical keys of the dropped paths read the file system.
    registry.sync("filter_external_import_paths", {"paths"}, commands::sync_on_pool,
                  [](std::vector<std::string> paths) -> commands::Result<std::vector<std::string>> {
                      return filter_external_import_paths(paths);
                  });
    registry.async("convert_non_zip_model_archives_to_zip", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<ModelArchiveConversionResult> {
                       return convert_all_non_zip_model_archives();
                   });
    // The analysis reads the file system and may run a Blender scan.
    // A run id from the page asks for one progress event per file analysed.
    registry.async("analyze_local_import_paths", {"paths", "category", "section", "runId"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> paths, std::optional<std::string> category,
                      std::optional<std::string> section, std::optional<std::string> run_id,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<std::vector<LocalImportCandidate>> {
                       return analyze_local_import_paths_for_run(paths, category, section, run_id, *app);
                   });
    // The picker blocks until it closes.
    registry.sync("select_max_external_material_files", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::vector<std::string>> {
                      return select_max_external_material_files(app);
                  });
    registry.async("import_local_items", {"items", "runId", "context"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<LocalImportRequest> items, std::string run_id,
                      std::optional<ResourceTaskContext> context,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<LocalImportResult> {
                       return run_local_import(items, run_id, context, *app);
                   });
}

}  // namespace vantorel::library
