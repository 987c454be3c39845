/*
 * Answers which assets a .blend file marks by reading a JSON index keyed by the file's
 * fingerprint, and runs a Blender job where no usable index exists. The job's result is parsed by
 * the same reader as an index, written as the new index and then returned. The single scan and the
 * scan of several follow the same path, but the latter gathers its misses into one job and maps
 * the results back by position. Jobs run under the library job lock, which stays held until the
 * index is written; reading an index needs no lock.
 */
#include "dcc/blender_asset_scan.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "base/library_json_write.hpp"
#include "dcc/blender_library_job.hpp"
#include "dcc/dcc_states.hpp"
#include "platform/path_components.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t index_key_length = 24;

}  // namespace

// A changed fingerprint leads to another folder, so a stale index is not found rather than having
// to be invalidated. The asset types of one file share the folder, each with its own JSON file
// beside the shared "previews".
std::expected<fs::path, std::string> blender_asset_index_dir(const fs::path& workspace, const fs::path& blend_file) {
    auto fingerprint = base::file_fingerprint(blend_file);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return workspace / "profiles" / "blender-asset-index" / fingerprint->substr(0, index_key_length);
}

std::expected<BlenderLibraryScan, std::string> scan_blend_library_assets(const fs::path& blend_file,
                                                                         std::string_view asset_type) {
    const fs::path workspace = base::active_workspace_dir();
    auto index_dir = blender_asset_index_dir(workspace, blend_file);
    if (!index_dir) return std::unexpected(index_dir.error());
    const fs::path index_file = *index_dir / (std::string(asset_type) + ".json");

    // The index is read without the lock; a missing or unreadable one leads on to a job.
    if (auto text = base::read_file_bytes(index_file)) {
        // Text that does not parse as a scan counts as a miss, and the job's result then
        // overwrites it.
        if (auto cached = json::from_text<BlenderLibraryScan>(*text)) return std::move(*cached);
    }

    auto held = blender_library_job_lock().lock();
    if (!held) return std::unexpected(std::string("Blender 资产正在处理。"));

    nlohmann::json job = {{"libraryAction", "scan"},
                          {"source", blend_file.string()},
                          {"assetType", std::string(asset_type)},
                          {"previewDirectory", (*index_dir / "previews").string()}};
    // The job takes a cancel flag; nobody else holds this one and it stays false, so these scans
    // are not cancelled from here.
    const auto never_cancelled = std::make_shared<std::atomic<bool>>(false);
    auto value = run_blender_library_job(workspace, std::move(job), never_cancelled, nullptr, "");
    if (!value) return std::unexpected(value.error());

    // Read as the index file is, so that the same rules hold for both.
    const std::string compact = value->dump();
    auto scan = json::from_text<BlenderLibraryScan>(compact);
    if (!scan) return std::unexpected(std::string("无法读取资产列表。"));
    // A failed index write fails the call, even though the scan itself succeeded.
    if (auto written = base::write_library_json_atomically(index_file, serialize_blender_library_scan(*scan));
        !written)
        return std::unexpected(written.error());
    return std::move(*scan);
}

