// Records of the system utilities and the input-method guard.
//
// Every writer of these records writes every key in table order: an absent optional is written
// as null, a non-finite number as null. Unknown keys are ignored by every reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace vantorel {

// ---------------------------------------------------------------------------------------------
// Input-method guard

// The content of english-lock.json. The reader keeps `englishLockMode` as written, even when it
// is empty; only a missing key reads as "direct".
struct EnglishLockSettings {
    std::optional<std::string> target_input_method_id;
    std::optional<std::string> chinese_input_method_id;
    std::string english_lock_mode = "direct";
    bool windows_input_preferences_applied = false;
};
VANTOREL_RECORD(EnglishLockSettings);

// Indented by two spaces, no line break after the closing brace: the file's text.
std::string serialize_english_lock_settings_pretty(const EnglishLockSettings& settings);

// One keyboard layout or input method installed in the system.
struct InputMethodLayout {
    std::string id;
    std::string name;
    bool is_english = false;
};
VANTOREL_RECORD(InputMethodLayout);

// Command result and payload of `input-method-guard-status`.
struct InputMethodGuardStatus {
    bool enabled = false;
    bool supported = false;
    std::string active_app;
    bool text_input_active = false;
    std::string current_mode;  // "english", "other" or "idle"
    std::string message;
    std::uint64_t checked_at = 0;
    std::optional<InputMethodLayout> target_input_method;
    std::optional<InputMethodLayout> chinese_input_method;
    std::optional<InputMethodLayout> previous_input_method;
    std::uint64_t lock_session_id = 0;
    bool restored = false;
};
VANTOREL_RECORD(InputMethodGuardStatus);

// ---------------------------------------------------------------------------------------------
// Shutdown plans

// Command result and payload of `shutdown-plan-changed`. A default-constructed plan is the
// empty plan. The last two members travel with the plan in memory and are never written.
struct ShutdownPlan {
    bool active = false;
    std::string mode;       // "scheduled", "countdown", "render", "render-complete" or empty
    std::string condition;  // "max", "blender", "preview" or empty
    std::uint64_t target_at = 0;
    std::uint64_t created_at = 0;
    std::string message;
    bool final_minute_notified = false;  // the window was brought forward for the last minute
    std::uint8_t idle_checks = 0;        // consecutive rounds without the awaited render (stops at 255)
};
VANTOREL_RECORD(ShutdownPlan);

// ---------------------------------------------------------------------------------------------
// Hardware and sensors

struct HardwareConfigurationItem {
    std::string label;
    std::string value;
};
VANTOREL_RECORD(HardwareConfigurationItem);

struct HardwareConfigurationSection {
    std::string title;
    std::vector<HardwareConfigurationItem> items;
};
VANTOREL_RECORD(HardwareConfigurationSection);

struct HardwareGpuProfile {
    std::string name;
    std::uint64_t vram_mib = 0;
    std::string driver_version;
    bool cuda_capable = false;
};
VANTOREL_RECORD(HardwareGpuProfile);

// The hardware report: printed by the hardware script, read back and answered to the front end.
struct SystemHardwareConfiguration {
    std::uint64_t sampled_at = 0;
    std::vector<HardwareConfigurationSection> sections;
    std::vector<HardwareGpuProfile> gpus;
    std::uint64_t memory_total_mib = 0;
    std::string error;
};
VANTOREL_RECORD(SystemHardwareConfiguration);

// One temperature reading. On reading, `temperatureC` must be a JSON number; a non-finite value
// is written as null.
struct TemperatureSensor {
    std::string name;
    std::string kind;  // "cpu", "gpu", "storage", "system" or "other"
    double temperature_c = 0.0;
};
VANTOREL_RECORD(TemperatureSensor);

// What the temperature script prints. Only read.
struct TemperatureProbe {
    std::vector<TemperatureSensor> sensors;
    std::string error;
};
VANTOREL_RECORD(TemperatureProbe);

struct SystemTemperatureSnapshot {
    std::uint64_t sampled_at = 0;
    std::vector<TemperatureSensor> sensors;
    std::string error;
};
VANTOREL_RECORD(SystemTemperatureSnapshot);

// The answer of the .NET desktop runtime check: whether a runtime of at least `required_major`
// is installed, and the highest such runtime folder's name (empty when none).
struct DotnetDesktopRuntimeStatus {
    bool installed = false;
    std::string version;
    std::uint32_t required_major = 0;
    bool operator==(const DotnetDesktopRuntimeStatus&) const = default;
};
VANTOREL_RECORD(DotnetDesktopRuntimeStatus);

// ---------------------------------------------------------------------------------------------
// Performance and idle

struct SystemPerformanceSnapshot {
    std::uint64_t sampled_at = 0;
    std::string cpu_name;
    double cpu_percent = 0.0;
    std::string gpu_name;
    double gpu_percent = 0.0;
    bool gpu_available = false;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    bool blender_running = false;
    bool blender_rendering = false;
    bool max_running = false;
    bool max_bridge_connected = false;
    bool max_rendering = false;
    bool preview_rendering = false;
};
VANTOREL_RECORD(SystemPerformanceSnapshot);

struct SystemIdleSnapshot {
    std::uint64_t idle_seconds = 0;
    double cpu_percent = 0.0;
    double gpu_percent = 0.0;
    bool gpu_available = false;
};
VANTOREL_RECORD(SystemIdleSnapshot);

// ---------------------------------------------------------------------------------------------
// Software caches

struct SoftwareCacheEntry {
    std::string key;
    std::string name;
    std::string detail;
    bool detected = false;
    std::uint64_t size_bytes = 0;
    std::uint64_t file_count = 0;
};
VANTOREL_RECORD(SoftwareCacheEntry);

struct SoftwareCacheScan {
    std::vector<SoftwareCacheEntry> entries;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    std::uint64_t scanned_at = 0;
    std::string error;
};
VANTOREL_RECORD(SoftwareCacheScan);

struct SoftwareCacheCleanItem {
    std::string key;
    std::string name;
    std::uint64_t freed_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;
};
VANTOREL_RECORD(SoftwareCacheCleanItem);

struct SoftwareCacheCleanResult {
    std::vector<SoftwareCacheCleanItem> cleaned;
    std::uint64_t freed_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t cleaned_at = 0;
    std::string error;
};
VANTOREL_RECORD(SoftwareCacheCleanResult);

// ---------------------------------------------------------------------------------------------
// System logs

struct SystemLogExportResult {
    std::string path;
    std::uint32_t minutes = 0;
    std::uint64_t event_count = 0;
    std::uint64_t exported_at = 0;
    bool redacted = false;
};
VANTOREL_RECORD(SystemLogExportResult);

}  // namespace vantorel
