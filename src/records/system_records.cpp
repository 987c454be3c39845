#include "records/system_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(EnglishLockSettings,
    VANTOREL_FIELD(target_input_method_id, "targetInputMethodId", OptionalDefaulted),
    VANTOREL_FIELD(chinese_input_method_id, "chineseInputMethodId", OptionalDefaulted),
    VANTOREL_FIELD(english_lock_mode, "englishLockMode", Defaulted),
    VANTOREL_FIELD(windows_input_preferences_applied, "windowsInputPreferencesApplied", Defaulted))

std::string serialize_english_lock_settings_pretty(const EnglishLockSettings& settings) {
    return json::to_pretty(settings);
}

VANTOREL_RECORD_TABLE(InputMethodLayout,
    VANTOREL_FIELD(id, "id", NotRead),
    VANTOREL_FIELD(name, "name", NotRead),
    VANTOREL_FIELD(is_english, "isEnglish", NotRead))

VANTOREL_RECORD_TABLE(InputMethodGuardStatus,
    VANTOREL_FIELD(enabled, "enabled", NotRead),
    VANTOREL_FIELD(supported, "supported", NotRead),
    VANTOREL_FIELD(active_app, "activeApp", NotRead),
    VANTOREL_FIELD(text_input_active, "textInputActive", NotRead),
    VANTOREL_FIELD(current_mode, "currentMode", NotRead),
    VANTOREL_FIELD(message, "message", NotRead),
    VANTOREL_FIELD(checked_at, "checkedAt", NotRead),
    VANTOREL_FIELD(target_input_method, "targetInputMethod", NotRead),
    VANTOREL_FIELD(chinese_input_method, "chineseInputMethod", NotRead),
    VANTOREL_FIELD(previous_input_method, "previousInputMethod", NotRead),
    VANTOREL_FIELD(lock_session_id, "lockSessionId", NotRead),
    VANTOREL_FIELD(restored, "restored", NotRead))

// `final_minute_notified` and `idle_checks` live in memory only and have no key.
VANTOREL_RECORD_TABLE(ShutdownPlan,
    VANTOREL_FIELD(active, "active", NotRead),
    VANTOREL_FIELD(mode, "mode", NotRead),
    VANTOREL_FIELD(condition, "condition", NotRead),
    VANTOREL_FIELD(target_at, "targetAt", NotRead),
    VANTOREL_FIELD(created_at, "createdAt", NotRead),
    VANTOREL_FIELD(message, "message", NotRead))

VANTOREL_RECORD_TABLE(HardwareConfigurationItem,
    VANTOREL_FIELD(label, "label", Required),
    VANTOREL_FIELD(value, "value", Required))

VANTOREL_RECORD_TABLE(HardwareConfigurationSection,
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(items, "items", Required))

VANTOREL_RECORD_TABLE(HardwareGpuProfile,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(vram_mib, "vramMiB", Defaulted),
    VANTOREL_FIELD(driver_version, "driverVersion", Defaulted),
    VANTOREL_FIELD(cuda_capable, "cudaCapable", Defaulted))

VANTOREL_RECORD_TABLE(SystemHardwareConfiguration,
    VANTOREL_FIELD(sampled_at, "sampledAt", Required),
    VANTOREL_FIELD(sections, "sections", Required),
    VANTOREL_FIELD(gpus, "gpus", Defaulted),
    VANTOREL_FIELD(memory_total_mib, "memoryTotalMiB", Defaulted),
    VANTOREL_FIELD(error, "error", Required))

VANTOREL_RECORD_TABLE(TemperatureSensor,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(kind, "kind", Required),
    VANTOREL_FIELD(temperature_c, "temperatureC", Required))

VANTOREL_RECORD_TABLE(TemperatureProbe,
    VANTOREL_FIELD(sensors, "sensors", Defaulted, WriteNever),
    VANTOREL_FIELD(error, "error", Defaulted, WriteNever))

VANTOREL_RECORD_TABLE(SystemTemperatureSnapshot,
    VANTOREL_FIELD(sampled_at, "sampledAt", NotRead),
    VANTOREL_FIELD(sensors, "sensors", NotRead),
    VANTOREL_FIELD(error, "error", NotRead))

