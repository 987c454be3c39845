#include "base/zip_entries.hpp"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <vector>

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
        if (written > declared) return std::unexpected(ZipCopyFailure{Kind::OverDeclared, {}});
        if (written_total > total_limit) return std::unexpected(ZipCopyFailure{Kind::OverTotal, {}});
    }
}

std::string zip_error_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace vantorel::base
