/*
 * Copies a library folder tree into a destination, checks each new copy by hash, and records in
 * the shared migration state where each copied file ended up and its hash. The folder walk calls
 * itself for subfolders, puts library.db and JSON files on the caller's deferred list instead of
 * copying them, and passes other files on to be copied one at a time. Before copying, it looks for
 * an identical file at the destination, so a repeated run can reuse earlier copies. The first
 * error ends the walk, and files committed by then stay in place.
 */
#include "library/root/migration_copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/download_reservation.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

constexpr const char* kDestinationIsFile = "目标位置存在同名文件，请选择其他资料目录。";
// Also answered for an entry on another device, such as a mount point.
constexpr const char* kContainsLink = "资料目录包含文件系统链接，请保留原目录并单独处理链接后重试。";
constexpr const char* kChangedDuringCopy = "原文件在复制期间发生变化，原目录已保留，请重试。";
constexpr std::size_t kCompareBlock = 64 * 1024;
constexpr std::size_t kCopyBlock = 1024 * 1024;

std::mutex hook_mutex;
std::function<void(const fs::path&)> copy_hook;

// The hook is copied under the lock and called after its release, so a hook may itself call the
// setter without deadlocking.
void run_copy_hook(const fs::path& source) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = copy_hook;
    }
    if (hook) hook(source);
}

