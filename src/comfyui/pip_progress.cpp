#include "comfyui/pip_progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vantorel::comfyui {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::uint64_t> pip_download_size(std::string_view line) {
    line = trim(line);
    if (!line.ends_with(')')) return std::nullopt;
    const auto open = line.rfind('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view inside = line.substr(open + 1, line.size() - open - 2);
    const auto space = inside.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view number = inside.substr(0, space);
    const std::string_view unit = inside.substr(space + 1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || !(value >= 0) || value > 1e15)
        return std::nullopt;
    double scale = 0;
    if (unit == "B" || unit == "bytes") scale = 1;
    else if (unit == "kB" || unit == "KB") scale = 1e3;
    else if (unit == "MB") scale = 1e6;
    else if (unit == "GB") scale = 1e9;
    else if (unit == "KiB") scale = 1024.0;
    else if (unit == "MiB") scale = 1024.0 * 1024;
    else if (unit == "GiB") scale = 1024.0 * 1024 * 1024;
    else return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(value * scale));
}

bool PipProgress::take_line(std::string_view line) {
    line = trim(line);
    const std::uint8_t old_percent = percent_;
    const std::uint64_t old_downloaded = downloaded_;
    std::uint8_t next = percent_;
    if (line.starts_with("Collecting ")) {
        ++collected_;
    } else if (line.starts_with("Requirement already satisfied")) {
        ++collected_;
        ++fetched_;
    } else if (line.starts_with("Downloading ")) {
        ++fetched_;
        if (const auto size = pip_download_size(line)) downloaded_ += *size;
    } else if (line.starts_with("Using cached ")) {
        ++fetched_;
    } else if (line.starts_with("Installing collected packages")) {
        next = 90;
    } else if (line.starts_with("Successfully installed")) {
        next = 100;
    }
    if (next < 90 && collected_ > 0)
        next = static_cast<std::uint8_t>(std::min<std::uint64_t>(85, std::min(fetched_, collected_) * 85 / collected_));
    percent_ = std::max(percent_, next);
    return percent_ != old_percent || downloaded_ != old_downloaded;
}

}  // namespace vantorel::comfyui
