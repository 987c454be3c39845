#include "dcc/blender_library/blender_reorganization_commands.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/bulk_operation.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/library_context.hpp"
#include "base/library_json_write.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/window_pickers.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_library/blender_reorganization.hpp"
#include "dcc/blender_library_history.hpp"
#include "dcc/dcc_states.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_states.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view switch_to_blender = "请切换到 Blender 工作区。";
constexpr std::string_view run_state_unavailable = "操作状态不可用。";
constexpr std::size_t name_limit = 80;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::mutex& undo_seams_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<BlenderUndoSeams>& undo_seams_in_force() {
    static std::optional<BlenderUndoSeams> seams;
    return seams;
}

BlenderUndoSeams current_undo_seams() {
    std::lock_guard lock(undo_seams_mutex());
    return undo_seams_in_force().value_or(BlenderUndoSeams{});
}

// Empty after trimming, or more than 80 characters as given (white space counted).
bool name_refused(std::string_view name) {
    if (platform::trim_unicode(name).empty()) return true;
    return platform::first_unicode_chars(name, name_limit).size() < name.size();
}

// Any file-system entry at the path, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

struct OutputFolder {
    fs::path path;
    bool outside = false;
};

std::expected<OutputFolder, std::string> choose_output_folder(const std::optional<std::string>& requested,
                                                              const fs::path& workspace_dir, std::string_view name,
                                                              std::string_view id) {
    if (!requested || platform::trim_unicode(*requested).empty())
        return OutputFolder{dcc::blender_assets_dir(workspace_dir) / "organized" / std::string(id), false};
    std::error_code ec;
    const fs::path chosen = fs::canonical(fs::path(*requested), ec);
    if (ec) return fail("保存位置不存在。");
    if (!fs::is_directory(chosen, ec)) return fail("请选择文件夹作为保存位置。");
    return OutputFolder{chosen / (base::sanitize_file_name(name) + "-" + std::string(id)), true};
}

// Whether the library still holds what a failed run may have written: its history entry says
// committed, or its updated records are in the workspace's own database as read now. An
// unreadable entry or database counts as not committed.
bool run_reached_library(const fs::path& workspace_dir, std::string_view id) {
    const auto path = dcc::blender_library_history_path(workspace_dir, id);
    if (!path) return false;
    const auto text = base::read_file_bytes(*path);
    if (!text) return false;
    const auto entry = vantorel::json::from_text<BlenderLibraryHistory>(*text);
    if (!entry) return false;
    if (entry->committed) return true;
    const auto db = library::open_resource_database(workspace_dir);
    if (!db) return false;
    const auto rows = library::read_all_resource_records(db->get());
    return rows && dcc::records_all_present(entry->updated, *rows);
}

// Registers the run, runs it and clears the registration; "操作状态不可用。" when the registry is
// poisoned at either end (the caller then leaves the output folder alone).
struct RegisteredOutcome {
    std::expected<BlenderAssetReorganizationResult, std::string> answer;
    bool registry_failed = false;
};

RegisteredOutcome run_registered(BlenderReorganizationRun& run) {
    {
        auto registry = library::blender_library_run_registry().lock();
        if (!registry) return {fail(run_state_unavailable), true};
        **registry = library::BlenderLibraryRun{run.run_id, run.cancel};
    }
    auto answer = apply_blender_reorganization(run);
    auto registry = library::blender_library_run_registry().lock();
    if (!registry) return {fail(run_state_unavailable), true};
    (*registry)->reset();
    return {std::move(answer), false};
}

}  // namespace

void set_blender_undo_seams_for_test(std::optional<BlenderUndoSeams> seams) {
    std::lock_guard lock(undo_seams_mutex());
    undo_seams_in_force() = std::move(seams);
}

std::expected<std::vector<LocalResourceFile>, std::string> select_reorganization_assets(
    const std::vector<LocalResourceFile>& current, const std::vector<std::string>& requested_ids) {
    if (requested_ids.empty()) return fail("请先选择 Blender 资产。");
    const std::unordered_set<std::string_view> requested(requested_ids.begin(), requested_ids.end());
    std::vector<LocalResourceFile> selected;
    for (const auto& record : current)
        if (requested.contains(record.resource_id)) selected.push_back(record);

    constexpr std::string_view unclear = "请重新导入识别后，选择有明确来源的 Blender 资产。";
    if (selected.size() < requested.size()) return fail(unclear);
    for (const auto& record : selected)
        if (!record.blender_asset || !base::is_file(fs::path(record.blend_path))) return fail(unclear);
    const std::string& asset_type = selected.front().asset_type;
    if (!std::ranges::all_of(selected, [&](const LocalResourceFile& record) { return record.asset_type == asset_type; }))
        return fail("请选择同一类别的 Blender 资产。");
    return selected;
}

