/*
 * Joins two libraries' copies of a state file, with the target's file name choosing the rules.
 * That choice supplies a record type, a reader, a merge step and a writer, which then run in a
 * fixed order: read both sides, change the target in memory, write it. Entries already in the
 * target keep their content and place, and new ones follow in source order. The source file is
 * only read. The render queue takes the same path inside its own file lock.
 */
#include "library/root/state_file_merge.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/json_files.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Merged = std::expected<bool, std::string>;

// Fixes the record type that both files are read as.
enum class StateFileKind { installed_plugins, legacy_resources, category_store, render_queue };

// The comparison is exact, so "Installed.json" has no kind and its file is left as it is.
std::optional<StateFileKind> state_file_kind(const fs::path& target) {
    const std::string name = target.filename().native();
    if (!platform::is_valid_utf8(name)) return std::nullopt;
    if (name == "installed.json") return StateFileKind::installed_plugins;
    if (name == "resource-files.json") return StateFileKind::legacy_resources;
    if (name == "resource-categories.json") return StateFileKind::category_store;
    if (name == "resource-render-queue.json") return StateFileKind::render_queue;
    return std::nullopt;
}

// Used for comparison only; stored entries keep their own spelling. "D:\p\a" and "D:/p/a" become
// equal, but letter case still counts.
std::string slash_form(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Appends each source entry whose key, or non-empty second key, no entry of the target holds;
// entries added here count for the later ones.
template <class Entry, class Key, class SecondKey, class Arrive>
void append_new_entries(std::vector<Entry>& target, const std::vector<Entry>& source, Key key, SecondKey second,
                        Arrive arrive) {
    // Keys and second keys are kept apart, so an id never collides with a path of the same text.
    std::set<std::string> keys;
    std::set<std::string> seconds;
    const auto remember = [&](const Entry& entry) {
        keys.insert(key(entry));
        if (const std::string value = slash_form(second(entry)); !value.empty()) seconds.insert(value);
    };
    for (const auto& entry : target) remember(entry);
    // Example: the target holds id "a" at "D:/p/a". Source "a" at "D:/q" is skipped by its key,
    // and "b" at "D:\p\a" by its second key. "c" with an empty path is appended, and another "c"
    // after it is skipped because the first was remembered.
    for (const auto& entry : source) {
        if (keys.contains(key(entry))) continue;
        if (const std::string value = slash_form(second(entry)); !value.empty() && seconds.contains(value)) continue;
        target.push_back(entry);
        // Works on the copy in the target, so the source record stays unchanged, and runs before
        // the entry is remembered.
        arrive(target.back());
        remember(target.back());
    }
}

// append_new_entries passes over empty second keys, so this leaves the first key as the only test.
constexpr auto no_second_key = [](const auto&) { return std::string_view(); };
constexpr auto unchanged = [](auto&) {};

void append_missing(std::vector<std::string>& target, const std::vector<std::string>& source) {
    std::set<std::string> have(target.begin(), target.end());
    for (const auto& name : source) {
        // insert reports whether the name was new, which also removes repeats within the source:
        // {"A","B"} with {"B","C","C"} gives {"A","B","C"}. Letter case counts.
        if (have.insert(name).second) target.push_back(name);
    }
}

void merge_category_stores(LocalResourceCategoryStore& target, const LocalResourceCategoryStore& source) {
    append_missing(target.categories, source.categories);
    // The index operator creates a missing key, so tag names under a key that only the source has
    // arrive as a new list.
    for (const auto& [key, names] : source.subcategories) append_missing(target.subcategories[key], names);
    for (const auto& [category, sections] : source.sections) {
        auto& list = target.sections[category];
        // The id alone decides; sections with equal names and different ids both stay.
        append_new_entries(list, sections, [](const LocalResourceSection& s) { return s.id; }, no_second_key,
                           unchanged);
    }
    // Inserting into a set ignores keys already present, so a key recorded on either side is
    // recorded in the result.
    target.initialized_subcategory_orders.insert(source.initialized_subcategory_orders.begin(),
                                                 source.initialized_subcategory_orders.end());
    target.retired_default_material_subcategory_scopes.insert(
        source.retired_default_material_subcategory_scopes.begin(),
        source.retired_default_material_subcategory_scopes.end());
}

// Reads both sides with the reader, merges the source into the target and writes the target.
template <class Value, class Read, class Merge, class Write>
Merged merge_with(const fs::path& source, const fs::path& target, Read read, Merge merge, Write write) {
    // A reader has three outcomes: an error, no file, or a value. Both sides are read before
    // anything is changed, so an unreadable target also stops the merge.
    std::expected<std::optional<Value>, std::string> from = read(source);
    if (!from) return std::unexpected(from.error());
    std::expected<std::optional<Value>, std::string> into = read(target);
    if (!into) return std::unexpected(into.error());
    // One side alone gives nothing to merge. A source without a target is not copied here; the
    // false answer tells the caller that nothing was written.
    if (!*from || !*into) return false;
    // Changes the record in memory only; the target file stays as it was until the write.
    merge(**into, **from);
    if (auto written = write(target, **into); !written) return std::unexpected(written.error());
    // Also true when the source added no entry, since the target has been written again either
    // way.
    return true;
}

Merged merge_render_queues(const fs::path& source, const fs::path& target) {
    // Taken before the reads and held through the write, so that a change made by another holder
    // of this lock cannot fall between them and be overwritten.
    auto lock = preview::render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string("渲染队列正在更新，请稍后重试。"));
    return merge_with<ResourceRenderQueueStore>(
        source, target, read_optional_render_queue_store_file,
        [](ResourceRenderQueueStore& into, const ResourceRenderQueueStore& from) {
            append_new_entries(
                into.items, from.items, [](const ResourceRenderQueueItem& item) { return item.resource_id; },
                no_second_key, [](ResourceRenderQueueItem& item) {
                    // Only arriving items pass through here; one already "rendering" in the target
                    // keeps its status. Other states, such as "pending", arrive with their message
                    // intact.
                    if (item.status != "rendering") return;
                    item.status = "pending";
                    item.message.clear();
                });
        },
        [&lock](const fs::path& path, const ResourceRenderQueueStore& store) {
            // The writer takes the held guard as an argument, so the lambda captures it by
            // reference and uses the lock taken above without locking again.
            return preview::save_render_queue_store(*lock, path, store);
        });
}

}  // namespace

