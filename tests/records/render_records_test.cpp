#include "records/render_records.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace render_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;

struct Case {
    std::string_view input;
    std::string_view message;
};

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VANTOREL_TEST_FIXTURES) + "/records/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr std::string_view default_options_text =
    R"({"blenderVersion":"","maxExecutable":"","engine":"eevee","resolution":1024,"previewFormat":"jpg",)"
    R"("previewBackground":"transparent","idleMode":false})";

// ---------------------------------------------------------------------------------------------
// Render options

TEST(ResourceRenderOptionsRecord, EmptyInputGivesTheDefaultsFromTextAndFromArguments) {
    for (std::string_view input : {"{}", "[]"}) {
        auto from_file = from_text<ResourceRenderOptions>(input);
        ASSERT_TRUE(from_file) << from_file.error();
        EXPECT_EQ(to_compact(*from_file), default_options_text) << input;
        auto from_arg = from_value<ResourceRenderOptions>(nlohmann::json::parse(input));
        ASSERT_TRUE(from_arg) << from_arg.error();
        EXPECT_EQ(to_compact(*from_arg), default_options_text) << input;
    }
    EXPECT_EQ(to_compact(default_render_options()), default_options_text);
}

TEST(ResourceRenderOptionsRecord, ValuesAreReadUnnormalised) {
    // Normalising belongs to the start of a run: the record keeps what it was given.
    auto r = from_value<ResourceRenderOptions>(nlohmann::json::parse(
        R"({"resolution":999,"engine":"VRAY","previewFormat":"PNG","previewBackground":" White ","extra":1})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->resolution, 999u);
    EXPECT_EQ(r->engine, "VRAY");
    EXPECT_EQ(r->preview_format, "PNG");
    EXPECT_EQ(r->preview_background, " White ");
    EXPECT_EQ(to_compact(*r),
              R"({"blenderVersion":"","maxExecutable":"","engine":"VRAY","resolution":999,"previewFormat":"PNG",)"
              R"("previewBackground":" White ","idleMode":false})");
}

TEST(ResourceRenderOptionsRecord, BadArgumentValues) {
    const Case cases[] = {
        {R"({"engine":null})", "invalid type: null, expected a string"},
        {R"({"resolution":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"resolution":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"resolution":512.0})", "invalid type: floating point `512.0`, expected u32"},
        {R"({"idleMode":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"("eevee")", "invalid type: string \"eevee\", expected struct ResourceRenderOptions"},
        {R"(["4.2","","eevee",1024,"jpg","transparent",false,1])", "invalid length 8, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<ResourceRenderOptions>(c.input), c.message) << c.input;
}

// ---------------------------------------------------------------------------------------------
// Queue file

ResourceRenderQueueStore sample_store() {
    ResourceRenderQueueStore store;
    ResourceRenderQueueItem item;
    item.resource_id = "r1";
    item.title = "Oak 木材";
    item.asset_type = "material";
    item.status = "pending";
    item.updated_at = 1700000000;
    item.source_path = "D:/lib/oak \"old\".blend";
    item.source_size = 2048;
    item.source_modified_at = 1699999999;
    item.renderer = "cycles";
    item.datablock = "Oak";
    store.items.push_back(item);
    store.running = true;
    store.stop_requested = true;
    store.owner_pid = 4242;
    store.options.blender_version = "4.2";
    store.options.engine = "workbench";
    store.options.resolution = 512;
    store.options.preview_format = "png";
    store.options.preview_background = "white";
    store.options.idle_mode = true;
    return store;
}

TEST(ResourceRenderQueueStoreRecord, EmptyObjectIsAnIdleQueue) {
    auto r = from_text<ResourceRenderQueueStore>("{}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->items.empty());
    EXPECT_FALSE(r->running);
    EXPECT_EQ(r->owner_pid, 0u);
    EXPECT_EQ(serialize_resource_render_queue_store(*r),
              std::string(R"({"items":[],"running":false,"paused":false,"pauseRequested":false,"stopRequested":false,)"
                          R"("idleMode":false,"ownerPid":0,"options":)") +
                  std::string(default_options_text) + R"(,"ownerStartTime":0})");
}

TEST(ResourceRenderQueueStoreRecord, ShortPositionalFormTakesTheLaterDefaults) {
    auto r = from_text<ResourceRenderQueueStore>("[[], true]");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->items.empty());
    EXPECT_TRUE(r->running);
    EXPECT_FALSE(r->paused);
    EXPECT_FALSE(r->stop_requested);
    EXPECT_EQ(r->owner_pid, 0u);
    EXPECT_EQ(to_compact(r->options), default_options_text);
    // The options inside may be positional too.
    auto nested = from_text<ResourceRenderQueueStore>(R"([[],false,false,false,false,false,7,["4.1"]])");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->owner_pid, 7u);
    EXPECT_EQ(nested->options.blender_version, "4.1");
    EXPECT_EQ(nested->options.resolution, 1024u);
    EXPECT_EQ(nested->owner_start_time, 0u);
}

TEST(ResourceRenderQueueStoreRecord, CompactFileAndIndentedUpgradeTextReadBackTheSame) {
    const auto store = sample_store();
    const auto compact = serialize_resource_render_queue_store(store);
    const auto pretty = serialize_resource_render_queue_store_pretty(store);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    EXPECT_EQ(pretty, read_fixture("render-queue-store-indented.json"));
    auto from_compact = from_text<ResourceRenderQueueStore>(compact);
    auto from_pretty = from_text<ResourceRenderQueueStore>(pretty);
    ASSERT_TRUE(from_compact) << from_compact.error();
    ASSERT_TRUE(from_pretty) << from_pretty.error();
    EXPECT_EQ(serialize_resource_render_queue_store(*from_compact), compact);
    EXPECT_EQ(serialize_resource_render_queue_store(*from_pretty), compact);
    EXPECT_EQ(from_pretty->items.at(0).title, "Oak 木材");
    EXPECT_EQ(from_pretty->items.at(0).source_path, "D:/lib/oak \"old\".blend");
    EXPECT_EQ(from_pretty->options.engine, "workbench");
}

TEST(ResourceRenderQueueStoreRecord, ItemsWithAndWithoutTheirTrailingFields) {
    auto r = from_text<ResourceRenderQueueStore>(
        R"({"items":[{"resourceId":"a","title":"t","assetType":"hdr","status":"failed","message":"m","updatedAt":5}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->items.size(), 1u);
    const auto& item = r->items[0];
    EXPECT_EQ(item.status, "failed");
    EXPECT_EQ(item.updated_at, 5u);
    EXPECT_EQ(item.source_path, "");
    EXPECT_EQ(item.source_size, 0u);
    EXPECT_EQ(item.source_modified_at, 0u);
    EXPECT_EQ(item.renderer, "");
    EXPECT_EQ(item.datablock, "");
    // Positionally the six required values are enough.
    auto positional = from_text<ResourceRenderQueueItem>(R"(["a","t","hdr","pending","",5])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->updated_at, 5u);
    EXPECT_EQ(positional->datablock, "");
}

TEST(ResourceRenderQueueStoreRecord, DamagedQueueFiles) {
    const Case cases[] = {
        {R"({"items":[{"resourceId":"a","title":"t","assetType":"hdr","status":"pending","message":""}]})",
         "missing field `updatedAt` at line 1 column 90"},
        {R"({"items":[{"resourceId":"a","assetType":"hdr"}]})", "missing field `title` at line 1 column 46"},
        {R"({"items":[["a","t","hdr","pending",""]]})",
         "invalid length 5, expected struct ResourceRenderQueueItem with 11 elements at line 1 column 38"},
        {R"({"ownerPid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"ownerPid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"options":{"engine":null}})", "invalid type: null, expected a string at line 1 column 25"},
        {R"({"options":"eevee"})", "invalid type: string \"eevee\", expected struct ResourceRenderOptions at line 1 column 18"},
        {R"({"running":true,"running":true})", "duplicate field `running` at line 1 column 25"},
        {R"({"items":[{"resourceId":"a","title":"t","assetType":"hdr","status":"pending","message":"","updatedAt":1,"renderer":null}]})",
         "invalid type: null, expected a string at line 1 column 119"},
        {R"([[],true,false,false,false,false,0,{},1,2])", "trailing characters at line 1 column 41"},
        {R"({"running":true} {})", "trailing characters at line 1 column 18"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<ResourceRenderQueueStore>(c.input), c.message) << c.input;
}

TEST(RenderQueueEvents, SnapshotAndPreviewProgressKeyOrder) {
    RenderQueueSnapshot snapshot;
    snapshot.workspace = "max";
    snapshot.items.push_back(sample_store().items.at(0));
    snapshot.running = true;
    snapshot.pause_requested = true;
    EXPECT_EQ(to_compact(snapshot),
              R"({"workspace":"max","items":[{"resourceId":"r1","title":"Oak 木材","assetType":"material",)"
              R"("status":"pending","message":"","updatedAt":1700000000,"sourcePath":"D:/lib/oak \"old\".blend",)"
              R"("sourceSize":2048,"sourceModifiedAt":1699999999,"renderer":"cycles","datablock":"Oak"}],)"
              R"("running":true,"paused":false,"pauseRequested":true,"stopRequested":false,"idleMode":false})");

    LocalPreviewProgress progress;
    progress.workspace = "blender";
    progress.running = true;
    progress.completed = std::numeric_limits<std::uint64_t>::max();
    progress.total = 3;
    progress.items.push_back(LocalPreviewItem{"r2", "completed", "C:/t.jpg", ""});
    EXPECT_EQ(to_compact(progress),
              R"({"workspace":"blender","paused":false,"running":true,"completed":18446744073709551615,"total":3,)"
              R"("items":[{"resourceId":"r2","status":"completed","thumbnailPath":"C:/t.jpg","previewPath":""}]})");
    EXPECT_EQ(to_compact(LocalPreviewProgress{}),
              R"({"workspace":"","paused":false,"running":false,"completed":0,"total":0,"items":[]})");
}

// ---------------------------------------------------------------------------------------------
// Preview cache

TEST(PreviewCacheStatusBuilder, LimitsPerProfileAndFreeSpace) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
    constexpr std::uint64_t reserve = 5 * gib;
    struct Row {
        std::string_view profile;
        std::uint64_t used;
        std::optional<std::uint64_t> free;
        std::string_view expected_profile;
        std::uint64_t configured;
        std::uint64_t effective;
        std::uint64_t pairs;
    };
    const Row rows[] = {
        // No free-space figure: the profile's limit holds.
        {"standard", 10, std::nullopt, "standard", 805'306'368, 805'306'368, 3000},
        {"highPerformance", 10, std::nullopt, "highPerformance", 3'221'225'472, 3'221'225'472, 12000},
        // Only exactly "highPerformance" selects the large profile.
        {"HighPerformance", 0, std::nullopt, "standard", 805'306'368, 805'306'368, 3000},
        {"highPerformance ", 0, std::nullopt, "standard", 805'306'368, 805'306'368, 3000},
        {"", 0, std::nullopt, "standard", 805'306'368, 805'306'368, 3000},
        // Free space below the reserve: nothing may be kept.
        {"highPerformance", 0, gib, "highPerformance", 3'221'225'472, 0, 12000},
        {"standard", 100, reserve - 100, "standard", 805'306'368, 0, 3000},
        {"standard", 0, 0, "standard", 805'306'368, 0, 3000},
        // Just above the reserve: used + free - reserve.
        {"standard", 100, reserve + 50, "standard", 805'306'368, 150, 3000},
        {"highPerformance", gib, reserve + gib, "highPerformance", 3'221'225'472, 2 * gib, 12000},
        // Plenty of space: the profile's limit.
        {"standard", 0, 100 * gib, "standard", 805'306'368, 805'306'368, 3000},
        // Sums saturate instead of wrapping.
        {"standard", top, top, "standard", 805'306'368, 805'306'368, 3000},
        {"highPerformance", top - 1, 2, "highPerformance", 3'221'225'472, 3'221'225'472, 12000},
    };
    for (const auto& row : rows) {
        const auto s = make_preview_cache_status(row.profile, row.used, 7, row.free);
        SCOPED_TRACE(std::string(row.profile) + " used " + std::to_string(row.used));
        EXPECT_EQ(s.profile, row.expected_profile);
        EXPECT_EQ(s.used_bytes, row.used);
        EXPECT_EQ(s.used_pairs, 7u);
        EXPECT_EQ(s.configured_max_bytes, row.configured);
        EXPECT_EQ(s.effective_max_bytes, row.effective);
        EXPECT_EQ(s.max_pairs, row.pairs);
        EXPECT_EQ(s.available_disk_bytes, row.free);
        EXPECT_EQ(s.safety_reserve_bytes, 5'368'709'120u);
    }
}

TEST(PreviewCacheStatusBuilder, WrittenWithEveryKeyAndNullForUnknownFreeSpace) {
    EXPECT_EQ(to_compact(make_preview_cache_status("standard", 1234, 2, std::nullopt)),
              R"({"profile":"standard","usedBytes":1234,"usedPairs":2,"configuredMaxBytes":805306368,)"
              R"("effectiveMaxBytes":805306368,"maxPairs":3000,"availableDiskBytes":null,"safetyReserveBytes":5368709120})");
    EXPECT_EQ(to_compact(make_preview_cache_status("highPerformance", 0, 0, 6'442'450'944)),
              R"({"profile":"highPerformance","usedBytes":0,"usedPairs":0,"configuredMaxBytes":3221225472,)"
              R"("effectiveMaxBytes":1073741824,"maxPairs":12000,"availableDiskBytes":6442450944,)"
              R"("safetyReserveBytes":5368709120})");
}

// ---------------------------------------------------------------------------------------------
// 3ds Max bridge files and reports

TEST(MaxBridgeFiles, RuntimeStatusAndSlotResultRead) {
    auto empty = from_text<MaxBridgeRuntimeStatus>("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->running);
    EXPECT_EQ(to_compact(*empty),
              R"({"bridgeVersion":"","processId":0,"running":false,"rendering":false,"updatedAt":0,"maxVersion":""})");

    auto full = from_text<MaxBridgeRuntimeStatus>(
        "{\r\n\"maxVersion\":\"2025\",\"processId\":4294967295,\"running\":true,\"updatedAt\":1700000000,"
        "\"bridgeVersion\":\"1.9.66\",\"heartbeat\":{\"n\":1}}");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(to_compact(*full),
              R"({"bridgeVersion":"1.9.66","processId":4294967295,"running":true,"rendering":false,)"
              R"("updatedAt":1700000000,"maxVersion":"2025"})");

    const Case cases[] = {
        {R"({"processId":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {R"({"running":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        {R"({"updatedAt":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 15"},
        {R"({"running":true,"running":false})", "duplicate field `running` at line 1 column 25"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<MaxBridgeRuntimeStatus>(c.input), c.message) << c.input;

    auto slot = from_text<MaxMaterialSlotImportResult>("{}");
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_FALSE(slot->success);
    EXPECT_EQ(to_compact(*slot), R"({"requestId":"","success":false,"name":"","message":""})");
    auto answered = from_text<MaxMaterialSlotImportResult>(R"(["req-1",true,"Brick"])");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(to_compact(*answered), R"({"requestId":"req-1","success":true,"name":"Brick","message":""})");
    EXPECT_EQ(text_outcome<MaxMaterialSlotImportResult>(R"({"success":"yes"})"),
              "invalid type: string \"yes\", expected a boolean at line 1 column 16");
}

TEST(MaxBridgeReports, WrittenForms) {
    MaxMaterialSlotDragEvent drag{"drop", {-12, 2147483647}};
    EXPECT_EQ(to_compact(drag), R"({"phase":"drop","position":{"x":-12,"y":2147483647}})");

    MaxBridgeStatus status;
    status.version = "2025";
    status.update_available = true;
    status.max_running = true;
    status.requires_max_close = true;
    EXPECT_EQ(status.bundled_version, max_bridge_bundled_version);
    EXPECT_EQ(to_compact(status),
              R"({"version":"2025","installed":false,"installDirectory":"","bridgeVersion":"","bundledVersion":"1.9.66",)"
              R"("updated":false,"updateError":"","updateAvailable":true,"requiresMaxClose":true,"maxRunning":true,)"
              R"("integrityOk":false,"integrityManifestPath":""})");

    BlenderBridgeStatus blender;
    blender.blender_version = "4.2";
    blender.installed = true;
    blender.install_directory = "C:\\Users\\a\\addons\\vantorel_bridge";
    blender.bundled_version = "2.0.1";
    EXPECT_EQ(to_compact(blender),
              R"({"blenderVersion":"4.2","installed":true,"installDirectory":"C:\\Users\\a\\addons\\vantorel_bridge",)"
              R"("bridgeVersion":"","bundledVersion":"2.0.1","updated":false,"updateError":"","integrityOk":false,)"
              R"("integrityManifestPath":""})");
}

// ---------------------------------------------------------------------------------------------
// Keyboard shortcuts

TEST(ShortcutRecords, ItemReadingRules) {
    auto no_description = from_text<ShortcutItem>(
        R"({"category":"编辑","context":"Object Mode","action":"Delete","shortcut":"X","command":"object.delete",)"
        R"("source":"Blender","sourceKind":"builtin"})");
    ASSERT_TRUE(no_description) << no_description.error();
    EXPECT_EQ(no_description->description, "");
    EXPECT_EQ(no_description->command, "object.delete");

    auto eight = from_text<ShortcutItem>(R"(["c","x","a","d","Ctrl+S","save","Max","builtin"])");
    ASSERT_TRUE(eight) << eight.error();
    EXPECT_EQ(eight->description, "d");
    EXPECT_EQ(eight->source_kind, "builtin");

    const Case cases[] = {
        {R"({"category":"c","context":"x","action":"a","shortcut":"s","source":"b","sourceKind":"plugin"})",
         "missing field `command` at line 1 column 93"},
        {R"({"description":"d"})", "missing field `category` at line 1 column 19"},
        // `description` is fourth and the later values are required: all eight are needed.
        {R"(["c","x","a","d","Ctrl+S","save","Max"])",
         "invalid length 7, expected struct ShortcutItem with 8 elements at line 1 column 39"},
        {R"(["c","x","a"])", "invalid length 3, expected struct ShortcutItem with 8 elements at line 1 column 13"},
        {R"({"category":"c","context":"x","action":"a","description":null,"shortcut":"s","command":"m","source":"b","sourceKind":"plugin"})",
         "invalid type: null, expected a string at line 1 column 61"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<ShortcutItem>(c.input), c.message) << c.input;
}

TEST(ShortcutRecords, SnapshotRequiresAllKeysAndWritesBothForms) {
    const Case cases[] = {
        {R"({"workspace":"max","version":"2025","fetchedAt":1})", "missing field `items` at line 1 column 50"},
        {R"({"items":[]})", "missing field `workspace` at line 1 column 12"},
        {R"(["max","2025",1])", "invalid length 3, expected struct ShortcutSnapshot with 4 elements at line 1 column 16"},
        {R"({"workspace":"max","version":"2025","fetchedAt":1,"items":[{"category":"c"}]})",
         "missing field `context` at line 1 column 75"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<ShortcutSnapshot>(c.input), c.message) << c.input;

    ShortcutSnapshot snapshot{"blender", "4.2", 1700000000,
                              {ShortcutItem{"雕刻", "Sculpt", "Draw", "", "X", "sculpt.brush", "Blender", "builtin"}}};
    const std::string compact = to_compact(snapshot);
    EXPECT_EQ(compact,
              R"({"workspace":"blender","version":"4.2","fetchedAt":1700000000,"items":[{"category":"雕刻",)"
              R"("context":"Sculpt","action":"Draw","description":"","shortcut":"X","command":"sculpt.brush",)"
              R"("source":"Blender","sourceKind":"builtin"}]})");
    const std::string pretty = serialize_shortcut_snapshot_pretty(snapshot);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"workspace\": \"blender\",\n"
              "  \"version\": \"4.2\",\n"
              "  \"fetchedAt\": 1700000000,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"category\": \"雕刻\",\n"
              "      \"context\": \"Sculpt\",\n"
              "      \"action\": \"Draw\",\n"
              "      \"description\": \"\",\n"
              "      \"shortcut\": \"X\",\n"
              "      \"command\": \"sculpt.brush\",\n"
              "      \"source\": \"Blender\",\n"
              "      \"sourceKind\": \"builtin\"\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = from_text<ShortcutSnapshot>(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_compact(*back), compact);
    EXPECT_EQ(serialize_shortcut_snapshot_pretty(ShortcutSnapshot{"max", "2025", 0, {}}),
              "{\n  \"workspace\": \"max\",\n  \"version\": \"2025\",\n  \"fetchedAt\": 0,\n  \"items\": []\n}");
}

// ---------------------------------------------------------------------------------------------
// Web API answer

TEST(ClientApiResponseRecord, PayloadIsWrittenWithSortedKeys) {
    ClientApiResponse response;
    response.status = 404;
    response.payload = nlohmann::json::parse(R"({"z":1,"a":{"y":[true,null,1.5],"b":"x"},"M":"é"})");
    EXPECT_EQ(to_compact(response), R"({"status":404,"payload":{"M":"é","a":{"b":"x","y":[true,null,1.5]},"z":1}})");
    EXPECT_EQ(to_compact(ClientApiResponse{}), R"({"status":0,"payload":null})");
    response.payload = nlohmann::json::array({3, "s"});
    EXPECT_EQ(to_compact(response), R"({"status":404,"payload":[3,"s"]})");
}

}  // namespace render_records_test
