// Merging the state files that two libraries can both hold (installed plug-ins, the legacy
// resource list, the category store and the render queue) entry by entry, and their readers and
// writers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::library {

// Merges the source state file into the target. The kind comes from the target's file name
// (exactly "installed.json", "resource-files.json", "resource-categories.json" or
// "resource-render-queue.json"). List kinds add each source entry that no target entry (those
// added by this merge included) matches by its key (`pluginId`, `resourceId`) or by its second
// key (`installDirectory`, `filePath`; backslashes read as slashes; only a non-empty source value
// counts); a queue item that was "rendering" arrives "pending" with an empty message and the
// queue's other fields stay the target's. A category store keeps the target's order and appends
// the source's new categories, tag names and sections (by `id`); its two key sets are united.
// True when the target was rewritten; false for a name of no kind or a missing side (nothing is
// written); else the reader's or writer's message. The queue merge holds the render-queue file
// lock through the write ("渲染队列正在更新，请稍后重试。" when it is poisoned).
std::expected<bool, std::string> merge_state_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The file's record; none when the path is not a regular file; the read error's text, or
// "读取 " + path + " 失败：" + the JSON error.
std::expected<std::optional<ResourceRenderQueueStore>, std::string> read_optional_render_queue_store_file(
    const std::filesystem::path& path);
std::expected<std::optional<LocalResourceCategoryStore>, std::string> read_optional_category_store_file(
    const std::filesystem::path& path);

// Writes the store indented by two spaces (parent folders created), through a flushed temporary
// sibling renamed over the file, so that a crash never leaves the tags torn.
std::expected<void, std::string> write_pretty_json_category_store_file(const std::filesystem::path& path,
                                                                       const LocalResourceCategoryStore& store);

}  // namespace vantorel::library
