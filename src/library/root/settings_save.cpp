/*
 * Saves the settings through a stage file that takes the place of the old file in one rename, then
 * refreshes the data-root pointer. Readings of the settings kept for a scope are dropped before
 * and after the write. Separately, it hands out the library lock without waiting, for commands
 * that switch the workspace or data folder.
 */
#include "library/root/settings_save.hpp"
#include "base/manager_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>

#include <fmt/format.h>

#include "base/download_reservation.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/preview_cache_profile.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {


std::expected<void, std::string> save_manager_settings(const ManagerSettings& settings) {
    // Whatever happens to the file, a scope's reading of it is no longer to be trusted.
    base::forget_scoped_manager_settings();
    const std::filesystem::path settings_path = base::manager_settings_path();
    const std::filesystem::path folder = settings_path.parent_path();
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
    const std::string bytes = serialize_manager_settings_pretty(settings);

    auto current = base::read_file_bytes(settings_path);
    if (!current && current.error() != std::errc::no_such_file_or_directory) {
        // A file that is there but cannot be read is never replaced blindly: it may hold the
        // user's root choice.
        return std::unexpected(base::error_text(current.error()));
    }
    // Equal bytes skip the stage file and the rename, but the pointer is still refreshed at the
    // end.
    if (!current || *current != bytes) {
        // The old bytes are copied aside before anything replaces them; if that copy fails, the
        // save stops and the damaged file stays in place.
        if (current && !base::manager_settings_from_text(*current)) {
            if (auto kept = keep_damaged_copy(settings_path, *current); !kept) return kept;
        }
        // The stage lies in the same folder as the target, which keeps the rename within one file
        // system.
        auto stage = base::reserve_unique_download_target(folder / ".manager-settings-stage");
        if (!stage) return std::unexpected(stage.error());
        const auto& stage_path = *stage->partial.path();
        auto written = base::write_all(stage->file.get(), stage_path, bytes);
        // Each step runs only when the one before it succeeded. The data is flushed before the
        // rename, so that after a crash the final name does not lead to unwritten content, and an
        // error on close counts as a failed write.
        if (written) written = base::sync_fd(stage->file.get(), stage_path);
        if (written) written = stage->file.close();
        if (!written) return std::unexpected(base::error_text(written.error()));
        if (auto committed = base::commit_temp_file_replacing(std::move(stage->partial), settings_path); !committed)
            return std::unexpected(committed.error());
        // The rename is a change to the folder, so the folder is flushed too; otherwise a power
        // loss could undo it.
        if (auto synced = base::sync_folder(folder); !synced) return std::unexpected(base::error_text(synced.error()));
        // The reservation's marker goes with `stage`.
    }
    // Repeated because a reading made during the write may have kept the old content.
    base::forget_scoped_manager_settings();
    return record_data_root_pointer(settings.root_directory);
}

std::expected<GuardedLock::Lock, std::string> try_lock_resource_library() {
    auto held = library::resource_library_lock().try_lock();
    if (!held) return std::unexpected(std::string("资源正在处理，请完成后再切换工作区或资料目录。"));
    return std::move(*held);
}

}  // namespace vantorel::library