std::vector<std::expected<BlenderLibraryScan, std::string>> scan_blend_library_assets_together(
    const std::vector<BlendScanRequest>& requests, const std::function<void(std::size_t request)>& answered) {
    const auto tell = [&answered](std::size_t request) {
        if (answered) answered(request);
    };
    const fs::path workspace = base::active_workspace_dir();
    // Each answer starts as the parse failure, so the paths below need to set it just for success
    // or for another message.
    std::vector<std::expected<BlenderLibraryScan, std::string>> answers(
        requests.size(), std::unexpected(std::string("无法读取资产列表。")));
    // Maps a position in the job to a position in the requests. With four requests of which
    // request 1 has an index, this is {0, 2, 3}, and the job's result 1 belongs to request 2.
    std::vector<std::size_t> missing;
    std::vector<fs::path> index_files(requests.size());
    nlohmann::json scans = nlohmann::json::array();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        auto index_dir = blender_asset_index_dir(workspace, request.blend_file);
        if (!index_dir) {
            answers[i] = std::unexpected(index_dir.error());
            tell(i);
            continue;
        }
        index_files[i] = *index_dir / (request.asset_type + ".json");
        if (auto text = base::read_file_bytes(index_files[i])) {
            if (auto cached = json::from_text<BlenderLibraryScan>(*text)) {
                answers[i] = std::move(*cached);
                tell(i);
                continue;
            }
        }
        missing.push_back(i);
        scans.push_back({{"source", request.blend_file.string()},
                         {"assetType", request.asset_type},
                         {"previewDirectory", (*index_dir / "previews").string()}});
    }
    if (missing.empty()) return answers;

    // The script reports {"done": k} once the first k files of its list are scanned.
    std::size_t told = 0;
    // `told` only grows, so a repeated or lower report tells nothing twice: after 2, a report of 2
    // does nothing and one of 5 with three misses tells just the third. The answers are filled in
    // after the run, so a call here signals progress, not a result that can be read.
    const auto tell_up_to = [&](std::size_t done) {
        for (; told < std::min(done, missing.size()); ++told) tell(missing[told]);
    };
    auto held = blender_library_job_lock().lock();
    // Replaces the answers of the missing requests alone; those already served from an index keep
    // theirs. The remaining calls of `answered` are made too, so that a caller counting them
    // reaches the full number.
    const auto fail_all = [&](const std::string& message) {
        for (const auto i : missing) answers[i] = std::unexpected(message);
        tell_up_to(missing.size());
        return answers;
    };
    if (!held) return fail_all("Blender 资产正在处理。");
    nlohmann::json job = {{"libraryAction", "scanMany"}, {"scans", std::move(scans)}};
    const auto never_cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto observe = [&](const nlohmann::json& progress) {
        const auto done = progress.find("done");
        // Reports of another action or without an unsigned count are ignored; the call after the
        // loop makes up for them.
        if (progress.value("action", "") == "scanMany" && done != progress.end() && done->is_number_unsigned())
            tell_up_to(done->get<std::size_t>());
    };
    auto value = run_blender_library_job(workspace, std::move(job), never_cancelled, nullptr, "", observe);
    if (!value) return fail_all(value.error());
    // On an object, operator[] adds a null member when the name is absent, so a missing "scans" or
    // "version" fails the type checks below instead of throwing. Adding "version" leaves `listed`
    // valid, since nlohmann::json keeps its members in a std::map by default.
    const auto* listed = value->is_object() ? &(*value)["scans"] : nullptr;
    // The sizes must agree because results are matched to requests by position alone.
    if (listed == nullptr || !listed->is_array() || listed->size() != missing.size() ||
        !(*value)["version"].is_string())
        return fail_all("无法读取资产列表。");
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const auto i = missing[k];
        const auto& one = (*listed)[k];
        // An error here belongs to one file; the loop goes on with the others.
        if (one.is_object() && one.contains("error")) {
            answers[i] = std::unexpected("处理 Blender 资产失败：" +
                                         (one["error"].is_string() ? one["error"].get<std::string>() : std::string()));
            continue;
        }
        // Read as the index file is, so that the same rules hold for both.
        const nlohmann::json record = {{"version", (*value)["version"]},
                                       {"assets", one.is_object() && one.contains("assets") ? one["assets"] : nullptr}};
        // The run gives one version for the whole list, so it is copied into each record to make
        // every index complete by itself. Missing "assets" become null and are left to the reader
        // to judge.
        auto scan = json::from_text<BlenderLibraryScan>(record.dump());
        if (!scan) continue;  // "无法读取资产列表。"
        if (auto written = base::write_library_json_atomically(index_files[i], serialize_blender_library_scan(*scan));
            !written) {
            answers[i] = std::unexpected(written.error());
            continue;
        }
        answers[i] = std::move(*scan);
    }
    tell_up_to(missing.size());
    return answers;
}

fs::path blender_assets_dir(const fs::path& folder) { return folder / "Library" / ".blender-assets"; }

bool is_inside_blender_assets_folder(const std::optional<fs::path>& path, const fs::path& folder) {
    if (!path) return false;
    std::error_code ec;
    // Needs the folder to exist: before it is created, no path counts as inside.
    const fs::path assets = fs::canonical(blender_assets_dir(folder), ec);
    if (ec) return false;
    return platform::lies_inside(assets, *path);
}

}  // namespace vantorel::dcc
