#include "records/system_records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "support/record_outcome.hpp"

namespace system_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::to_compact;
using vantorel::json::to_pretty;

struct Case {
    std::string_view input;
    std::string_view message;
};

// ---------------------------------------------------------------------------------------------
// english-lock.json

constexpr std::string_view default_english_lock_text =
    "{\n"
    "  \"targetInputMethodId\": null,\n"
    "  \"chineseInputMethodId\": null,\n"
    "  \"englishLockMode\": \"direct\",\n"
    "  \"windowsInputPreferencesApplied\": false\n"
    "}";

TEST(EnglishLockSettingsRecord, EmptyObjectOrArrayReadsTheDefaultsAndWritesFourKeys) {
    for (std::string_view input : {"{}", "[]", " {\"other\":[1,2]} "}) {
        auto r = from_text<EnglishLockSettings>(input);
        ASSERT_TRUE(r) << input << ": " << r.error();
        EXPECT_FALSE(r->target_input_method_id) << input;
        EXPECT_FALSE(r->chinese_input_method_id) << input;
        EXPECT_EQ(r->english_lock_mode, "direct") << input;
        EXPECT_FALSE(r->windows_input_preferences_applied) << input;
        EXPECT_EQ(serialize_english_lock_settings_pretty(*r), default_english_lock_text) << input;
    }
}

TEST(EnglishLockSettingsRecord, ValuesAreKeptAsWritten) {
    struct Row {
        std::string_view input;
        std::optional<std::string> target;
        std::optional<std::string> chinese;
        std::string_view mode;
        bool applied;
    };
    const Row rows[] = {
        // Only a missing mode reads as "direct"; empty and blank texts are kept for the loader.
        {R"({"englishLockMode":""})", std::nullopt, std::nullopt, "", false},
        {R"({"englishLockMode":"  "})", std::nullopt, std::nullopt, "  ", false},
        {R"({"englishLockMode":"Legacy"})", std::nullopt, std::nullopt, "Legacy", false},
        {R"({"targetInputMethodId":null,"chineseInputMethodId":"0804:{81D4E9C9}"})", std::nullopt,
         "0804:{81D4E9C9}", "direct", false},
        {R"(["00000409"])", "00000409", std::nullopt, "direct", false},
        {R"([null,"0804","legacy",true])", std::nullopt, "0804", "legacy", true},
    };
    for (const auto& row : rows) {
        auto r = from_text<EnglishLockSettings>(row.input);
        ASSERT_TRUE(r) << row.input << ": " << r.error();
        EXPECT_EQ(r->target_input_method_id, row.target) << row.input;
        EXPECT_EQ(r->chinese_input_method_id, row.chinese) << row.input;
        EXPECT_EQ(r->english_lock_mode, row.mode) << row.input;
        EXPECT_EQ(r->windows_input_preferences_applied, row.applied) << row.input;
    }
    EnglishLockSettings settings;
    settings.target_input_method_id = "00000409";
    settings.english_lock_mode = "";
    settings.windows_input_preferences_applied = true;
    const auto text = serialize_english_lock_settings_pretty(settings);
    EXPECT_EQ(text,
              "{\n"
              "  \"targetInputMethodId\": \"00000409\",\n"
              "  \"chineseInputMethodId\": null,\n"
              "  \"englishLockMode\": \"\",\n"
              "  \"windowsInputPreferencesApplied\": true\n"
              "}");
    auto back = from_text<EnglishLockSettings>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(serialize_english_lock_settings_pretty(*back), text);
}

