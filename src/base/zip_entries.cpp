#include "base/zip_entries.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "platform/contained_folder.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::base {

namespace {
constexpr std::size_t copy_block = 131'072;
}  // namespace

std::optional<std::vector<std::string>> enclosed_zip_components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

std::expected<std::uint64_t, ZipCopyFailure> copy_zip_entry(zip_file* entry, int fd, std::uint64_t declared,
                                                            std::uint64_t& written_total,
                                                            std::uint64_t total_limit) {
    using Kind = ZipCopyFailure::Kind;
    // One buffer per thread: an unpacking of many small entries would otherwise spend its time
    // allocating and clearing a fresh block for each of them.
    thread_local std::vector<char> buffer(copy_block);
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(ZipCopyFailure{Kind::Read, zip_file_strerror(entry)});
        if (n == 0) return written;
        if (written + static_cast<std::uint64_t>(n) > declared)
            return std::unexpected(ZipCopyFailure{Kind::OverDeclared, {}});
        if (written_total + static_cast<std::uint64_t>(n) > total_limit)
            return std::unexpected(ZipCopyFailure{Kind::OverTotal, {}});
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(ZipCopyFailure{Kind::Write, platform::errno_text(errno)});
            }
            done += static_cast<std::size_t>(w);
        }
        written += static_cast<std::uint64_t>(n);
        written_total += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t unpacked_size_limit(std::uint64_t packed_bytes, std::uint64_t cap) {
    constexpr std::uint64_t floor = 128ull * 1024 * 1024;
    constexpr std::uint64_t ratio = 100;
    const std::uint64_t proportional =
        packed_bytes > std::numeric_limits<std::uint64_t>::max() / ratio ? cap : packed_bytes * ratio;
    return std::min(cap, std::max(floor, proportional));
}

namespace {

std::filesystem::path joined(const std::filesystem::path& root, const std::vector<std::string>& components,
                             std::size_t count) {
    std::filesystem::path path = root;
    for (std::size_t i = 0; i < count; ++i) path /= components[i];
    return path;
}

}  // namespace

std::expected<platform::UniqueFd, std::error_code> create_entry_file(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& components) {
    if (components.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto absolute_root = std::filesystem::absolute(root);
    auto folder = platform::open_contained_folder(absolute_root,
                                                  joined(absolute_root, components, components.size() - 1), true);
    if (!folder) return std::unexpected(folder.error());
    const int fd = ::openat(folder->fd(), components.back().c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return std::unexpected(std::error_code(error == ELOOP ? ELOOP : error, std::generic_category()));
    }
    return platform::UniqueFd(fd);
}

std::expected<void, std::error_code> create_entry_folder(const std::filesystem::path& root,
                                                         const std::vector<std::string>& components) {
    const auto absolute_root = std::filesystem::absolute(root);
    auto folder = platform::open_contained_folder(absolute_root, joined(absolute_root, components, components.size()),
                                                  true);
    if (!folder) return std::unexpected(folder.error());
    return {};
}

std::string zip_error_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace vantorel::base
