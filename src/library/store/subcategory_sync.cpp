#include "library/store/subcategory_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <system_error>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/category_store.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

constexpr FirstSeenTime no_time = std::numeric_limits<FirstSeenTime>::max();
constexpr FirstSeenTime nanos_per_second = 1'000'000'000;

// Store key → tag name → the earliest time seen in this run (`no_time` when none).
using FirstSeen = std::map<std::string, std::map<std::string, FirstSeenTime>>;

struct SyncRun {
    LocalResourceCategoryStore store;
    std::vector<std::string> builtin;
    FirstSeen first_seen;
    bool changed = false;

    // `value` is `no_time` when nothing gave a time.
    void note(std::string_view category, std::string_view section, std::string_view name, FirstSeenTime value) {
        const std::string_view tag = platform::trim_unicode(name);
        if (tag.empty()) return;
        if (std::find(builtin.begin(), builtin.end(), platform::trim_unicode(category)) == builtin.end()) return;
        auto& times = first_seen[category_section_key(category, section)];
        const auto [slot, inserted] = times.emplace(std::string(tag), value);
        if (!inserted && value < slot->second) slot->second = value;
    }

    void add(std::string_view category, std::string_view section, std::string_view name, FirstSeenTime time) {
        note(category, section, name, time);
        if (add_subcategory_to_store(store, category, section, name)) changed = true;
    }
};

std::string entry_name(const fs::path& path) { return std::string(platform::trim_unicode(base::lossy_utf8(path.filename().native()))); }

bool holds_meta_json(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(fs::status(folder / "meta.json", error));
}

// The entries of a folder in listing order; none when it cannot be listed.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        entries.push_back(it->path());
    }
    if (error) return std::nullopt;
    return entries;
}

// Step 1: the default material tags leave each scope that was not retired yet.
void retire_default_material_tags(SyncRun& run, const fs::path& library_dir) {
    const auto folder_name = base::path_file_name(library_dir);
    const bool max = folder_name && platform::equals_ignore_ascii_case(*folder_name, base::workspace_max);
    const std::vector<std::string> sections = max ? std::vector<std::string>{"vray", "corona"}
                                                  : std::vector<std::string>{""};
    const auto material_dir = category_library_dir(library_dir, base::category_material);
    for (const auto& section : sections) {
        const std::string key = category_section_key(base::category_material, section);
        if (run.store.retired_default_material_subcategory_scopes.contains(key)) continue;
        bool retirable = true;
        if (material_dir) {
            const fs::path scope_dir =
                section.empty() ? *material_dir : *material_dir / section_folder_name(base::category_material, section);
            for (const auto name : retired_default_material_subcategories) {
                const fs::path folder = scope_dir / base::sanitize_file_name(name);
                std::error_code error;
                if (!fs::is_directory(fs::symlink_status(folder, error))) continue;
                const auto entries = list_folder(folder);
                if (!entries || !entries->empty()) continue;
                fs::remove(folder, error);
                if (error) retirable = false;
                else run.changed = true;
            }
        }
        if (const auto list = run.store.subcategories.find(key); list != run.store.subcategories.end()) {
            const std::size_t before = list->second.size();
            std::erase_if(list->second, [](const std::string& tag) {
                const std::string_view trimmed = platform::trim_unicode(tag);
                return std::find(retired_default_material_subcategories.begin(),
                                 retired_default_material_subcategories.end(),
                                 trimmed) != retired_default_material_subcategories.end();
            });
            if (list->second.size() < before) run.changed = true;
        }
        if (retirable) {
            run.store.retired_default_material_subcategory_scopes.insert(key);
            run.changed = true;
        }
    }
}

// Step 3: the folders inside the custom sections (links to folders count).
void add_custom_section_tags(SyncRun& run, const fs::path& library_dir, const FolderTimeSource& folder_time) {
    for (const auto& [category, sections] : load_resource_sections(library_dir)) {
        for (const auto& section : sections) {
            const auto section_dir = section_library_dir(library_dir, category, section);
            if (!section_dir) continue;
            const auto entries = list_folder(*section_dir);
            if (!entries) continue;
            for (const auto& entry : *entries) {
                std::error_code error;
                if (!fs::is_directory(fs::status(entry, error)) || holds_meta_json(entry)) continue;
                run.add(category, section.id, entry_name(entry), folder_time(entry).value_or(no_time));
            }
        }
    }
}

