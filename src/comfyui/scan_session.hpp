// The position of one resumable scan of a ComfyUI installation's local resources, kept in the
// runtime state between its pages (the walk itself is in local_scan.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vantorel::comfyui {

// The kinds of resource a scan root holds, as written in `resourceType`.
struct ComfyUiResourceType {
    static constexpr std::string_view workflow = "workflow";
    static constexpr std::string_view model = "model";
    static constexpr std::string_view input = "input";
    static constexpr std::string_view custom_node = "custom_node";
};

// A folder to walk with the type and display label of what it holds.
struct ComfyUiScanRoot {
    std::filesystem::path path;
    std::string_view resource_type;
    std::string_view label;
};

struct ComfyUiScanSession {
    std::string configured_root;           // the installation's `configuredRoot` at creation
    std::deque<ComfyUiScanRoot> queue;     // roots still to walk, then sub-folders as found
    std::optional<ComfyUiScanRoot> current;
    std::uint64_t consumed = 0;            // entries of the current folder already handled
    std::unordered_set<std::string> visited;  // path keys of folders already walked
    std::uint64_t visited_entries = 0;     // all entries read so far (saturating)
    std::chrono::steady_clock::time_point last_use;

    bool exhausted() const { return !current && queue.empty(); }
};

}  // namespace vantorel::comfyui