TEST(EnglishLockSettingsRecord, UnreadableFiles) {
    const Case cases[] = {
        {R"({"englishLockMode":null})", "invalid type: null, expected a string at line 1 column 23"},
        {R"({"targetInputMethodId":409})", "invalid type: integer `409`, expected a string at line 1 column 26"},
        {R"({"windowsInputPreferencesApplied":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 40"},
        {"{\n  \"englishLockMode\": \"direct\",\n  \"englishLockMode\": \"direct\"\n}",
         "duplicate field `englishLockMode` at line 3 column 19"},
        {R"([null,null,"direct",false,1])", "trailing characters at line 1 column 27"},
        {R"("direct")", "invalid type: string \"direct\", expected struct EnglishLockSettings at line 1 column 8"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<EnglishLockSettings>(c.input), c.message) << c.input;
}

// ---------------------------------------------------------------------------------------------
// Hardware report

TEST(HardwareReportRecord, MinimalReportReads) {
    auto r = from_text<SystemHardwareConfiguration>(R"({"sections":[],"sampledAt":1700000000,"error":""})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sampled_at, 1700000000u);
    EXPECT_TRUE(r->sections.empty());
    EXPECT_TRUE(r->gpus.empty());
    EXPECT_EQ(r->memory_total_mib, 0u);
    EXPECT_EQ(r->error, "");

    auto gpu = from_text<HardwareGpuProfile>(R"({"name":"NVIDIA GeForce RTX 4090"})");
    ASSERT_TRUE(gpu) << gpu.error();
    EXPECT_EQ(gpu->vram_mib, 0u);
    EXPECT_EQ(gpu->driver_version, "");
    EXPECT_FALSE(gpu->cuda_capable);
    auto positional_gpu = from_text<HardwareGpuProfile>(R"(["Intel Arc"])");
    ASSERT_TRUE(positional_gpu) << positional_gpu.error();
    EXPECT_EQ(positional_gpu->name, "Intel Arc");
}

TEST(HardwareReportRecord, BadReports) {
    const Case cases[] = {
        {R"({"sampledAt":1,"sections":[]})", "missing field `error` at line 1 column 29"},
        // Several keys missing: the first in table order is named.
        {R"({"gpus":[]})", "missing field `sampledAt` at line 1 column 11"},
        {R"({"error":"x"})", "missing field `sampledAt` at line 1 column 13"},
        {R"({"error":"x","sampledAt":1})", "missing field `sections` at line 1 column 27"},
        {R"({"memoryTotalMiB":0,"sections":[]})", "missing field `sampledAt` at line 1 column 34"},
        // `error` is last, so the positional form needs all five values.
        {R"([1,[],[],0])", "invalid length 4, expected struct SystemHardwareConfiguration with 5 elements at line 1 column 11"},
        {R"([1,[]])", "invalid length 2, expected struct SystemHardwareConfiguration with 5 elements at line 1 column 6"},
        {R"({"sampledAt":1,"sections":[{"title":"处理器"}],"error":""})", "missing field `items` at line 1 column 48"},
        {R"({"sampledAt":1,"sections":[{"title":"t","items":[{"label":"型号"}]}],"error":""})",
         "missing field `value` at line 1 column 67"},
        {R"({"sampledAt":1,"sections":[],"gpus":[{"vramMiB":8192}],"error":""})",
         "missing field `name` at line 1 column 53"},
        {R"({"sampledAt":1,"sections":[],"gpus":[[]],"error":""})",
         "invalid length 0, expected struct HardwareGpuProfile with 4 elements at line 1 column 39"},
        {R"({"sampledAt":1,"sections":[],"memoryTotalMiB":-1,"error":""})",
         "invalid value: integer `-1`, expected u64 at line 1 column 48"},
        {R"({"sampledAt":1,"sections":[],"error":null})", "invalid type: null, expected a string at line 1 column 41"},
        {R"({"sampledAt":1.5,"sections":[],"error":""})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<SystemHardwareConfiguration>(c.input), c.message) << c.input;
}

TEST(HardwareReportRecord, FullReportRoundTrip) {
    const std::string text =
        R"({"sampledAt":1700000000,"sections":[{"title":"处理器","items":[{"label":"型号","value":"AMD Ryzen 9"},)"
        R"({"label":"核心","value":"16"}]},{"title":"内存","items":[]}],"gpus":[{"name":"RTX 4090","vramMiB":24564,)"
        R"("driverVersion":"551.86","cudaCapable":true}],"memoryTotalMiB":65536,"error":""})";
    auto r = from_text<SystemHardwareConfiguration>(text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->sections.size(), 2u);
    EXPECT_EQ(r->sections[0].items.at(1).value, "16");
    EXPECT_TRUE(r->gpus.at(0).cuda_capable);
    EXPECT_EQ(to_compact(*r), text);
    auto positional = from_text<SystemHardwareConfiguration>(R"([5,[["t",[["l","v"]]]],[["g",1,"d",true]],2,"e"])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(to_compact(*positional),
              R"({"sampledAt":5,"sections":[{"title":"t","items":[{"label":"l","value":"v"}]}],)"
              R"("gpus":[{"name":"g","vramMiB":1,"driverVersion":"d","cudaCapable":true}],"memoryTotalMiB":2,"error":"e"})");
}

// ---------------------------------------------------------------------------------------------
// Temperatures

TEST(TemperatureRecords, ProbeReading) {
    auto empty = from_text<TemperatureProbe>("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->sensors.empty());
    EXPECT_EQ(empty->error, "");

    auto probe = from_text<TemperatureProbe>(
        R"({"sensors":[{"name":"CPU Package","kind":"cpu","temperatureC":54.5},{"name":"GPU","kind":"gpu","temperatureC":61}],"error":"x"})");
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_EQ(probe->sensors.size(), 2u);
    EXPECT_EQ(probe->sensors[0].temperature_c, 54.5);
    EXPECT_EQ(probe->sensors[1].temperature_c, 61.0);
    EXPECT_EQ(probe->error, "x");

    const Case cases[] = {
        // One sensor without `kind` fails the whole probe.
        {R"({"sensors":[{"name":"a","kind":"cpu","temperatureC":40},{"name":"b","temperatureC":41}]})",
         "missing field `kind` at line 1 column 86"},
        {R"({"sensors":[{"temperatureC":41}]})", "missing field `name` at line 1 column 31"},
        {R"({"sensors":[{"name":"a","kind":"cpu"}]})", "missing field `temperatureC` at line 1 column 37"},
        {R"({"sensors":[{"name":"a","kind":"cpu","temperatureC":null}]})",
         "invalid type: null, expected f64 at line 1 column 56"},
        {R"({"sensors":[{"name":"a","kind":"cpu","temperatureC":"40"}]})",
         "invalid type: string \"40\", expected f64 at line 1 column 56"},
        {R"({"sensors":[["a","cpu"]]})", "invalid length 2, expected struct TemperatureSensor with 3 elements at line 1 column 23"},
        {R"({"sensors":null})", "invalid type: null, expected a sequence at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<TemperatureProbe>(c.input), c.message) << c.input;
}

TEST(TemperatureRecords, NonFiniteReadingsAreWrittenAsNull) {
    SystemTemperatureSnapshot snapshot;
    snapshot.sampled_at = 1700000000;
    snapshot.sensors = {TemperatureSensor{"CPU", "cpu", 45.0}, TemperatureSensor{"NVMe", "storage", std::nan("")},
                        TemperatureSensor{"GPU", "gpu", -std::numeric_limits<double>::infinity()},
                        TemperatureSensor{"Board", "system", 37.3}};
    EXPECT_EQ(to_compact(snapshot),
              R"({"sampledAt":1700000000,"sensors":[{"name":"CPU","kind":"cpu","temperatureC":45.0},)"
              R"({"name":"NVMe","kind":"storage","temperatureC":null},{"name":"GPU","kind":"gpu","temperatureC":null},)"
              R"({"name":"Board","kind":"system","temperatureC":37.3}],"error":""})");
}

// ---------------------------------------------------------------------------------------------
// Written-only results

TEST(SystemSnapshots, NonFiniteLoadsAreWrittenAsNull) {
    SystemPerformanceSnapshot perf;
    perf.sampled_at = 1700000000;
    perf.cpu_name = "处理器";
    perf.cpu_percent = std::nan("");
    perf.gpu_name = "显卡";
    perf.gpu_percent = 12.5;
    perf.gpu_available = true;
    perf.memory_used_bytes = 8'589'934'592;
    perf.memory_total_bytes = 17'179'869'184;
    perf.max_bridge_connected = true;
    perf.preview_rendering = true;
    EXPECT_EQ(to_compact(perf),
              R"({"sampledAt":1700000000,"cpuName":"处理器","cpuPercent":null,"gpuName":"显卡","gpuPercent":12.5,)"
              R"("gpuAvailable":true,"memoryUsedBytes":8589934592,"memoryTotalBytes":17179869184,)"
              R"("blenderRunning":false,"blenderRendering":false,"maxRunning":false,"maxBridgeConnected":true,)"
              R"("maxRendering":false,"previewRendering":true})");

    SystemIdleSnapshot idle{300, 3.0, std::numeric_limits<double>::infinity(), false};
    EXPECT_EQ(to_compact(idle), R"({"idleSeconds":300,"cpuPercent":3.0,"gpuPercent":null,"gpuAvailable":false})");
}

TEST(SystemSnapshots, EmptyShutdownPlanAndInMemoryFields) {
    EXPECT_EQ(to_compact(ShutdownPlan{}),
              R"({"active":false,"mode":"","condition":"","targetAt":0,"createdAt":0,"message":""})");
    ShutdownPlan plan;
    plan.active = true;
    plan.mode = "render";
    plan.condition = "blender";
    plan.created_at = 1700000000;
    plan.message = "等待Blender 渲染完成";
    plan.final_minute_notified = true;
    plan.idle_checks = 255;
    EXPECT_EQ(to_compact(plan),
              R"({"active":true,"mode":"render","condition":"blender","targetAt":0,"createdAt":1700000000,)"
              R"("message":"等待Blender 渲染完成"})");
}

TEST(SystemSnapshots, GuardStatusWritesAbsentLayoutsAsNull) {
    InputMethodGuardStatus status;
    status.enabled = true;
    status.supported = true;
    status.active_app = "3ds Max";
    status.current_mode = "english";
    status.message = "英文锁定已启用";
    status.checked_at = 1700000000;
    status.target_input_method = InputMethodLayout{"00000409", "English (United States)", true};
    status.lock_session_id = 3;
    EXPECT_EQ(to_compact(status),
              R"({"enabled":true,"supported":true,"activeApp":"3ds Max","textInputActive":false,"currentMode":"english",)"
              R"("message":"英文锁定已启用","checkedAt":1700000000,)"
              R"j("targetInputMethod":{"id":"00000409","name":"English (United States)","isEnglish":true},)j"
              R"("chineseInputMethod":null,"previousInputMethod":null,"lockSessionId":3,"restored":false})");
}

TEST(SystemSnapshots, CacheAndLogResults) {
    SoftwareCacheScan scan;
    scan.entries.push_back(SoftwareCacheEntry{"chrome", "Google Chrome", "浏览器缓存", true, 1024, 3});
    scan.total_bytes = std::numeric_limits<std::uint64_t>::max();
    scan.total_files = 3;
    scan.scanned_at = 1700000000;
    EXPECT_EQ(to_compact(scan),
              R"({"entries":[{"key":"chrome","name":"Google Chrome","detail":"浏览器缓存","detected":true,"sizeBytes":1024,)"
              R"("fileCount":3}],"totalBytes":18446744073709551615,"totalFiles":3,"scannedAt":1700000000,"error":""})");

    SoftwareCacheCleanResult clean;
    clean.cleaned.push_back(SoftwareCacheCleanItem{"edge", "Microsoft Edge", 10, 2, 1});
    clean.freed_bytes = 10;
    clean.file_count = 2;
    clean.skipped_count = 1;
    clean.cleaned_at = 5;
    EXPECT_EQ(to_compact(clean),
              R"({"cleaned":[{"key":"edge","name":"Microsoft Edge","freedBytes":10,"fileCount":2,"skippedCount":1}],)"
              R"("freedBytes":10,"fileCount":2,"skippedCount":1,"cleanedAt":5,"error":""})");

    SystemLogExportResult log{"C:/logs/system.evtx.txt", 60, 1200, 1700000000, true};
    EXPECT_EQ(to_compact(log),
              R"({"path":"C:/logs/system.evtx.txt","minutes":60,"eventCount":1200,"exportedAt":1700000000,"redacted":true})");
}

}  // namespace system_records_test
