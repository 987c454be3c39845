#include "dcc/extraction_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "dcc/installation_folders.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::dcc {

namespace {

constexpr std::size_t kept_entries = 5;

std::optional<unsigned __int128> parse_u128(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<unsigned __int128> modified_nanos(const std::filesystem::path& path) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<unsigned __int128>(since_epoch.count());
}

// Equal as paths, component by component, a trailing separator ignored.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto normal = [](const std::filesystem::path& path) {
        auto form = path.lexically_normal();
        return form.has_filename() ? form : form.parent_path();
    };
    return normal(a) == normal(b);
}

void append_little_endian(std::string& bytes, unsigned __int128 value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
        value >>= 8;
    }
}

std::string decimal(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

std::filesystem::path max_open_cache_dir(const std::filesystem::path& archive) {
    std::string key = base::canonical_slash_path(archive);
    std::uint64_t size = 0;
    unsigned __int128 modified = 0;
    struct stat info {};
    if (::stat(archive.c_str(), &info) == 0) {
        size = static_cast<std::uint64_t>(info.st_size);
        if (info.st_mtim.tv_sec >= 0)
            modified = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
    }
    append_little_endian(key, size, 8);
    append_little_endian(key, modified, 16);
    return base::workspace_temp_dir() / "max-open" / base::bytes_sha256_hex(key).substr(0, 20);
}

void write_last_used_marker(const std::filesystem::path& entry) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const unsigned __int128 now = since_epoch.count() < 0 ? 0 : static_cast<unsigned __int128>(since_epoch.count());
    const auto marker = entry / ".last-used";
    auto file = base::open_file(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!file) return;
    (void)base::write_all(file->get(), marker, decimal(now));
}

unsigned __int128 last_used_time(const std::filesystem::path& entry) {
    const auto marker = entry / ".last-used";
    if (const auto text = base::read_file_bytes(marker)) {
        if (const auto parsed = parse_u128(base::trim_unicode_whitespace(*text))) return *parsed;
    }
    if (const auto time = modified_nanos(marker)) return *time;
    return modified_nanos(entry).value_or(0);
}

void trim_extraction_cache(const std::filesystem::path& cache_folder, const std::filesystem::path& in_use) {
    struct Entry {
        std::filesystem::path path;
        std::string name;
        unsigned __int128 used;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(cache_folder, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_extraction_cache_entry(*it)) continue;
        entries.push_back({it->path(), it->path().filename().string(), last_used_time(it->path())});
    }
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
        return a.used != b.used ? a.used < b.used : a.name < b.name;
    });
    std::size_t remaining = entries.size();
    for (const auto& entry : entries) {
        if (remaining <= kept_entries) break;
        if (same_folder(entry.path, in_use)) continue;
        // A folder that stays still counts among the five.
        if (platform::log_failure(base::remove_path_if_exists(entry.path), "[extraction-cache] trimming {}",
                                  entry.path.string()))
            --remaining;
    }
}

}  // namespace vantorel::dcc
