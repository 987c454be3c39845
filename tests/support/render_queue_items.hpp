// Small render queues for tests: items named by id, kind, status and title, and a compact view of
// a queue's items for comparisons ("id:status:title:message").
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_start.hpp"
#include "records/render_records.hpp"

namespace vantorel::test {

inline ResourceRenderQueueItem queue_item(std::string id, std::string status = "pending",
                                          std::string asset_type = "material", std::string title = "") {
    ResourceRenderQueueItem item;
    item.resource_id = std::move(id);
    item.title = title.empty() ? item.resource_id : std::move(title);
    item.asset_type = std::move(asset_type);
    item.status = std::move(status);
    item.updated_at = 1;
    return item;
}

inline ResourceRenderQueueStore queue_of(std::vector<ResourceRenderQueueItem> items, bool running = false) {
    ResourceRenderQueueStore store;
    store.items = std::move(items);
    store.running = running;
    return store;
}

// Makes the store's run belong to a process that lives as long as the test: the test's parent,
// with its start time, so that no check takes the run for one whose owner is gone.
inline void own_by_a_live_process(ResourceRenderQueueStore& store) {
    store.owner_pid = static_cast<std::uint32_t>(::getppid());
    store.owner_start_time = platform::process_start_ticks(::getppid()).value_or(0);
}

// The same as JSON members for a hand-written queue file: "ownerPid":…,"ownerStartTime":….
inline std::string live_owner_members() {
    ResourceRenderQueueStore store;
    own_by_a_live_process(store);
    return "\"ownerPid\":" + std::to_string(store.owner_pid) + ",\"ownerStartTime\":" + std::to_string(store.owner_start_time);
}

// The id of a process that has ended and been reaped (a fork that exited at once).
inline pid_t pid_of_an_ended_process() {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

inline std::vector<std::string> item_view(const ResourceRenderQueueStore& store) {
    std::vector<std::string> view;
    for (const auto& item : store.items)
        view.push_back(item.resource_id + ":" + item.status + ":" + item.title + ":" + item.message);
    return view;
}

}  // namespace vantorel::test
