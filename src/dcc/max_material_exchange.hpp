// Material work with 3ds Max that passes through files: the material rule pack the front end hands
// over, and the export of the current material-editor slot that the running bridge answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/import_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

inline constexpr std::size_t max_rule_pack_limit_bytes = 262'144;
inline constexpr std::size_t max_rule_pack_version_limit_bytes = 120;
inline constexpr std::string_view max_rule_pack_schema = "vantorel-max-material-rule-pack-v1";
// The bridge version that answers slot exports.
inline constexpr std::string_view max_slot_export_bridge_version = "1.9.66";
inline constexpr std::chrono::milliseconds max_slot_export_poll_period{150};
// More than this many whole seconds of waiting ends the export.
inline constexpr std::int64_t max_slot_export_patience_seconds = 89;

// <root>/bridge/rules/max-material-rule-pack.json
std::filesystem::path max_material_rule_pack_path();

// Checks the pack and keeps its trimmed text when it differs from the stored one.
std::expected<MaxMaterialRulePackCacheResult, std::string> cache_max_material_rule_pack(std::string_view payload_json,
                                                                                      std::string_view sha256);

// The 3ds Max year of a bridge's `maxVersion` ("26000.0.0" and "26" are 2024); none when it names
// no year.
std::optional<std::uint32_t> max_year_of_version(std::string_view max_version);

// <root>/vantorel/max/bridge/material-slot-import.request
std::filesystem::path material_slot_import_request_path();
// <root>/vantorel/max/bridge/material-slot-import.result.json
std::filesystem::path material_slot_import_result_path();

// Asks the running bridge to export the current slot's material and waits for its answer.
std::expected<MaxMaterialSlotImportResult, std::string> request_max_material_slot_import();

}  // namespace vantorel::dcc