VANTOREL_RECORD_TABLE(DotnetDesktopRuntimeStatus,
    VANTOREL_FIELD(installed, "installed", Required),
    VANTOREL_FIELD(version, "version", Required),
    VANTOREL_FIELD(required_major, "requiredMajor", Required))

VANTOREL_RECORD_TABLE(SystemPerformanceSnapshot,
    VANTOREL_FIELD(sampled_at, "sampledAt", NotRead),
    VANTOREL_FIELD(cpu_name, "cpuName", NotRead),
    VANTOREL_FIELD(cpu_percent, "cpuPercent", NotRead),
    VANTOREL_FIELD(gpu_name, "gpuName", NotRead),
    VANTOREL_FIELD(gpu_percent, "gpuPercent", NotRead),
    VANTOREL_FIELD(gpu_available, "gpuAvailable", NotRead),
    VANTOREL_FIELD(memory_used_bytes, "memoryUsedBytes", NotRead),
    VANTOREL_FIELD(memory_total_bytes, "memoryTotalBytes", NotRead),
    VANTOREL_FIELD(blender_running, "blenderRunning", NotRead),
    VANTOREL_FIELD(blender_rendering, "blenderRendering", NotRead),
    VANTOREL_FIELD(max_running, "maxRunning", NotRead),
    VANTOREL_FIELD(max_bridge_connected, "maxBridgeConnected", NotRead),
    VANTOREL_FIELD(max_rendering, "maxRendering", NotRead),
    VANTOREL_FIELD(preview_rendering, "previewRendering", NotRead))

VANTOREL_RECORD_TABLE(SystemIdleSnapshot,
    VANTOREL_FIELD(idle_seconds, "idleSeconds", NotRead),
    VANTOREL_FIELD(cpu_percent, "cpuPercent", NotRead),
    VANTOREL_FIELD(gpu_percent, "gpuPercent", NotRead),
    VANTOREL_FIELD(gpu_available, "gpuAvailable", NotRead))

VANTOREL_RECORD_TABLE(SoftwareCacheEntry,
    VANTOREL_FIELD(key, "key", NotRead),
    VANTOREL_FIELD(name, "name", NotRead),
    VANTOREL_FIELD(detail, "detail", NotRead),
    VANTOREL_FIELD(detected, "detected", NotRead),
    VANTOREL_FIELD(size_bytes, "sizeBytes", NotRead),
    VANTOREL_FIELD(file_count, "fileCount", NotRead))

VANTOREL_RECORD_TABLE(SoftwareCacheScan,
    VANTOREL_FIELD(entries, "entries", NotRead),
    VANTOREL_FIELD(total_bytes, "totalBytes", NotRead),
    VANTOREL_FIELD(total_files, "totalFiles", NotRead),
    VANTOREL_FIELD(scanned_at, "scannedAt", NotRead),
    VANTOREL_FIELD(error, "error", NotRead))

VANTOREL_RECORD_TABLE(SoftwareCacheCleanItem,
    VANTOREL_FIELD(key, "key", NotRead),
    VANTOREL_FIELD(name, "name", NotRead),
    VANTOREL_FIELD(freed_bytes, "freedBytes", NotRead),
    VANTOREL_FIELD(file_count, "fileCount", NotRead),
    VANTOREL_FIELD(skipped_count, "skippedCount", NotRead))

VANTOREL_RECORD_TABLE(SoftwareCacheCleanResult,
    VANTOREL_FIELD(cleaned, "cleaned", NotRead),
    VANTOREL_FIELD(freed_bytes, "freedBytes", NotRead),
    VANTOREL_FIELD(file_count, "fileCount", NotRead),
    VANTOREL_FIELD(skipped_count, "skippedCount", NotRead),
    VANTOREL_FIELD(cleaned_at, "cleanedAt", NotRead),
    VANTOREL_FIELD(error, "error", NotRead))

VANTOREL_RECORD_TABLE(SystemLogExportResult,
    VANTOREL_FIELD(path, "path", NotRead),
    VANTOREL_FIELD(minutes, "minutes", NotRead),
    VANTOREL_FIELD(event_count, "eventCount", NotRead),
    VANTOREL_FIELD(exported_at, "exportedAt", NotRead),
    VANTOREL_FIELD(redacted, "redacted", NotRead))

}  // namespace vantorel
