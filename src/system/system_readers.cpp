#include "system/system_readers.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace vantorel::system {

namespace {

// The number of a "<key>: <n> kB" line of meminfo, in bytes (saturating).
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc{} || rest == line.data()) return std::nullopt;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        return kib > max / 1024 ? max : kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_system_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

MemoryUsage physical_memory_usage(const SystemRoots& roots) {
    const auto text = read_system_file(roots.proc / "meminfo");
    if (!text) return {};
    const auto total = meminfo_bytes(*text, "MemTotal");
    const auto available = meminfo_bytes(*text, "MemAvailable");
    if (!total || !available) return {};
    return MemoryUsage{*available > *total ? 0 : *total - *available, *total};
}

MemoryUsage physical_memory_usage() { return physical_memory_usage(SystemRoots{}); }

}  // namespace vantorel::system