std::expected<BlenderAssetReorganizationResult, std::string> start_blender_reorganization(
    const BlenderReorganizationRequest& request, platform::AppHandle* app) {
    // 1-4: checks that leave nothing behind.
    const auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    const base::LibraryContext context = base::current_library_context();
    if (context.workspace != base::workspace_blender) return fail(switch_to_blender);
    if (request.mode != "each" && request.mode != "catalog" && request.mode != "merge")
        return fail("请选择合并或拆分方式。");
    if (name_refused(request.name)) return fail("请输入不超过 80 字的文件名称。");

    // 5: one asset-library operation at a time; the library counts as busy until the answer.
    const auto job_lock = dcc::blender_library_job_lock().try_lock();
    if (!job_lock) return fail("已有 Blender 资产操作正在进行。");
    const base::LibraryBulkOperationScope busy;

    // 6-7: the selection and the state of its source files now.
    auto selected = select_reorganization_assets(library::list_active_resource_records(), request.resource_ids);
    if (!selected) return std::unexpected(selected.error());
    std::vector<std::pair<std::string, std::string>> stamps;
    stamps.reserve(selected->size());
    for (const auto& record : *selected) {
        auto stamp = base::file_change_stamp(fs::path(record.file_path));
        if (!stamp) return std::unexpected(stamp.error());
        stamps.emplace_back(record.file_path, std::move(*stamp));
    }

    // 8-10.
    BlenderReorganizationRun run;
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.id = std::to_string(base::unix_time_seconds()) + "-" + std::to_string(base::LibraryTempCounter::next());
    const auto output = choose_output_folder(request.output_directory, context.workspace_dir, request.name, run.id);
    if (!output) return std::unexpected(output.error());
    run.selected = std::move(*selected);
    run.mode = request.mode;
    run.name = request.name;
    run.output_dir = output->path;
    run.workspace_dir = context.workspace_dir;
    run.app = app;
    run.run_id = request.run_id;
    run.source_stamps = std::move(stamps);
    run.outside = output->outside;

    // 11-13.
    auto outcome = run_registered(run);
    if (outcome.registry_failed) return std::move(outcome.answer);

    // 14: a run that failed before the library changed leaves no output folder behind.
    if (!outcome.answer && !run.records_written && !run_reached_library(run.workspace_dir, run.id)) {
        std::error_code ec;
        fs::remove_all(run.output_dir, ec);
        std::expected<void, std::error_code> removed;
        if (ec) removed = std::unexpected(ec);
        platform::log_failure(removed, "[Vantorel assets] could not remove the output folder {}",
                              run.output_dir.string());
    }
    return std::move(outcome.answer);
}

std::expected<json, std::string> preview_blender_asset_selection(const std::vector<std::string>& resource_ids) {
    const base::LibraryContext context = base::current_library_context();
    if (context.workspace != base::workspace_blender) return fail(switch_to_blender);
    const auto current = library::list_active_resource_records();
    const auto selected = select_reorganization_assets(current, resource_ids);
    if (!selected) return std::unexpected(selected.error());

    const std::unordered_set<std::string_view> requested(resource_ids.begin(), resource_ids.end());
    std::vector<LocalResourceFile> others;
    for (const auto& record : current)
        if (!requested.contains(record.resource_id)) others.push_back(record);

    std::vector<std::string> keys;
    keys.reserve(selected->size());
    std::unordered_map<std::string, std::uint64_t> counts;
    for (const auto& record : *selected) {
        keys.push_back(base::canonical_path_key(fs::path(record.file_path)));
        ++counts[keys.back()];
    }
    json assets = json::array();
    json sources = json::array();
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < selected->size(); ++i) {
        const auto& record = (*selected)[i];
        assets.push_back(vantorel::json::to_value(record));
        if (!seen.insert(keys[i]).second) continue;
        const fs::path path(record.file_path);
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        const bool external =
            ec || !dcc::is_inside_blender_assets_folder(canonical, context.workspace_dir) || record.import_mode == "link";
        sources.push_back({{"path", record.file_path},
                           {"selectedCount", counts[keys[i]]},
                           {"stillUsed", path_still_in_use(context, path, others)},
                           {"external", external}});
    }
    return json{{"assets", std::move(assets)}, {"sources", std::move(sources)}};
}

std::expected<void, std::string> cancel_blender_library_operation(std::string_view run_id) {
    auto registry = library::blender_library_run_registry().lock();
    if (!registry) return fail(run_state_unavailable);
    const auto& running = **registry;
    if (running && running->run_id == run_id) running->cancel->store(true);
    return {};
}

