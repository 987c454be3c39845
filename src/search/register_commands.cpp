#include "search/register_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "search/duplicate_check.hpp"
#include "search/similar_image_search.hpp"
#include "search/visual_search_model.hpp"

namespace vantorel::search {

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("get_visual_search_model_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<VisualSearchModelStatus> { return visual_search_model_status(); });
    // A download that ends abnormally answers the runtime's text alone.
    registry.async("download_visual_search_model", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<VisualSearchModelStatus> { return install_visual_search_model(); });
    // Like the download, a search that ends abnormally answers the runtime's text alone.
    registry.async("search_local_resource_images", {"category", "queryImageData", "queryImagePath"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::string category, std::string query_image_data,
                      std::string query_image_path) -> commands::Result<std::vector<VisualSearchMatch>> {
                       return run_similar_image_search(category, query_image_data, query_image_path);
                   });
    // Only sets a flag, so it answers on the calling thread.
    registry.sync("cancel_visual_image_search", {}, []() -> commands::Result<> {
        visual_image_search_cancel_flag().store(true);
        return {};
    });
    // A check clears the cancel flag when it starts; one that ends abnormally answers the
    // runtime's text alone.
    registry.async("find_duplicate_local_resources", {"category", "subcategory", "all"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::string category, std::string subcategory, bool all,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<DuplicateCheckReport> {
                       duplicate_check_cancel_flag().store(false);
                       return find_duplicate_resources(*app, category, subcategory, all);
                   });
    registry.sync("cancel_duplicate_resource_check", {}, []() -> commands::Result<> {
        duplicate_check_cancel_flag().store(true);
        return {};
    });
}

}  // namespace vantorel::search
