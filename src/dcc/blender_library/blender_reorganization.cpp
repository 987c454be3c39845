#include "dcc/blender_library/blender_reorganization.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_library_history.hpp"
#include "dcc/blender_library_job.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_records.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex& seams_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<BlenderReorganizationSeams>& seams_in_force() {
    static std::optional<BlenderReorganizationSeams> seams;
    return seams;
}

BlenderReorganizationSeams current_seams() {
    std::lock_guard lock(seams_mutex());
    return seams_in_force().value_or(BlenderReorganizationSeams{});
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::uint64_t unix_seconds_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The base of a group's file name: trimmed, every trailing ".blend" removed, made a safe name.
std::string file_name_base(std::string_view text) {
    std::string_view base = platform::trim_unicode(text);
    constexpr std::string_view extension = ".blend";
    while (base.ends_with(extension)) base.remove_suffix(extension.size());
    return base::sanitize_file_name(base);
}

// The run's writes of its history entry, through the seam when a test installed one.
class HistoryWriter {
public:
    HistoryWriter(fs::path path, const BlenderReorganizationSeams& seams) : path_(std::move(path)), seams_(seams) {}
    std::expected<void, std::string> write(const BlenderLibraryHistory& entry) const {
        if (seams_.write_history) return seams_.write_history(path_, entry);
        return dcc::write_blender_library_history(path_, entry);
    }

private:
    fs::path path_;
    const BlenderReorganizationSeams& seams_;
};

// The updated records of the job's result (step 9) with the output paths, or the first refusal.
struct CheckedOutputs {
    std::vector<LocalResourceFile> updated;
    std::vector<std::string> paths;
};

std::expected<CheckedOutputs, std::string> check_job_outputs(const json& result, const BlenderReorganizationRun& run) {
    if (!result.is_object() || !result.contains("outputs") || !result["outputs"].is_array())
        return fail("输出文件校验未通过。");
    std::unordered_map<std::string_view, const LocalResourceFile*> selected;
    for (const auto& record : run.selected) selected.emplace(record.resource_id, &record);

    CheckedOutputs checked;
    for (const auto& output : result["outputs"]) {
        const json* path_value = output.is_object() && output.contains("path") ? &output["path"] : nullptr;
        if (!path_value || !path_value->is_string()) return fail("输出文件路径无效。");
        const std::string path_text = path_value->get<std::string>();
        std::error_code ec;
        const fs::path canonical = fs::canonical(fs::path(path_text), ec);
        if (ec) return fail("输出文件不存在。");
        const fs::path folder = fs::canonical(run.output_dir, ec);
        if (ec) return std::unexpected(base::error_text(ec));
        if (!platform::lies_inside(folder, canonical)) return fail("输出文件位置无效。");
        checked.paths.push_back(path_text);

        const json* assets = output.contains("assets") ? &output["assets"] : nullptr;
        if (!assets || !assets->is_array()) return fail("输出资产列表无效。");
        for (const auto& item : *assets) {
            const json* id = item.is_object() && item.contains("resourceId") ? &item["resourceId"] : nullptr;
            if (!id || !id->is_string()) return fail("输出资产信息无效。");
            const auto found = selected.find(id->get_ref<const std::string&>());
            if (found == selected.end()) return fail("输出资产不在所选范围。");
            const json* name = item.contains("name") ? &item["name"] : nullptr;
            if (!name || !name->is_string()) return fail("输出资产名称无效。");
            const auto size = fs::file_size(fs::path(path_text), ec);
            if (ec) return std::unexpected(base::error_text(ec));

            LocalResourceFile record = *found->second;
            record.file_path = path_text;
            record.blend_path = path_text;
            record.asset_directory = run.output_dir.string();
            record.metadata_path.clear();
            record.datablock = name->get<std::string>();
            record.file_size = size;
            record.import_mode = run.outside ? "link" : "managed";
            record.import_status = "ready";
            record.import_issue.clear();
            if (record.blender_asset) {
                record.blender_asset->name = record.datablock;
                if (item.contains("catalogId") && item["catalogId"].is_string())
                    record.blender_asset->catalog_id = item["catalogId"].get<std::string>();
                record.blender_asset->dependencies.clear();
            }
            checked.updated.push_back(std::move(record));
        }
    }
    std::unordered_set<std::string_view> ids;
    for (const auto& record : checked.updated) ids.insert(record.resource_id);
    if (checked.updated.size() != run.selected.size() || ids.size() != checked.updated.size())
        return fail("输出资产数量校验未通过。");
    return checked;
}

// Step 8: every selected record is in the library unchanged, every field compared.
bool selection_unchanged(const std::vector<LocalResourceFile>& selected, const std::vector<LocalResourceFile>& current) {
    std::unordered_map<std::string_view, const LocalResourceFile*> by_id;
    by_id.reserve(current.size());
    for (const auto& record : current) by_id.emplace(record.resource_id, &record);
    return std::ranges::all_of(selected, [&](const LocalResourceFile& record) {
        const auto found = by_id.find(record.resource_id);
        return found != by_id.end() && *found->second == record;
    });
}

// Step 14: moves the source files no record uses any more into the recovery folder; notices for
// the ones that stay. A failure to prepare a move ends the run with its message.
std::expected<std::vector<std::string>, std::string> recycle_sources(const BlenderReorganizationRun& run,
                                                                     const base::LibraryContext& context,
                                                                     const std::vector<LocalResourceFile>& records,
                                                                     BlenderLibraryHistory& entry,
                                                                     const HistoryWriter& writer,
                                                                     const BlenderReorganizationSeams& seams) {
    std::vector<std::string> notices;
    std::unordered_set<std::string> seen;
    const fs::path recovery = dcc::blender_assets_dir(run.workspace_dir) / "recovery" / run.id;
    for (const auto& record : run.selected) {
        const fs::path path(record.file_path);
        if (!seen.insert(base::canonical_path_key(path)).second) continue;
        if (path_still_in_use(context, path, records)) continue;
        if (record.import_mode == "link") {
            notices.push_back(path.filename().string() + " 已无资产在管理器中使用，外部文件已保留。");
            continue;
        }
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        if (ec || !dcc::is_inside_blender_assets_folder(canonical, run.workspace_dir)) {
            notices.push_back(record.title + " 已保留，可在确认用途后整理。");
            continue;
        }
        fs::create_directories(recovery, ec);
        if (ec) return std::unexpected(base::error_text(ec));
        const fs::path target = recovery / (std::to_string(seen.size()) + "-" + path.filename().string());
        entry.recycled.emplace_back(record.file_path, target.string());
        if (auto written = writer.write(entry); !written) return std::unexpected(written.error());
        const auto moved = seams.move_file ? seams.move_file(path, target) : base::rename_no_replace(path, target);
        if (!moved) {
            entry.recycled.pop_back();  // the next write of the entry corrects the file
            notices.push_back(record.title + " 暂未清理：" + base::error_text(moved.error()));
        }
    }
    return notices;
}

}  // namespace