// Describes a link itself, so a dangling link still counts as present. Every lstat failure gives
// nullopt, not just a missing path.
std::optional<struct stat> link_info(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// Reads until the buffer is full or the file ends.
std::expected<std::size_t, std::string> read_block(int fd, char* buffer, std::size_t size) {
    std::size_t have = 0;
    // A single read may return less than asked. files_identical compares block lengths, so a short
    // block before the end of one file would look like a difference.
    while (have < size) {
        const ssize_t n = ::read(fd, buffer + have, size - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::errno_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

// "<digits>" or "+<digits>" that fits an unsigned 32-bit number.
bool is_u32_text(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is dropped here; a second one fails the digit
    // check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow is reported as an error: 4294967295 passes, 4294967296 does not.
    return error == std::errc() && end == text.data() + text.size();
}

// The target descriptor stays open; the caller syncs and closes it.
Done copy_bytes(const fs::path& source, int target_fd, const fs::path& target) {
    auto in = base::open_file(source, O_RDONLY);
    if (!in) return std::unexpected(base::error_text(in.error()));
    std::vector<char> buffer(kCopyBlock);
    while (true) {
        auto n = read_block(in->get(), buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = base::write_all(target_fd, target, std::string_view(buffer.data(), *n)); !written)
            return std::unexpected(base::error_text(written.error()));
    }
    if (auto closed = in->close(); !closed) return std::unexpected(base::error_text(closed.error()));
    return {};
}

// Copies one file to `destination` (or reuses an identical copy there) and records it. A failed
// step drops the reservation, which deletes its partial file and its marker.
Done copy_one_file(LibraryMigrationState& state, const fs::path& source, const fs::path& destination) {
    // Taken before the copy is made, as the reference that the finished copy must match.
    auto hash = base::file_sha256_hex(source);
    if (!hash) return std::unexpected(hash.error());
    auto existing = find_identical_existing_copy(source, destination);
    if (!existing) return std::unexpected(existing.error());
    fs::path final_path;
    if (*existing) {
        final_path = **existing;
    } else {
        auto reservation = base::reserve_unique_download_target(destination);
        if (!reservation) return std::unexpected(reservation.error());
        const auto partial = reservation->partial.path();
        if (!partial) return std::unexpected(std::string("临时下载文件已被提交"));
        const fs::path partial_path = *partial;
        // Runs between hashing and copying, so a test can change the source in exactly that
        // window.
        run_copy_hook(source);
        if (auto copied = copy_bytes(source, reservation->file.get(), partial_path); !copied) return copied;
        if (auto synced = base::sync_fd(reservation->file.get(), partial_path); !synced)
            return std::unexpected(base::error_text(synced.error()));
        if (auto closed = reservation->file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
        // Hashes the partial file as read back by path, so a source altered since the first hash
        // is caught before the copy gets its final name.
        auto copy_hash = base::file_sha256_hex(partial_path);
        if (!copy_hash) return std::unexpected(copy_hash.error());
        if (*copy_hash != *hash) return std::unexpected(std::string(kChangedDuringCopy));
        auto committed = base::commit_reserved_download(std::move(*reservation));
        if (!committed) return std::unexpected(committed.error());
        // The path comes from the commit, because a unique target need not be `destination`
        // itself.
        final_path = *committed;
    }
    state.path_map[base::canonical_slash_path(source)] = final_path;
    // Reused copies are recorded as well as new ones. The hash is moved away here, so nothing
    // after this may read it.
    state.copied_files.emplace_back(source, std::move(*hash));
    return {};
}

Done copy_folder(LibraryMigrationState& state, const fs::path& source, dev_t source_device, const fs::path& destination,
                 std::vector<DeferredMigrationEntry>& deferred) {
    // An existing destination may be a folder or a link that leads to one; a file or a dangling
    // link is refused.
    if (const auto there = link_info(destination); there) {
        struct stat followed {};
        const bool folder = S_ISDIR(there->st_mode) ||
                            (S_ISLNK(there->st_mode) && ::stat(destination.c_str(), &followed) == 0 &&
                             S_ISDIR(followed.st_mode));
        if (!folder) return std::unexpected(std::string(kDestinationIsFile));
    }
    if (auto made = base::ensure_dir_created(destination); !made) return std::unexpected(made.error());

    // The listing is completed and sorted by name bytes before anything is copied, so the order is
    // repeatable and a listing error stops this folder before its first entry.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(base::error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    for (const auto& entry : entries) {
        const auto info = link_info(entry);
        if (!info) return std::unexpected(platform::errno_text(errno));
        const std::string name = entry.filename().native();
        const fs::path target = destination / entry.filename();
        // A link or another file system mounted inside the library is never followed.
        if (S_ISLNK(info->st_mode) || info->st_dev != source_device) return std::unexpected(std::string(kContainsLink));
        if (S_ISDIR(info->st_mode)) {
            if (auto copied = copy_folder(state, entry, source_device, target, deferred); !copied) return copied;
            continue;
        }
        // Matched at every depth and by exact case. Deferred entries get no path_map record here.
        if (name == "library.db") {
            deferred.push_back({entry, target});
            continue;
        }
        // Neither copied nor deferred. SQLite may keep recent changes in the -wal file, so the
        // bytes of library.db alone can lack them.
        if (name == "library.db-wal" || name == "library.db-shm") continue;
        std::string extension = entry.extension().native();
        // Lowers ASCII letters only, so "A.JSON" is deferred too. A file named just ".json" has no
        // extension and is copied directly.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        if (extension == ".json") {
            deferred.push_back({entry, target});
            continue;
        }
        if (auto copied = copy_one_file(state, entry, target); !copied) return copied;
    }
    return {};
}

}  // namespace

Done copy_library_tree(LibraryMigrationState& state, const fs::path& source, const fs::path& destination,
                       std::vector<DeferredMigrationEntry>& deferred) {
    // The library folder itself may be a link or a mount point: it is entered.
    struct stat info {};
    // A source that cannot be examined, a missing one included, counts as success with nothing
    // copied. The device of the followed folder becomes the one that all entries must share.
    if (::stat(source.c_str(), &info) != 0) return {};
    return copy_folder(state, source, info.st_dev, destination, deferred);
}

std::expected<std::optional<fs::path>, std::string> find_identical_existing_copy(const fs::path& source,
                                                                                 const fs::path& destination) {
    const auto info = link_info(destination);
    // With nothing under the plain name, numbered siblings are not searched.
    if (!info) return std::nullopt;
    if (S_ISREG(info->st_mode)) {
        auto same = files_identical(source, destination);
        if (!same) return std::unexpected(same.error());
        if (*same) return destination;
    }
    // For "wood.png" the prefix is "wood-" and the suffix ".png", so "wood-2.png" is compared with
    // the source and "wood-old.png" is skipped.
    const std::string prefix = destination.stem().native() + "-";
    const std::string extension = destination.extension().native();
    const std::string suffix = extension;  // "." and the extension, or nothing
    // A bare file name has an empty parent, which cannot be listed, so the current folder stands
    // in.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // Leaves at least one character for the number and keeps the length below from wrapping:
        // "wood-.png" has 9 characters, exactly 5 + 4, and is skipped.
        if (name.size() <= prefix.size() + suffix.size()) continue;
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        const std::string_view number =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!is_u32_text(number)) continue;
        const auto entry = link_info(it->path());
        if (!entry || !S_ISREG(entry->st_mode)) continue;
        auto same = files_identical(source, it->path());
        if (!same) return std::unexpected(same.error());
        if (*same) return it->path();
    }
    // A listing that breaks off is an error, not "no copy found", which would lead to a duplicate.
    if (ec) return std::unexpected(base::error_text(ec));
    return std::nullopt;
}

std::expected<bool, std::string> files_identical(const fs::path& a, const fs::path& b) {
    auto left = base::open_file(a, O_RDONLY);
    if (!left) return std::unexpected(base::error_text(left.error()));
    auto right = base::open_file(b, O_RDONLY);
    if (!right) return std::unexpected(base::error_text(right.error()));
    std::vector<char> x(kCompareBlock), y(kCompareBlock);
    while (true) {
        auto n = read_block(left->get(), x.data(), x.size());
        if (!n) return std::unexpected(n.error());
        auto m = read_block(right->get(), y.data(), y.size());
        if (!m) return std::unexpected(m.error());
        // Lengths are compared first. With 70000 against 65536 bytes the first blocks can match,
        // then 4464 against 0 ends it.
        if (*n != *m || std::memcmp(x.data(), y.data(), *n) != 0) return false;
        // Both files ended together, so two empty files are identical.
        if (*n == 0) return true;
    }
}

// An empty function removes the hook.
void set_migration_copy_hook_for_test(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(hook_mutex);
    copy_hook = std::move(hook);
}

}  // namespace vantorel::library
