/*
 * Gives library JSON files unique temporary names and sets the options with which the shared
 * atomic writer puts them in place.
 */
#include "base/library_json_write.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/pending_temp_file.hpp"

namespace vantorel::base {

std::uint64_t LibraryTempCounter::next() {
    static std::atomic<std::uint64_t> counter{0};
    // Returns the value before the increment, so threads calling at once each get a different
    // number.
    return counter.fetch_add(1);
}

std::filesystem::path library_temp_path(const std::filesystem::path& folder) {
    return folder / fmt::format(".library-{}-{}.tmp", ::getpid(), LibraryTempCounter::next());
}

std::expected<void, std::string> write_library_json_atomically(
    const std::filesystem::path& target, std::string_view compact_json,
    const std::function<bool(const std::filesystem::path& temp)>& before_rename) {
    const std::filesystem::path parent = target.parent_path();
    // "index.json" alone is refused here, whereas write_json_text_file accepts it.
    if (parent.empty()) return std::unexpected(std::string("保存位置无效。"));
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
    AtomicWriteOptions options;
    // Capturing by reference is enough because `parent` outlives the write call below.
    options.temp_path = [&parent] { return library_temp_path(parent); };
    options.attempts = 1;
    options.mode = 0644;
    options.ignore_late_failures = true;
    options.before_rename = before_rename;
    return write_file_atomically(target, compact_json, options);
}

}  // namespace vantorel::base