void set_blender_reorganization_seams_for_test(std::optional<BlenderReorganizationSeams> seams) {
    std::lock_guard lock(seams_mutex());
    seams_in_force() = std::move(seams);
}

std::map<std::string, std::vector<LocalResourceFile>> group_reorganization_records(
    const std::vector<LocalResourceFile>& selected, std::string_view mode) {
    std::map<std::string, std::vector<LocalResourceFile>> groups;
    for (const auto& record : selected) {
        const std::string key = mode == "each" ? record.resource_id : mode == "catalog" ? record.subcategory : "";
        groups[key].push_back(record);
    }
    return groups;
}

json reorganization_groups(const std::map<std::string, std::vector<LocalResourceFile>>& groups,
                           const std::vector<LocalResourceFile>& selected, std::string_view mode, std::string_view name,
                           const fs::path& output_dir) {
    json result = json::array();
    std::size_t position = 0;
    for (const auto& [key, records] : groups) {
        ++position;
        std::string file;
        if (mode == "merge") {
            file = file_name_base(name) + ".blend";
        } else {
            std::string base_text = key;
            if (mode == "each") {
                const auto found = std::ranges::find(selected, key, &LocalResourceFile::resource_id);
                base_text = found == selected.end() ? "资产" : found->title;
            }
            std::string number = std::to_string(position);
            if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
            file = number + "-" + file_name_base(base_text) + ".blend";
        }
        json items = json::array();
        for (const auto& record : records)
            items.push_back({{"resourceId", record.resource_id},
                             {"source", record.blend_path},
                             {"name", record.datablock},
                             {"kind", record.blender_asset ? record.blender_asset->kind : std::string()}});
        result.push_back({{"output", (output_dir / file).string()}, {"assets", std::move(items)}});
    }
    return result;
}

bool path_still_in_use(const base::LibraryContext& context, const fs::path& path,
                       const std::vector<LocalResourceFile>& records) {
    if (library::records_reference_path(path, records)) return true;
    return library::other_workspace_has_resource({std::string(base::workspace_blender), std::string(base::workspace_max)},
                                        context.root, context.workspace_dir, path);
}

bool path_still_in_use(const fs::path& path, const std::vector<LocalResourceFile>& records) {
    return path_still_in_use(base::current_library_context(), path, records);
}

