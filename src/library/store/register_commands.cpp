/*
 * Puts the store's commands into the command registry, each as a name, a list of argument names
 * and a lambda that forwards to the library function doing the work. The lambdas capture nothing,
 * so a command carries no state from registration to a later call. The public function first has
 * the query commands registered elsewhere, then adds the record-change and linked-resource
 * commands bound here.
 */
#include "library/store/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_registry.hpp"
#include "library/store/library_query_commands.hpp"
#include "library/store/linked_change_watch.hpp"
#include "library/store/linked_resource_commands.hpp"
#include "library/store/resource_record_changes.hpp"
#include "library/store/resource_records.hpp"

namespace vantorel::library {

namespace {

// Record changes and linked resources read the library databases and rename or delete files.
void register_record_change_and_linked_commands(commands::CommandRegistry& registry) {
    using Record = commands::Result<LocalResourceFile>;
    using Records = commands::Result<std::vector<LocalResourceFile>>;
    // The argument names stand in the same order as the lambda's parameters; keep both lists in
    // step when a command gains or loses an argument. Arguments arrive by value, so the body owns
    // its strings.
    registry.sync("rename_local_resource", {"resourceId", "title"}, commands::sync_on_pool,
                  [](std::string id, std::string title) -> Record { return rename_local_resource(id, title); });
    registry.sync("rename_local_resources_batch", {"resourceIds", "prefix"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids, std::string prefix) -> Records {
                      return rename_local_resources_batch(ids, prefix);
                  });
    registry.sync("set_local_resource_common", {"resourceId", "favorite"}, commands::sync_on_pool,
                  [](std::string id, bool favorite) -> Record { return set_local_resource_common(id, favorite); });
    registry.sync("delete_local_resource_file", {"resourceId"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return delete_local_resource_file(id); });
    registry.sync("list_linked_resource_files", {}, commands::sync_on_pool,
                  []() -> Records { return list_linked_resource_files(); });
    registry.sync("delete_linked_resource_file", {"resourceId"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return delete_linked_resource_file(id); });
    registry.sync("unlink_local_resources", {"resourceIds"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids) -> commands::Result<LocalResourceUnlinkResult> {
                      return unlink_local_resources(ids);
                  });
    // The first lambda turns a cause given as text into the command's error result, so it is
    // answered like an ordinary refusal.
    registry.async("refresh_changed_linked_resources", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<std::optional<LocalResourceSnapshot>> {
                       // Read inside the body, not at registration, so each run works on the
                       // folders that are set at that moment.
                       const auto context = base::current_library_context();
                       return refresh_changed_linked_records(context.workspace_dir, context.shared_dir);
                   });
}

}  // namespace

void register_store_commands(commands::CommandRegistry& registry) {
    register_library_query_commands(registry);
    register_record_change_and_linked_commands(registry);
}

}  // namespace vantorel::library