// A folder below a category folder that may be a tag: a real folder (no link), not an asset
// folder, not inside a custom section.
bool is_tag_candidate(const fs::path& category_dir, const fs::path& entry, std::string_view category) {
    std::error_code error;
    const auto status = fs::symlink_status(entry, error);
    if (error || !fs::is_directory(status)) return false;
    if (holds_meta_json(entry)) return false;
    return !match_section_for_folder(category_dir, entry, category);
}

// Step 4: the folders of the built-in categories, their built-in section folders and the tags
// found in them.
void add_category_folder_tags(SyncRun& run, const fs::path& library_dir, const FolderTimeSource& folder_time) {
    const auto folder_name = base::path_file_name(library_dir);
    const bool workspace_folder =
        folder_name && (*folder_name == base::workspace_blender || *folder_name == base::workspace_max);
    for (const auto& category : run.builtin) {
        const auto category_dir = category_library_dir(library_dir, category);
        if (!category_dir) continue;
        std::error_code ignored;
        fs::create_directories(*category_dir, ignored);
        if (category == base::category_model) {
            for (const auto section : {base::section_scene, base::section_single})
                fs::create_directories(*category_dir / section, ignored);
        } else if (category == base::category_material && workspace_folder) {
            for (const auto& renderer : base::enabled_renderers_of_workspace_folder(library_dir)) {
                const std::string folder = section_folder_name(base::category_material, renderer);
                if (!folder.empty()) fs::create_directories(*category_dir / folder, ignored);
            }
        }
        for (const auto& dir : category_library_dirs(library_dir, category)) {
            const auto entries = list_folder(dir);
            if (!entries) continue;
            for (const auto& entry : *entries) {
                if (!is_tag_candidate(dir, entry, category)) continue;
                const std::string name = entry_name(entry);
                const std::string section = normalize_category_section(category, name);
                if (section.empty()) {
                    run.add(category, "", name, folder_time(entry).value_or(no_time));
                    continue;
                }
                const auto inner = list_folder(entry);
                if (!inner) continue;
                for (const auto& tag : *inner) {
                    if (!is_tag_candidate(dir, tag, category)) continue;
                    run.add(category, section, entry_name(tag), folder_time(tag).value_or(no_time));
                }
            }
        }
    }
}

// Step 5: new tag lists ordered by the first-seen time of their tags, earliest first.
void order_new_tag_lists(SyncRun& run) {
    for (const auto& [key, times] : run.first_seen) {
        if (run.store.initialized_subcategory_orders.contains(key)) continue;
        const auto list = run.store.subcategories.find(key);
        if (list == run.store.subcategories.end() || list->second.empty()) continue;
        const auto time_of = [&times](const std::string& name) {
            const auto found = times.find(name);
            return found == times.end() ? no_time : found->second;
        };
        std::stable_sort(list->second.begin(), list->second.end(),
                         [&](const std::string& a, const std::string& b) { return time_of(a) < time_of(b); });
        run.store.initialized_subcategory_orders.insert(key);
        run.changed = true;
    }
}

}  // namespace

std::optional<FirstSeenTime> folder_creation_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_BTIME) == 0 || info.stx_btime.tv_sec < 0) return std::nullopt;
    return static_cast<FirstSeenTime>(info.stx_btime.tv_sec) * nanos_per_second + info.stx_btime.tv_nsec;
}

void sync_subcategory_folders(const std::vector<LocalResourceFile>& records, const fs::path& library_dir) {
    sync_subcategory_folders(records, library_dir, folder_creation_time);
}

void sync_subcategory_folders(const std::vector<LocalResourceFile>& records, const fs::path& library_dir,
                              const FolderTimeSource& folder_time) {
    SyncRun run;
    run.store = load_workspace_category_store();
    run.builtin = builtin_categories();

    retire_default_material_tags(run, library_dir);

    for (const auto& record : records) {
        const FirstSeenTime time =
            record.created_at == 0 ? no_time : static_cast<FirstSeenTime>(record.created_at) * nanos_per_second;
        run.add(record.category, derive_resource_section(record), record.subcategory, time);
    }

    add_custom_section_tags(run, library_dir, folder_time);
    add_category_folder_tags(run, library_dir, folder_time);
    order_new_tag_lists(run);

    if (run.changed)
        platform::log_failure(save_category_store_split(run.store),
                              "[library] could not store the synchronised categories of {}", library_dir.string());
}

}  // namespace vantorel::library