std::expected<std::optional<std::string>, std::string> select_blender_asset_output_directory(platform::AppHandle& app) {
    return base::browse_for_folder(app, base::foreground_window_label(app), "选择新资产文件的保存位置");
}

std::expected<void, std::string> undo_blender_asset_reorganization(std::string_view id) {
    const auto seams = current_undo_seams();

    // 0-2: no root migration, no other asset-library job and no other library change meanwhile.
    const auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    const auto job_lock = dcc::blender_library_job_lock().try_lock();
    if (!job_lock) return fail("请等待当前资产操作完成。");
    const auto library_lock = library::resource_library_lock().lock();
    if (!library_lock) return fail("本地资源缓存正在更新。");

    // 3-4: the entry and the records as the databases hold them (the base of the replacement).
    const base::LibraryContext context = base::current_library_context();
    const auto history_path = dcc::blender_library_history_path(context.workspace_dir, id);
    if (!history_path) return std::unexpected(history_path.error());
    const auto text = base::read_file_bytes(*history_path);
    if (!text) return std::unexpected(base::error_text(text.error()));
    auto entry = vantorel::json::from_text<BlenderLibraryHistory>(*text);
    if (!entry) return std::unexpected(entry.error());
    auto current = library::load_active_resource_records(context);
    if (!current) return std::unexpected(current.error());

    // 5-8 change nothing.
    constexpr std::string_view not_undoable = "这次操作已经撤销或尚未完成。";
    bool treated_as_committed = false;
    if (!entry->committed) {
        if (!dcc::records_all_present(entry->updated, *current)) return fail(not_undoable);
        treated_as_committed = true;
    }
    if (entry->undone) return fail(not_undoable);

    std::unordered_map<std::string_view, const LocalResourceFile*> current_by_id;
    current_by_id.reserve(current->size());
    for (const auto& record : *current) current_by_id.emplace(record.resource_id, &record);
    for (const auto& record : entry->updated) {
        const auto found = current_by_id.find(record.resource_id);
        if (found == current_by_id.end()) return fail("部分资产已经移除，无法撤销。");
        if (found->second->file_path != record.file_path || found->second->datablock != record.datablock)
            return fail("部分资产来源已经改变，无法撤销。");
    }
    for (const auto& [old_path, recovery] : entry->recycled)
        if (entry_exists(fs::path(recovery)) && entry_exists(fs::path(old_path)))
            return std::unexpected("原位置已存在文件，无法恢复：" + old_path);
    for (const auto& [path, stamp] : entry->source_stamps) {
        fs::path examined(path);
        const auto pair = std::ranges::find(entry->recycled, path, &std::pair<std::string, std::string>::first);
        if (pair != entry->recycled.end() && base::is_file(fs::path(pair->second))) examined = pair->second;
        const auto now = base::file_change_stamp(examined);
        if (!now) return std::unexpected(now.error());
        if (*now != stamp) return fail("旧文件已经发生变化，请先确认文件内容后再撤销。");
    }

    // 9-10: the sources back in their places.
    for (const auto& [old_path, recovery] : entry->recycled) {
        if (!base::is_file(fs::path(recovery))) continue;
        const auto moved = seams.move_back ? seams.move_back(recovery, old_path)
                                           : base::rename_no_replace(recovery, old_path);
        if (!moved) return std::unexpected(base::error_text(moved.error()));
    }
    for (const auto& record : entry->original)
        if (!base::is_file(fs::path(record.file_path))) return std::unexpected("源文件不存在，无法恢复：" + record.title);

    // 11: the original records, with what the user changed since, each in its own library.
    std::unordered_map<std::string_view, const LocalResourceFile*> original_by_id;
    for (const auto& record : entry->original) original_by_id.emplace(record.resource_id, &record);
    for (auto& record : *current) {
        const auto found = original_by_id.find(record.resource_id);
        if (found == original_by_id.end()) continue;
        LocalResourceFile restored = *found->second;
        restored.section = std::move(record.section);
        restored.title = std::move(record.title);
        restored.subcategory = std::move(record.subcategory);
        restored.tags = std::move(record.tags);
        restored.favorite = record.favorite;
        record = std::move(restored);
    }
    if (auto replaced = library::replace_resource_records_by_library(context, *current); !replaced)
        return std::unexpected(replaced.error());

    // 12.
    entry->undone = true;
    if (treated_as_committed) entry->committed = true;
    return dcc::write_blender_library_history(*history_path, *entry);
}

}  // namespace vantorel::dcc
