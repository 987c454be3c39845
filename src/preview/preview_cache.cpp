/*
 * Lists the cached preview and thumbnail pairs on disk, measures them against the limits of the
 * current profile, picks the least recently used ones for deletion, and carries out the commands
 * that change the profile or empty the caches. A listing combines file facts with a copied map of
 * recorded uses, a status is built from that listing, and the eviction choice needs both to
 * describe the same entries. The only state kept here between calls is the library hooks, which a
 * mutex guards. Eviction itself is done by enforce_preview_cache_limits, which calls back into
 * these functions.
 */
#include "preview/preview_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/preview_cache_profile.hpp"
#include "extensions/disk_space.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/preview_cache_use.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view preview_suffix = "-preview.jpg";
constexpr std::string_view thumbnail_suffix = "-thumb.jpg";

// Size and modification time (whole Unix seconds, 0 before 1970) of a file, from one stat.
struct FileFacts {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified;
};

FileFacts file_facts(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    FileFacts facts;
    facts.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    facts.modified = info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
    return facts;
}

// Both files of a pair give the same key: "abc-preview.jpg" and "abc-thumb.jpg" each yield "abc".
// Any other name yields none.
std::optional<std::string> key_of(std::string_view name) {
    if (name.ends_with(preview_suffix)) {
        return std::string(name.substr(0, name.size() - preview_suffix.size()));
    }
    if (name.ends_with(thumbnail_suffix)) {
        return std::string(name.substr(0, name.size() - thumbnail_suffix.size()));
    }
    return std::nullopt;
}

// The lookup compares path text exactly, so it finds a use only if note_preview_cache_use was
// given the same spelling that the listing builds from folder and key.
std::optional<std::uint64_t> recorded_use(const std::map<std::string, std::uint64_t>& usage, const fs::path& path) {
    const auto found = usage.find(path.string());
    if (found == usage.end()) return std::nullopt;
    return found->second;
}

void list_folder(const fs::path& folder, const std::map<std::string, std::uint64_t>& usage,
                 std::vector<PreviewCacheEntry>& entries) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that does not exist or cannot be opened adds no entries and is not reported.
    if (error) return;
    std::unordered_set<std::string> seen;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!base::is_valid_utf8(name)) continue;
        auto key = key_of(name);
        // A complete pair shows up twice in the folder; whichever file comes first makes the entry
        // for both, and the set drops the second so that its bytes are not counted twice.
        if (!key || !seen.insert(*key).second) continue;
        PreviewCacheEntry entry;
        entry.thumbnail = folder / (*key + std::string(thumbnail_suffix));
        entry.preview = folder / (*key + std::string(preview_suffix));
        const FileFacts preview = file_facts(entry.preview);
        const FileFacts thumbnail = file_facts(entry.thumbnail);
        entry.size_bytes = preview.size + thumbnail.size;
        const auto preview_use = recorded_use(usage, entry.preview);
        const auto thumbnail_use = recorded_use(usage, entry.thumbnail);
        // A recorded use wins over file times even when it is older. With recorded uses of 100 and
        // 250 the entry gets 250; with only the thumbnail recorded at 100 it gets 100, whatever
        // the preview's modification time.
        if (preview_use || thumbnail_use) {
            entry.last_used = std::max(preview_use.value_or(0), thumbnail_use.value_or(0));
        } else {
            entry.last_used = preview.modified.value_or(thumbnail.modified.value_or(0));
        }
        entries.push_back(std::move(entry));
    }
}

std::map<std::string, std::uint64_t> usage_snapshot() {
    // The map is copied so the lock is free again before the slow folder walk. Without the lock
    // the map is empty, and listings then fall back to modification times.
    auto usage = preview_cache_usage_cache().lock();
    if (!usage) return {};
    return (*usage)->last_used;
}

// Removes the folder and everything in it when its information can be read; a link standing as
// the folder is removed as a link.
std::expected<void, std::error_code> remove_folder_tree(const fs::path& folder) {
    std::error_code error;
    (void)fs::symlink_status(folder, error);
    if (error) return {};  // nothing there, or nothing readable to remove
    fs::remove_all(folder, error);
    if (error) return std::unexpected(error);
    return {};
}

