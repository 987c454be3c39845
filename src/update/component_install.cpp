#include "update/component_install.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view backup_area_name = ".vantorel-component-backups";

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool is_not_found(std::error_code error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::string text_of(std::error_code error) { return base::error_text(error); }

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// What a target held before the installation: its bytes, or nothing (absent).
struct Staged {
    const ComponentFile* file;
    std::optional<std::string> previous;
    fs::path stage;
};

void delete_stage_files(const std::vector<Staged>& staged, std::size_t from) {
    for (std::size_t i = from; i < staged.size(); ++i) {
        // Errors ignored: a stage file that stays behind is harmless and named as ours.
        (void)::unlink(staged[i].stage.c_str());
    }
}

// Writes the previous content of every replaced target into this installation's backup folder.
std::expected<void, std::string> back_up(const std::vector<Staged>& staged, std::uint64_t stamp) {
    for (const auto& item : staged) {
        if (!item.previous) continue;
        const auto name = component_backup_file_path(item.file->target);
        const fs::path folder = item.file->target.parent_path() / backup_area_name / fmt::format("{}", stamp);
        if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
        const fs::path backup = folder / name;
        if (auto written = base::write_file_atomically(backup, *item.previous); !written) return written;
        auto read = base::read_file_bytes(backup);
        if (!read) return std::unexpected(text_of(read.error()));
        if (*read != *item.previous) return failure("component backup differs");
    }
    return {};
}

// The target is still as it was when it was staged.
bool unchanged_since_staging(const Staged& item) {
    auto current = base::read_file_bytes(item.file->target);
    if (!current) return !item.previous && is_not_found(current.error());
    return item.previous && *current == *item.previous;
}

// Puts back the targets replaced so far, latest first; answers the first undo error.
std::optional<std::string> roll_back(const std::vector<Staged>& staged, std::size_t replaced) {
    std::optional<std::string> first_error;
    for (std::size_t i = replaced; i-- > 0;) {
        const auto& item = staged[i];
        if (!item.previous) {
            if (::unlink(item.file->target.c_str()) != 0 && errno != ENOENT && !first_error)
                first_error = platform::errno_text(errno);
            continue;
        }
        auto restage = stage_component_file(item.file->target, *item.previous);
        if (!restage) {
            if (!first_error) first_error = restage.error();
            continue;
        }
        if (auto renamed = base::rename_replacing(*restage, item.file->target); !renamed) {
            if (!first_error) first_error = text_of(renamed.error());
            (void)::unlink(restage->c_str());  // errors ignored: the rollback already failed
        }
    }
    return first_error;
}

}  // namespace

GuardedLock& component_file_lock() {
    static GuardedLock lock;
    return lock;
}

GuardedLock::Lock lock_component_files() { return component_file_lock().lock_ignoring_poison(); }

std::expected<bool, std::string> install_component_files_locked(const std::vector<ComponentFile>& files) {
    const auto guard = lock_component_files();
    return install_component_files(guard, files);
}