std::expected<std::optional<ResourceRenderQueueStore>, std::string> read_optional_render_queue_store_file(
    const fs::path& path) {
    return base::read_optional_json_file<ResourceRenderQueueStore>(path);
}

std::expected<std::optional<LocalResourceCategoryStore>, std::string> read_optional_category_store_file(
    const fs::path& path) {
    return base::read_optional_json_file<LocalResourceCategoryStore>(path);
}

// The store has a serializer of its own, so it is turned into text first and then handed to the
// plain text writer, unlike the plug-in and resource lists.
std::expected<void, std::string> write_pretty_json_category_store_file(const fs::path& path,
                                                                       const LocalResourceCategoryStore& store) {
    return base::write_json_text_file(path, serialize_local_resource_category_store_pretty(store));
}

// The source's own name is not looked at; its content is read as the record that the target's name
// stands for.
std::expected<bool, std::string> merge_state_file(const fs::path& source, const fs::path& target) {
    const auto kind = state_file_kind(target);
    if (!kind) return false;
    switch (*kind) {
        case StateFileKind::installed_plugins:
            // The install directory is the second key: a source plug-in with a new id is left out
            // when the target already lists one in the same directory, and the target's entry
            // stands.
            return merge_with<std::vector<InstalledPlugin>>(
                source, target, base::read_optional_json_file<std::vector<InstalledPlugin>>,
                [](std::vector<InstalledPlugin>& into, const std::vector<InstalledPlugin>& from) {
                    append_new_entries(
                        into, from, [](const InstalledPlugin& p) { return p.plugin_id; },
                        [](const InstalledPlugin& p) { return std::string_view(p.install_directory); }, unchanged);
                },
                base::write_pretty_json_file<std::vector<InstalledPlugin>>);
        // The same pattern with the file path as second key, so one file does not get listed under
        // two resource ids by the merge.
        case StateFileKind::legacy_resources:
            return merge_with<LocalResourceFileStore>(
                source, target, base::read_optional_json_file<LocalResourceFileStore>,
                [](LocalResourceFileStore& into, const LocalResourceFileStore& from) {
                    append_new_entries(
                        into.files, from.files, [](const LocalResourceFile& r) { return r.resource_id; },
                        [](const LocalResourceFile& r) { return std::string_view(r.file_path); }, unchanged);
                },
                base::write_pretty_json_file<LocalResourceFileStore>);
        case StateFileKind::category_store:
            return merge_with<LocalResourceCategoryStore>(source, target, read_optional_category_store_file,
                                                          merge_category_stores,
                                                          write_pretty_json_category_store_file);
        case StateFileKind::render_queue: return merge_render_queues(source, target);
    }
    // Each kind returns inside the switch; a kind added without a case would end here as "not
    // merged".
    return false;
}

}  // namespace vantorel::library