std::mutex hooks_mutex;
PreviewCacheLibraryHooks installed_hooks;

// Returns a copy, so a hook runs without hooks_mutex held and may itself install hooks without
// deadlocking.
PreviewCacheLibraryHooks library_hooks() {
    std::lock_guard lock(hooks_mutex);
    return installed_hooks;
}

std::string library_root_of(const ManagerSettings& settings) {
    const std::string root = base::clean_root_text(settings.root_directory);
    return root.empty() ? base::manager_config_dir().string() : root;
}

std::expected<void, std::string> clear_workspace_temp(const fs::path& root, const std::string& workspace) {
    const fs::path temp = base::workspace_temp_dir_for(root, workspace);
    std::error_code error;
    // symlink_status does not follow links, so a link in place of the folder is seen as a link and
    // refused below instead of being emptied through.
    const fs::file_status status = fs::symlink_status(temp, error);
    // A missing path also sets the error code, so only an error with another type is a real
    // failure; a missing folder is simply created further down.
    if (error && status.type() != fs::file_type::not_found) {
        return std::unexpected("读取 " + workspace + " 分区缓存失败：" + base::error_text(error));
    }
    if (status.type() != fs::file_type::not_found) {
        if (status.type() != fs::file_type::directory) {
            return std::unexpected(workspace + " 缓存目录不是可清理的本地文件夹");
        }
        fs::remove_all(temp, error);
        if (error) return std::unexpected("清理 " + workspace + " 分区缓存失败：" + base::error_text(error));
    }
    fs::create_directories(temp, error);
    if (error) return std::unexpected("创建 " + workspace + " 缓存目录失败：" + base::error_text(error));
    return {};
}

}  // namespace

fs::path preview_cache_temp_dir() { return base::shared_library_dir() / "temp"; }