std::expected<bool, std::string> install_component_files(ComponentFileLockHeld, const std::vector<ComponentFile>& files) {
    bool changed = false;

    // 1. Legacy scripts in the backup areas of the target folders get their backup names.
    std::vector<fs::path> folders;
    for (const auto& file : files) {
        if (!base::path_file_name(file.target) || file.target.parent_path().empty())
            return failure("missing component directory");
        const fs::path folder = file.target.parent_path();
        if (std::ranges::find(folders, folder) != folders.end()) continue;
        folders.push_back(folder);
        auto moved = move_component_to_backup(folder);
        if (!moved) return std::unexpected(moved.error());
        changed = changed || *moved;
    }

    // 2. Stage every file whose content differs.
    std::vector<Staged> staged;
    for (const auto& file : files) {
        std::optional<std::string> previous;
        if (auto current = base::read_file_bytes(file.target)) {
            if (*current == file.bytes) continue;
            previous = std::move(*current);
        } else if (!is_not_found(current.error())) {
            delete_stage_files(staged, 0);
            return std::unexpected(text_of(current.error()));
        }
        struct stat info {};
        if (::lstat(file.target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            delete_stage_files(staged, 0);
            return failure("linked component requires review");
        }
        auto stage = stage_component_file(file.target, file.bytes);
        if (!stage) {
            delete_stage_files(staged, 0);
            return std::unexpected(stage.error());
        }
        staged.push_back({&file, std::move(previous), std::move(*stage)});
    }

    // 3. Nothing to replace.
    if (staged.empty()) return changed;

    // 4. One timestamp for every backup folder of this installation.
    if (auto backed_up = back_up(staged, nanos_since_epoch()); !backed_up) {
        delete_stage_files(staged, 0);
        return std::unexpected(backed_up.error());
    }

    // 5. Replace in order, each target only while it is as it was when staged.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        std::string error;
        if (!unchanged_since_staging(staged[i])) {
            error = "component changed before replacement";
        } else if (auto renamed = base::rename_replacing(staged[i].stage, staged[i].file->target); !renamed) {
            error = text_of(renamed.error());
        } else {
            continue;
        }
        // 6. Put the earlier targets back and drop the stage files not renamed.
        const auto undo_error = roll_back(staged, i);
        delete_stage_files(staged, i);
        if (undo_error) return std::unexpected(fmt::format("{}; component rollback needs repair; original files are backed up", error));
        return std::unexpected(error);
    }
    return true;
}

std::expected<fs::path, std::string> stage_component_file(const fs::path& target, std::string_view bytes) {
    if (!base::path_file_name(target) || target.parent_path().empty()) return failure("missing component directory");
    const fs::path folder = target.parent_path();
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());

    const fs::path stage = folder / fmt::format(".vantorel-stage-{}-{}", nanos_since_epoch(), static_cast<long>(::getpid()));
    auto file = base::open_file(stage, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!file) return std::unexpected(text_of(file.error()));
    base::PendingTempFile guard(stage);  // deletes the stage file on every failure below

    if (auto written = base::write_all(file->get(), stage, bytes); !written) return std::unexpected(text_of(written.error()));
    if (auto synced = base::sync_fd(file->get(), stage); !synced) return std::unexpected(text_of(synced.error()));
    if (auto closed = file->close(); !closed) return std::unexpected(text_of(closed.error()));

    auto read = base::read_file_bytes(stage);
    if (!read) return std::unexpected(text_of(read.error()));
    if (*read != bytes) return failure("staged component differs");
    return *guard.release();
}

std::string component_backup_file_path(const fs::path& path) {
    return base::path_file_name(path).value_or(std::string()) + ".backup";
}

std::expected<bool, std::string> move_component_to_backup(const fs::path& folder) {
    const fs::path area = folder / backup_area_name;
    struct stat info {};
    if (::lstat(area.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(platform::errno_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) return failure("component backup directory is not a regular directory");

    static constexpr std::string_view script_extensions[] = {"ms", "mse", "mcr", "mxs", "py", "pyc"};
    bool renamed_any = false;
    std::error_code error;
    for (fs::directory_iterator stamps(area, error), end; !error && stamps != end; stamps.increment(error)) {
        const std::string name = stamps->path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (::lstat(stamps->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;

        std::error_code inner_error;
        for (fs::directory_iterator files(stamps->path(), inner_error); !inner_error && files != end;
             files.increment(inner_error)) {
            const fs::path file = files->path();
            if (::lstat(file.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
            const auto extension = base::path_extension(file);
            if (!extension || std::ranges::find(script_extensions, base::ascii_lowercase(*extension)) ==
                                  std::end(script_extensions))
                continue;
            const fs::path destination = file.parent_path() / component_backup_file_path(file);
            if (::lstat(destination.c_str(), &info) == 0) return failure("component backup destination already exists");
            if (errno != ENOENT) return std::unexpected(platform::errno_text(errno));
            if (auto moved = base::rename_no_replace(file, destination); !moved) return std::unexpected(text_of(moved.error()));
            renamed_any = true;
        }
        if (inner_error) return std::unexpected(text_of(inner_error));
    }
    if (error) return std::unexpected(text_of(error));
    return renamed_any;
}

}  // namespace vantorel::update
