#include "base/file_operations.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/temp_names.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::base {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return b > max - a ? max : a + b;
}

std::expected<struct stat, int> stat_following(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
    return info;
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_dir_created(std::filesystem::path path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(error_text(error));
    return path;
}

std::expected<void, std::string> remove_path_if_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const int error = errno;
        // Only a path that is not there counts as removed; anything that cannot be examined is
        // reported, so callers never take a file for gone while it is still on disk.
        if (error == ENOENT || error == ENOTDIR) return {};
        return std::unexpected(platform::errno_text(error));
    }
    std::error_code error;
    if (S_ISDIR(info.st_mode)) {
        std::filesystem::remove_all(path, error);
    } else {
        std::filesystem::remove(path, error);
    }
    if (error) return std::unexpected(error_text(error));
    return {};
}

namespace {

// The copy of a move across file systems. It is made beside the target under a temporary name and
// takes the target's name only when complete, so a copy that fails part-way never stands where
// the resource belongs (where a later pass would adopt it); the partial copy is removed. Into a
// folder that is already there the copy is merged, as before.
std::expected<std::uint64_t, std::string> copy_into_place(const std::filesystem::path& source,
                                                          const std::filesystem::path& target) {
    std::error_code error;
    if (std::filesystem::is_directory(target, error)) return base::copy_path(source, target);
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error_text(error));
    const std::filesystem::path temp = numbered_temp_path(parent, target.filename().string());
    auto copied = base::copy_path(source, temp);
    if (copied) {
        if (auto placed = rename_replacing(temp, target); !placed) copied = std::unexpected(error_text(placed.error()));
    }
    if (!copied) (void)remove_path_if_exists(temp);
    return copied;
}

}  // namespace

std::expected<void, std::string> move_path(const std::filesystem::path& source, const std::filesystem::path& target) {
    auto renamed = rename_replacing(source, target);
    if (renamed) return {};
    auto copied = copy_into_place(source, target);
    if (!copied) {
        return std::unexpected(
            fmt::format("移动失败：{}；复制也失败：{}", error_text(renamed.error()), copied.error()));
    }
    return remove_path_if_exists(source);
}

std::expected<std::uint64_t, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                             const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error) return std::unexpected(error_text(error));

    struct Entry {
        std::filesystem::path path;
        bool plain_folder;
    };
    std::vector<Entry> entries;
    std::filesystem::directory_iterator it(source, error);
    if (error) return std::unexpected(error_text(error));
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(error_text(error));
        const auto type = it->symlink_status(error);
        if (error) return std::unexpected(error_text(error));
        entries.push_back({it->path(), type.type() == std::filesystem::file_type::directory});
    }
    if (error) return std::unexpected(error_text(error));
    // Listing order differs between file systems; name order keeps the copy repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path.filename() < b.path.filename(); });

    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        const auto entry_target = target / entry.path.filename();
        std::expected<std::uint64_t, std::string> copied;
        if (entry.plain_folder) {
            copied = copy_dir_recursive(entry.path, entry_target);
        } else {
            std::filesystem::create_directories(entry_target.parent_path(), error);
            if (error) return std::unexpected(error_text(error));
            auto link = copy_link_unless_to_file(entry.path, entry_target);
            if (!link) return std::unexpected(link.error());
            copied = *link ? std::expected<std::uint64_t, std::string>(0) : copy_file_contents(entry.path, entry_target);
        }
        if (!copied) return std::unexpected(copied.error());
        total = saturating_add(total, *copied);
    }
    return total;
}

std::expected<bool, std::string> copy_link_unless_to_file(const std::filesystem::path& entry,
                                                          const std::filesystem::path& target) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    if (!S_ISLNK(info.st_mode)) return false;
    if (::stat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return false;
    std::error_code error;
    const auto text = std::filesystem::read_symlink(entry, error);
    if (!error) std::filesystem::create_symlink(text, target, error);
    if (error) return std::unexpected(error_text(error));
    return true;
}

std::expected<std::uint64_t, std::string> copy_file_contents(const std::filesystem::path& source,
                                                             const std::filesystem::path& target) {
    auto input = open_file(source, O_RDONLY);
    if (!input) return std::unexpected(error_text(input.error()));
    struct stat info {};
    if (::fstat(input->get(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(platform::errno_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(platform::errno_text(EINVAL));

    const auto mode = static_cast<unsigned>(info.st_mode & 07777);
    auto output = open_file(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!output) return std::unexpected(error_text(output.error()));
    if (::fchmod(output->get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(platform::errno_text(errno));

    std::vector<char> buffer(65536);
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t n = ::read(input->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::errno_text(errno));
        }
        if (n == 0) break;
        if (auto written = write_all(output->get(), target, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written)
            return std::unexpected(error_text(written.error()));
        copied += static_cast<std::uint64_t>(n);
    }
    if (auto closed = output->close(); !closed) return std::unexpected(error_text(closed.error()));
    return copied;
}

std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view content) {
    if (auto current = read_file_bytes(path); current && is_valid_utf8(*current) && *current == content) return false;

    auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(error_text(file.error()));
    if (auto written = write_all(file->get(), path, content); !written) return std::unexpected(error_text(written.error()));
    if (auto closed = file->close(); !closed) return std::unexpected(error_text(closed.error()));
    return true;
}

bool target_is_up_to_date(const std::filesystem::path& source, const std::filesystem::path& target) {
    const auto source_info = stat_following(source);
    const auto target_info = stat_following(target);
    if (!source_info || !target_info) return false;
    const auto& s = source_info->st_mtim;
    const auto& t = target_info->st_mtim;
    if (t.tv_sec != s.tv_sec) return t.tv_sec > s.tv_sec;
    return t.tv_nsec >= s.tv_nsec;
}

std::expected<std::string, std::string> file_change_stamp(const std::filesystem::path& path) {
    const auto info = stat_following(path);
    if (!info) return std::unexpected(platform::errno_text(info.error()));
    const auto& time = info->st_mtim;
    std::uint64_t nanos = 0;
    if (time.tv_sec >= 0) {
        nanos = static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(time.tv_nsec);
    }
    return fmt::format("{}:{}", static_cast<std::uint64_t>(info->st_size), nanos);
}

std::expected<std::string, std::string> file_fingerprint(const std::filesystem::path& path) {
    auto stamp = file_change_stamp(path);
    if (!stamp) return std::unexpected(stamp.error());
    return bytes_sha256_hex(canonical_path_key(path) + ":" + *stamp);
}

}  // namespace vantorel::base
