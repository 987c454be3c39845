// How far a pip install is, read from what pip prints into a pipe (it draws no progress bar
// there): "Collecting <name>" for each package found, "Downloading <file> (<size>)" or
// "Using cached <file>" when its file is fetched, "Installing collected packages: ..." once
// everything is fetched, "Successfully installed ..." at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::comfyui {

class PipProgress {
public:
    // Takes one output line; true when the percent or the downloaded bytes changed.
    bool take_line(std::string_view line);

    // 0-85 while packages are fetched (the share of found packages whose file is there), 90
    // while they are installed, 100 once pip says it succeeded; it never goes back.
    std::uint8_t percent() const { return percent_; }
    // The sizes of the "Downloading" lines so far.
    std::uint64_t downloaded_bytes() const { return downloaded_; }

private:
    std::uint64_t collected_ = 0;
    std::uint64_t fetched_ = 0;
    std::uint64_t downloaded_ = 0;
    std::uint8_t percent_ = 0;
};

// The size in "(906.4 MB)" at the end of a Downloading line, in bytes: units B/bytes, kB/KB,
// MB, GB (decimal, as pip prints them) and KiB/MiB/GiB; none when there is none.
std::optional<std::uint64_t> pip_download_size(std::string_view line);

}  // namespace vantorel::comfyui
