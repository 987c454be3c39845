// The one-shot listing of everything a ComfyUI installation holds: one private scan run to its
// end within time, record and entry ceilings, each item turned into a record with a stable id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfyui/local_scan.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

struct ComfyUiResourceRecord {
    std::string id;
    std::string title;
    std::string category;
    std::string path;
    std::string file_type;
    std::uint64_t file_size = 0;
    std::uint64_t modified_at = 0;
    std::optional<std::string> preview_path;
    std::optional<std::string> source_page_url;              // always null here
    std::optional<std::string> sha256;                       // always null here
    std::optional<std::vector<std::string>> dependencies;    // always null here
    std::optional<std::string> workflow_format;
    bool workflow_runnable = false;
};
VANTOREL_RECORD(ComfyUiResourceRecord);

// The ceilings of one listing; tests lower them and drive the clock.
struct ComfyUiListingLimits {
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);
    std::size_t max_records = 50'000;
    std::uint64_t max_visited_entries = 999'999;  // the walk stops beyond this many entries
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// Every resource of the configured installation, stopping quietly at a ceiling; empty without
// settings or for an invalid installation; the loading failure's message otherwise.
std::expected<std::vector<ComfyUiResourceRecord>, std::string> collect_all_comfyui_resources(
    const std::filesystem::path& settings_path, const ComfyUiListingLimits& limits = {});

// "comfyui-<16 hex digits of the path key's hash>", the file type label and, for a JSON
// workflow, the official template's cover when one exists.
ComfyUiResourceRecord to_comfyui_resource_record(const ComfyUiInstallation& installation,
                                                 const ComfyUiLocalResource& item);

}  // namespace vantorel::comfyui