std::expected<BlenderAssetReorganizationResult, std::string> apply_blender_reorganization(
    BlenderReorganizationRun& run) {
    const auto seams = current_seams();

    // 1-2: group, name and have Blender write the files.
    if (!std::ranges::all_of(run.selected, [](const LocalResourceFile& record) { return record.blender_asset.has_value(); }))
        return fail("资产信息缺失。");
    const auto groups = group_reorganization_records(run.selected, run.mode);
    json job{{"libraryAction", "reorganize"},
             {"groups", reorganization_groups(groups, run.selected, run.mode, run.name, run.output_dir)}};
    const auto cancel = run.cancel ? run.cancel : std::make_shared<std::atomic<bool>>(false);
    auto result = dcc::run_blender_library_job(run.workspace_dir, std::move(job), cancel, run.app, run.run_id);
    if (!result) return std::unexpected(result.error());
    if (seams.after_job) seams.after_job();

    // 3-5: the last moment a cancellation counts; the workspace, before and under the library lock.
    if (cancel->load()) return fail("操作已取消。");
    constexpr std::string_view switched = "工作区已切换，本次操作未更改资产引用。";
    if (base::active_workspace_dir() != run.workspace_dir) return fail(switched);
    auto lock = library::resource_library_lock().lock();
    if (!lock) return fail("本地资源缓存正在更新。");
    const base::LibraryContext context = base::current_library_context();
    if (context.workspace_dir != run.workspace_dir) return fail(switched);

    // 6-8: nothing the run relies on changed while Blender ran.
    const auto current = library::list_active_resource_records();
    for (const auto& [path, stamp] : run.source_stamps) {
        const auto now = base::file_change_stamp(fs::path(path));
        if (!now) return std::unexpected(now.error());
        if (*now != stamp) return fail("源文件在处理期间发生变化，请重新操作。");
    }
    if (!selection_unchanged(run.selected, current)) return fail("资产在处理期间发生变化，请重新选择。");

    // 9-10: what the job reports.
    auto checked = check_job_outputs(*result, run);
    if (!checked) return std::unexpected(checked.error());

    // 11: the entry goes to disk before the library changes.
    const auto history_path = dcc::blender_library_history_path(run.workspace_dir, run.id);
    if (!history_path) return std::unexpected(history_path.error());
    const HistoryWriter writer(*history_path, seams);
    BlenderLibraryHistory entry;
    entry.id = run.id;
    entry.original = run.selected;
    entry.updated = checked->updated;
    entry.outputs = checked->paths;
    entry.created_at = unix_seconds_now();
    entry.source_stamps = run.source_stamps;
    if (auto written = writer.write(entry); !written) return std::unexpected(written.error());

    // 12: the active records as the databases hold them, the updated ones swapped in, each record
    // stored back in the library it belongs to.
    auto records = library::load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    std::unordered_map<std::string_view, const LocalResourceFile*> updated_by_id;
    for (const auto& record : entry.updated) updated_by_id.emplace(record.resource_id, &record);
    for (auto& record : *records)
        if (const auto found = updated_by_id.find(record.resource_id); found != updated_by_id.end())
            record = *found->second;
    const auto replaced = seams.replace_records ? seams.replace_records(context, *records)
                                                : library::replace_resource_records_by_library(context, *records);
    if (!replaced) return std::unexpected(replaced.error());
    run.records_written = true;

    // 13-15.
    entry.committed = true;
    if (auto written = writer.write(entry); !written) return std::unexpected(written.error());
    auto notices = recycle_sources(run, context, *records, entry, writer, seams);
    if (!notices) return std::unexpected(notices.error());
    if (auto written = writer.write(entry); !written) return std::unexpected(written.error());

    BlenderAssetReorganizationResult answer;
    answer.id = run.id;
    answer.changed_count = entry.updated.size();
    answer.output_paths = std::move(entry.outputs);
    answer.notices = std::move(*notices);
    return answer;
}

json blender_asset_reorganization_history() {
    const fs::path folder = dcc::blender_library_history_dir(base::active_workspace_dir());
    const auto current = library::list_active_resource_records();
    std::vector<BlenderLibraryHistory> listed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const auto text = base::read_file_bytes(path);
        if (!text) continue;
        auto entry = vantorel::json::from_text<BlenderLibraryHistory>(*text);
        if (!entry) continue;
        if (!entry->committed) {
            if (!dcc::records_all_present(entry->updated, current)) continue;
            entry->committed = true;
            // A failed repair is tried again by the next listing.
            (void)dcc::write_blender_library_history(path, *entry);
        }
        if (dcc::records_all_present(entry->original, current)) {
            entry->undone = true;
            (void)dcc::write_blender_library_history(path, *entry);  // tried again next time
        }
        if (entry->committed && !entry->undone) listed.push_back(std::move(*entry));
    }
    std::ranges::stable_sort(listed, std::ranges::greater{}, &BlenderLibraryHistory::created_at);
    json items = json::array();
    for (const auto& entry : listed)
        items.push_back({{"id", entry.id},
                         {"createdAt", entry.created_at},
                         {"count", entry.updated.size()},
                         {"paths", entry.outputs}});
    return items;
}

}  // namespace vantorel::dcc