std::optional<std::uint64_t> preview_cache_available_disk_bytes(const fs::path& temp) {
    fs::path folder = temp;
    while (!folder.empty()) {
        std::error_code error;
        if (fs::is_directory(folder, error)) return extensions::free_disk_space_bytes(folder);
        fs::path parent = folder.parent_path();
        // The root is its own parent, which would loop forever; a relative path such as "a/b"
        // instead shrinks to "a" and then to empty, ending the loop.
        if (parent == folder) break;
        folder = std::move(parent);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> preview_cache_available_disk_bytes() {
    return preview_cache_available_disk_bytes(preview_cache_temp_dir());
}

std::vector<PreviewCacheEntry> list_preview_cache_entries(const fs::path& temp,
                                                          const std::map<std::string, std::uint64_t>& usage) {
    std::vector<PreviewCacheEntry> entries;
    for (const std::string_view folder : preview_cache_folder_names) list_folder(temp / folder, usage, entries);
    return entries;
}

std::vector<PreviewCacheEntry> list_preview_cache_entries(const std::map<std::string, std::uint64_t>& usage) {
    return list_preview_cache_entries(preview_cache_temp_dir(), usage);
}

std::vector<PreviewCacheEntry> preview_cache_entries_to_evict(std::vector<PreviewCacheEntry> entries,
                                                              const PreviewCacheStatus& status) {
    std::uint64_t used = status.used_bytes;
    std::uint64_t remaining = entries.size();
    if (entries.empty() || (used <= status.effective_max_bytes && remaining <= status.max_pairs)) return {};
    // Stable, so entries with equal last uses keep listing order and the choice is repeatable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PreviewCacheEntry& a, const PreviewCacheEntry& b) { return a.last_used < b.last_used; });
    std::size_t taken = 0;
    // Takes from the oldest end until both limits hold. Entries of 30, 40 and 50 bytes, oldest
    // first, with a 60-byte limit: 120 falls to 90, then to 50, so two are taken and the newest
    // stays.
    while (taken < entries.size() && (used > status.effective_max_bytes || remaining > status.max_pairs)) {
        used -= std::min(used, entries[taken].size_bytes);
        --remaining;
        ++taken;
    }
    entries.resize(taken);
    return entries;
}

PreviewCacheStatus preview_cache_status_of(const std::vector<PreviewCacheEntry>& entries, const fs::path& temp) {
    std::uint64_t used = 0;
    for (const auto& entry : entries) used += entry.size_bytes;
    return make_preview_cache_status(base::normalize_preview_cache_profile(base::load_manager_settings().preview_cache_profile),
                                     used, entries.size(), preview_cache_available_disk_bytes(temp));
}

PreviewCacheStatus preview_cache_status() {
    const fs::path temp = preview_cache_temp_dir();
    return preview_cache_status_of(list_preview_cache_entries(temp, usage_snapshot()), temp);
}

void set_preview_cache_library_hooks(PreviewCacheLibraryHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    installed_hooks = std::move(hooks);
}

std::expected<PreviewCacheStatus, std::string> set_preview_cache_profile(std::string_view profile) {
    const std::string_view trimmed = base::trim_unicode_whitespace(profile);
    if (trimmed != base::standard_preview_cache_profile && trimmed != base::high_performance_preview_cache_profile) {
        return std::unexpected("不支持的性能缓存模式");
    }
    ManagerSettings settings = base::load_manager_settings();
    settings.preview_cache_profile = std::string(trimmed);
    const ManagerSettingsSaver save = library_hooks().save_settings;
    if (!save) return std::unexpected("保存设置失败：设置写入尚未就绪");
    if (auto saved = save(settings); !saved) return std::unexpected(std::move(saved.error()));
    // Must follow the save: enforcement and the status load the profile from the settings again,
    // not from this local copy. Forcing skips the 300 s interval, so a smaller limit takes effect
    // at once.
    enforce_preview_cache_limits(true);
    return preview_cache_status();
}

std::expected<PreviewCacheStatus, std::string> clear_preview_cache() {
    const fs::path temp = preview_cache_temp_dir();
    for (const std::string_view name : preview_cache_folder_names) {
        const fs::path folder = temp / name;
        if (auto removed = remove_folder_tree(folder); !removed) {
            return std::unexpected("清理预览缓存失败：" + base::error_text(removed.error()));
        }
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return std::unexpected("创建预览缓存目录失败：" + base::error_text(error));
    }
    // Reached only when all three folders were emptied and recreated; a failure above returns with
    // the recorded uses untouched.
    restart_preview_cache_usage();
    return preview_cache_status();
}

std::expected<std::vector<std::string>, std::string> clear_disabled_dcc_partition_cache() {
    const ManagerSettings settings = base::load_manager_settings();
    const std::vector<std::string> enabled = base::enabled_workspaces_of(settings);
    std::vector<std::string> disabled;
    for (const std::string_view workspace : {base::workspace_blender, base::workspace_max}) {
        if (std::ranges::find(enabled, workspace) == enabled.end()) disabled.emplace_back(workspace);
    }
    if (disabled.empty()) return disabled;
    {
        // Checked for all disabled workspaces before the first deletion, so a refusal leaves every
        // folder as it was.
        auto run = active_render_workspace().lock();
        if (!run) return std::unexpected("渲染队列状态不可用");
        if (**run && std::ranges::find(disabled, (**run)->workspace) != disabled.end()) {
            return std::unexpected("DCC 预览渲染正在进行，请等待队列结束后再清理缓存。");
        }
    }
    const fs::path root = library_root_of(settings);
    for (const std::string& workspace : disabled) {
        if (auto cleared = clear_workspace_temp(root, workspace); !cleared) return std::unexpected(cleared.error());
    }
    // Runs after the folders are cleared, so an error above leaves the library caches alone.
    // Unlike the saver, this hook is optional.
    if (const WorkspaceLibraryForgetter forget = library_hooks().forget_workspace_library) {
        for (const std::string& workspace : disabled) forget(base::workspace_dir(root, workspace));
    }
    return disabled;
}

}  // namespace vantorel::preview
