/*
 * Checks the add-on preset store at three levels: pure functions on a JSON document, functions
 * that read and change files in a folder, and the commands that reach them through a dispatcher. A
 * fixed clock and the process id make new ids and times predictable, so expected documents are
 * written with marks that expand fills in before the comparison. The document tests call
 * apply_addon_preset_action in memory, while the file tests go through a fixture with its own
 * scratch folder and also look at the bytes and file names left behind. Most comparisons use
 * dumped text, so the order of members counts as well as their values.
 */
#include "dcc/blender_addon_presets.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "dcc/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;
using Json = PresetDocument;
using test::ScratchDir;

constexpr std::uint64_t now_seconds = 1'700'000'000;
// The same instant as now_seconds with a fraction added. The two must change together, because
// fixed_id passes both while the code under test derives them from one clock value.
constexpr std::uint64_t now_nanos = 1'700'000'000'123'456'789;

std::chrono::system_clock::time_point fixed_time() {
    // The cast is needed because the tick of system_clock differs between platforms. With ticks
    // coarser than a nanosecond the last digits would be cut, and fixed_id, which uses now_nanos
    // uncut, would no longer match.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_nanos)));
}

PresetClock fixed_clock() {
    return [] { return fixed_time(); };
}

// The id a create makes with the fixed clock in this process.
std::string fixed_id() { return addon_preset_id(now_seconds, static_cast<std::uint32_t>(::getpid()), now_nanos); }

// `text` with "$ID" standing for the id a create makes and "$T" for now.
std::string expand(std::string text) {
    // Each search starts again from the beginning of the text, which ends only because neither an
    // id nor a decimal number contains a mark. A new mark whose value contained the mark itself
    // would loop forever.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"$ID", fixed_id()}, {"$T", std::to_string(now_seconds)}})
        for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark))
            text.replace(pos, mark.size(), value);
    return text;
}

// The failure message of a result; "" for a success.
template <class T>
std::string message_of(const std::expected<T, std::string>& result) {
    // A failure with an empty message would look like a success here, so tests that expect success
    // check the result itself.
    return result ? std::string() : result.error();
}

// Parsing and dumping removes the line breaks and spaces of the raw literals but keeps the order
// of members. Marks are expanded first, because a bare $T is not valid JSON.
std::string normalised(const std::string& json_text) { return Json::parse(expand(json_text)).dump(); }

// A document whose presets are "p0" … "p<count-1>".
Json document_with_presets(std::size_t count) {
    // The presets carry an id and nothing else, so tests that add to them also cover a preset
    // without an "addons" member.
    Json document = default_blender_addon_presets();
    for (std::size_t i = 0; i < count; ++i) document["presets"].push_back(Json{{"id", "p" + std::to_string(i)}});
    return document;
}

// Modules run from m<first> to m<first+count-1>: addon_items(390, 11) gives m390 to m400. Adjacent
// ranges therefore never share a module and are not taken for duplicates.
Json addon_items(std::size_t first, std::size_t count) {
    Json items = Json::array();
    for (std::size_t i = first; i < first + count; ++i) items.push_back(Json{{"module", "m" + std::to_string(i)}});
    return items;
}

// GoogleTest builds a new fixture object for each test, so scratch_ and the files below it are not
// shared between tests.
class PresetFiles : public ::testing::Test {
protected:
    fs::path folder() const { return scratch_ / "vantorel" / "blender"; }
    fs::path file() const { return blender_addon_presets_path(folder()); }
    void write(const std::string& bytes) const { ScratchDir::write_at(file(), bytes); }
    std::string read() const { return ScratchDir::read(file()); }
    // The payload must be valid JSON text, since the parse throws otherwise. Tests that need a
    // malformed preset file put its bytes there with write() instead.
    std::expected<Json, std::string> mutate(std::string_view action, const std::string& payload) const {
        return mutate_blender_addon_presets(folder(), action, nlohmann::json::parse(payload), fixed_clock());
    }

    ScratchDir scratch_;
};

TEST(BlenderAddonPresetTexts, CappedTrimmedText) {
    const nlohmann::json object = nlohmann::json::parse(R"({"a":"  ab \u3000","b":"中文字符","c":7,"d":"😀x😀"})");
    // A missing key is passed as a null pointer and a present one as a pointer to its value, so
    // both ways of having no text can be tried.
    const auto capped = [&](const char* key, std::size_t limit) {
        const auto found = object.find(key);
        return capped_trimmed_text(found == object.end() ? nullptr : &*found, limit);
    };
    EXPECT_EQ(capped("a", 60), "ab");
    // The limit counts characters, not bytes: these two characters already take six bytes in
    // UTF-8.
    EXPECT_EQ(capped("b", 2), "中文");
    // An emoji counts as one although it needs two UTF-16 units. Counting units would use up the
    // limit of 2 on the emoji alone and lose the "x".
    EXPECT_EQ(capped("d", 2), "😀x");
    EXPECT_EQ(capped("c", 60), "");
    EXPECT_EQ(capped("missing", 60), "");
    EXPECT_EQ(capped("a", 0), "");
}

TEST(BlenderAddonPresetIds, FixedBytesGiveAFixedId) {
    // Pins the id for literal inputs, with 4242 in place of the real process id. A change to the
    // way the id is derived or formatted shows up here, whereas tests using fixed_id would change
    // along with it.
    EXPECT_EQ(addon_preset_id(1'700'000'000, 4242, 1'700'000'000'123'456'789), "p_9aa226090d19f763");
    // The clock is read twice: seconds first, then nanoseconds.
    std::vector<std::chrono::system_clock::time_point> times = {fixed_time(), fixed_time() + std::chrono::seconds(5)};
    std::size_t reads = 0;
    Json document = default_blender_addon_presets();
    // The first read gives the fixed time and later ones a time five seconds on. The index stops
    // at the last entry, so an unexpected extra read fails the count below instead of running past
    // the vector.
    const PresetClock clock = [&] { return times[std::min(reads++, times.size() - 1)]; };
    ASSERT_TRUE(apply_addon_preset_action(document, "create", nlohmann::json::object(), clock));
    EXPECT_EQ(reads, 3u);  // now, then the id's seconds and nanoseconds
    // The id comes from the later reads, hence five seconds more in both units, while createdAt
    // keeps the time of the first read.
    EXPECT_EQ(document["presets"][0]["id"],
              addon_preset_id(now_seconds + 5, static_cast<std::uint32_t>(::getpid()), now_nanos + 5'000'000'000));
    EXPECT_EQ(document["presets"][0]["createdAt"], now_seconds);
}

TEST_F(PresetFiles, ReadingRepairsOrDefaults) {
    const std::string default_text = default_blender_addon_presets().dump();
    EXPECT_EQ(default_text,
              R"({"version":2,"updatedAt":0,"revision":0,"defaultPresetId":"","presets":[],"removedPresets":[]})");
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The opening text of the oversized case is 13 bytes, so max - 13 spaces and the closing brace
    // make max + 1. The last case opens with 6 bytes, and max - 7 spaces plus the brace give
    // exactly max. Repair changes members in place and appends absent ones in the order presets,
    // removedPresets, version. A default id that matches no preset is left alone.
    const std::vector<Case> cases = {
        {"oversized", "{\"presets\":[]" + std::string(blender_addon_presets_max_bytes - 13, ' ') + "}", default_text},
        {"not JSON", "{\"presets\":", default_text},
        {"not an object", "[1]", default_text},
        {"not UTF-8", "{\"presets\":[],\"x\":\"\xff\"}", default_text},
        {"presets an object, other keys kept in order",
         R"({"z":1,"presets":{"a":1},"version":7,"defaultPresetId":"q","removedPresets":[1]})",
         R"({"z":1,"presets":[],"version":2,"defaultPresetId":"q","removedPresets":[1]})"},
        {"nothing added but the arrays and the version", R"({"revision":"x"})",
         R"({"revision":"x","presets":[],"removedPresets":[],"version":2})"},
        {"at the size limit", "{\"a\":1" + std::string(blender_addon_presets_max_bytes - 7, ' ') + "}",
         R"({"a":1,"presets":[],"removedPresets":[],"version":2})"},
    };
    // Guards the padding arithmetic above: if an opening text is edited, these checks fail before
    // the cases stop testing the boundary.
    EXPECT_EQ(cases[0].bytes.size(), blender_addon_presets_max_bytes + 1);
    EXPECT_EQ(cases.back().bytes.size(), blender_addon_presets_max_bytes);
    // Has to run before the loop, whose first write creates the file.
    EXPECT_EQ(load_blender_addon_presets(folder()).dump(), default_text);  // missing
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        EXPECT_EQ(load_blender_addon_presets(folder()).dump(), c.expected);
    }
}

TEST(BlenderAddonPresetActions, ActionsGiveADocumentOrAMessage) {
    // The loose string, the entry without a module and the unknown members "x" and "extra" are
    // there to show that an action carries content it does not understand through unchanged.
    const std::string two = R"({"version":2,"revision":5,"defaultPresetId":"a","presets":[
        {"id":"a","name":"A","addons":[{"module":"m1","source":{"pluginId":"p1"}},"loose",{"name":"no module"}]},
        {"id":"b","name":"B","x":1}],"removedPresets":[],"extra":true})";
    struct Case {
        const char* name;
        std::string document;
        const char* action;
        std::string payload;
        std::string expected;  // a document, or the message
    };
    // The expected entry for m2, with members in the order they are created. The flat pluginId and
    // versionId of the payload end up inside "source", and fields the payload lacks become empty
    // text.
    const std::string added_m2 =
        R"({"module":"m2","name":"Two","version":"1.0","kind":"extension","repo":"","minBlender":"",)"
        R"("source":{"type":"manager","pluginId":"p2","versionId":"v2","repoUrl":"","packageName":""},)"
        R"("keymaps":[],"addedAt":$T,"updatedAt":$T})";
    // With no name given, the module serves as the name. The payload's kind is "Extension" with a
    // capital, which is not recognised, so the entry falls back to "addon".
    const std::string added_m3 =
        R"({"module":"m3","name":"m3","version":"","kind":"addon","repo":"","minBlender":"",)"
        R"("source":{"type":"manager","pluginId":"","versionId":"","repoUrl":"","packageName":""},)"
        R"("keymaps":[],"addedAt":$T,"updatedAt":$T})";
    // In the first case the version is trimmed and then cut to 20 characters,
    // "4.2.1-alpha-long-ver". In the long addAddons case nine items yield two entries: m2 and m3
    // are added, the second m2 and the m1 repeat a module, three items have no usable module, and
    // both m9 items repeat a plug-in id. One of those ids, " p2 ", matches only after trimming and
    // only because m2 was added earlier in the same call, so new entries must join the duplicate
    // check at once.
    const std::vector<Case> cases = {
        {"the first preset becomes the default", R"({"presets":[],"removedPresets":[]})", "create",
         R"({"name":"  Mine ","blenderVersion":" 4.2.1-alpha-long-version-text "})",
         R"({"presets":[{"id":"$ID","name":"Mine","blenderVersion":"4.2.1-alpha-long-ver","addons":[],)"
         R"("createdAt":$T,"updatedAt":$T}],"removedPresets":[],"defaultPresetId":"$ID"})"},
        {"a name of spaces; the default stays", two, "create", R"({"name":"   "})",
         R"({"version":2,"revision":5,"defaultPresetId":"a","presets":[
        {"id":"a","name":"A","addons":[{"module":"m1","source":{"pluginId":"p1"}},"loose",{"name":"no module"}]},
        {"id":"b","name":"B","x":1},{"id":"$ID","name":"我的预设","blenderVersion":"","addons":[],"createdAt":$T,)"
         R"("updatedAt":$T}],"removedPresets":[],"extra":true})"},
        {"create with a payload that is not an object", R"({"presets":[],"defaultPresetId":" "})", "create", "[1]",
         R"({"presets":[{"id":"$ID","name":"我的预设","blenderVersion":"","addons":[],"createdAt":$T,"updatedAt":$T}],)"
         R"("defaultPresetId":"$ID"})"},
        {"rename: the empty name is checked first", two, "rename", R"({"presetId":"zz","name":" "})", "预设名称不能为空"},
        {"rename an unknown id", two, "rename", R"({"presetId":"zz","name":"N"})", "预设不存在"},
        {"rename", R"({"presets":[{"id":1},"b",{"id":"b","name":"B"}]})", "rename", R"({"presetId":" b ","name":"N"})",
         R"({"presets":[{"id":1},"b",{"id":"b","name":"N","updatedAt":$T}]})"},
        {"delete an unknown id", two, "delete", R"({"presetId":"zz"})", "预设不存在"},
        {"setDefault an unknown id", two, "setDefault", R"({"presetId":"zz"})", "预设不存在"},
        {"addAddons to an unknown id", two, "addAddons", R"({"presetId":"zz","addons":[]})", "预设不存在"},
        {"removeAddon of an unknown id", two, "removeAddon", R"({"presetId":"zz","module":"m1"})", "预设不存在"},
        {"delete the default: the first remaining one follows",
         R"({"defaultPresetId":" a ","presets":[{"id":"a"},{"id":"b"}],"removedPresets":[]})", "delete",
         R"({"presetId":"a"})",
         R"({"defaultPresetId":"b","presets":[{"id":"b"}],"removedPresets":[{"id":"a","at":$T}]})"},
        {"delete the last preset, the default", R"({"defaultPresetId":"a","presets":[{"id":"a"}]})", "delete",
         R"({"presetId":"a"})", R"({"defaultPresetId":"","presets":[],"removedPresets":[{"id":"a","at":$T}]})"},
        {"delete the default before a preset without a text id",
         R"({"defaultPresetId":"a","presets":[{"id":"a"},{"id":3}],"removedPresets":"x"})", "delete",
         R"({"presetId":"a"})", R"({"defaultPresetId":"","presets":[{"id":3}],"removedPresets":[{"id":"a","at":$T}]})"},
        {"delete another preset: the default stays", R"({"defaultPresetId":"a","presets":[{"id":"a"},{"id":"b"}]})",
         "delete", R"({"presetId":"b"})",
         R"({"defaultPresetId":"a","presets":[{"id":"a"}],"removedPresets":[{"id":"b","at":$T}]})"},
        {"setDefault", two, "setDefault", R"({"presetId":"b"})",
         R"({"version":2,"revision":5,"defaultPresetId":"b","presets":[
        {"id":"a","name":"A","addons":[{"module":"m1","source":{"pluginId":"p1"}},"loose",{"name":"no module"}]},
        {"id":"b","name":"B","x":1}],"removedPresets":[],"extra":true})"},
        {"addAddons: duplicates by module and by plug-in id, empty modules skipped",
         R"({"presets":[{"id":"a","addons":[{"module":"m1","source":{"pluginId":"p1"}},"loose"]}]})", "addAddons",
         R"({"presetId":"a","addons":[{"module":"m2","name":"Two","version":"1.0","kind":"extension","pluginId":"p2",)"
         R"("versionId":"v2"},{"module":"m2"},{"module":"  "},{"name":"no module"},7,{"module":"m9","pluginId":"p1"},)"
         R"({"module":"m9","pluginId":" p2 "},{"module":"m3","kind":"Extension"},{"module":"m1","pluginId":"new"}]})",
         R"({"presets":[{"id":"a","addons":[{"module":"m1","source":{"pluginId":"p1"}},"loose",)" + added_m2 + "," +
             added_m3 + R"(],"updatedAt":$T}]})"},
        {"addAddons onto a preset whose addons are not a list", R"({"presets":[{"id":"a","addons":{}}]})", "addAddons",
         R"({"presetId":"a","addons":"m3"})", R"({"presets":[{"id":"a","addons":[],"updatedAt":$T}]})"},
        {"removeAddon keeps entries of other shapes", two, "removeAddon", R"({"presetId":"a","module":" m1 "})",
         R"({"version":2,"revision":5,"defaultPresetId":"a","presets":[
        {"id":"a","name":"A","addons":["loose",{"name":"no module"}],"updatedAt":$T},
        {"id":"b","name":"B","x":1}],"removedPresets":[],"extra":true})"},
        {"removeAddon of a module no entry has", R"({"presets":[{"id":"a","addons":[{"module":"m1"}]}]})",
         "removeAddon", R"({"presetId":"a","module":"m7"})",
         R"({"presets":[{"id":"a","addons":[{"module":"m1"}],"updatedAt":$T}]})"},
        {"a payload that is not an object finds no preset", two, "delete", "null", "预设不存在"},
        {"... unless a preset has an empty text id", R"({"presets":[{"id":"a"},{"id":""}]})", "setDefault", "\"x\"",
         R"({"presets":[{"id":"a"},{"id":""}],"defaultPresetId":""})"},
        {"actions are compared exactly", two, "Create", "{}", "未知的预设操作"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = Json::parse(c.document);
        // Kept so that a refused action can be shown to leave the document as it was; callers need
        // no copy of their own to undo a failure.
        const Json before = document;
        const auto result = apply_addon_preset_action(document, c.action, nlohmann::json::parse(c.payload), fixed_clock());
        // Documents start with a brace and none of the messages does, so one field can hold either
        // kind of expectation.
        if (c.expected.starts_with("{")) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(document.dump(), normalised(c.expected));
        } else {
            EXPECT_EQ(message_of(result), c.expected);
            EXPECT_EQ(document.dump(), before.dump());
        }
    }
}

TEST(BlenderAddonPresetActions, CeilingsOfPresetsAddonsAndRemovals) {
    // One below the ceiling of 24, so the first create must still succeed and the second must be
    // refused.
    Json document = document_with_presets(23);
    ASSERT_TRUE(apply_addon_preset_action(document, "create", {{"name", "24th"}}, fixed_clock()));
    EXPECT_EQ(document["presets"].size(), 24u);
    const Json full = document;
    EXPECT_EQ(message_of(apply_addon_preset_action(document, "create", {{"name", "25th"}}, fixed_clock())),
              "预设数量已达上限，请先删除不用的预设");
    EXPECT_EQ(document, full);

    // Exactly 400 add-ons after the action is allowed; one more fails the whole action.
    document = document_with_presets(1);
    ASSERT_TRUE(apply_addon_preset_action(document, "addAddons", {{"presetId", "p0"}, {"addons", addon_items(0, 390)}},
                                          fixed_clock()));
    Json at_390 = document;
    // 390 + 11 = 401 is over 400, and the document must stay at 390. Adding the ten that fit and
    // then failing would break the all-or-nothing rule.
    auto beyond = apply_addon_preset_action(document, "addAddons", {{"presetId", "p0"}, {"addons", addon_items(390, 11)}},
                                            fixed_clock());
    EXPECT_EQ(message_of(beyond), "预设中的插件数量已达上限");
    EXPECT_EQ(document, at_390);
    // Duplicates do not count against the ceiling.
    nlohmann::json items = addon_items(390, 10);
    // m0 is already in the preset, so of the 11 items only 10 count: 390 + 10 = 400. Checking the
    // ceiling against the payload's length would wrongly refuse this.
    items.push_back({{"module", "m0"}});
    ASSERT_TRUE(apply_addon_preset_action(document, "addAddons", {{"presetId", "p0"}, {"addons", items}}, fixed_clock()));
    EXPECT_EQ(document["presets"][0]["addons"].size(), 400u);

    // After the 201st deletion 200 records remain, the oldest gone.
    document = default_blender_addon_presets();
    // The presets are replaced on each pass so that the id to delete exists, while removedPresets
    // keeps growing in the same document.
    for (int i = 0; i < 201; ++i) {
        document["presets"] = Json::array({Json{{"id", "d" + std::to_string(i)}}});
        ASSERT_TRUE(apply_addon_preset_action(document, "delete", {{"presetId", "d" + std::to_string(i)}}, fixed_clock()));
    }
    // Ids d0 to d200 make 201 records. Dropping d0 leaves 200, with the oldest at the front and
    // the newest at the back.
    ASSERT_EQ(document["removedPresets"].size(), 200u);
    EXPECT_EQ(document["removedPresets"].front()["id"], "d1");
    EXPECT_EQ(document["removedPresets"].back()["id"], "d200");
}

TEST_F(PresetFiles, MutationRaisesTheRevisionAndWrites) {
    struct Case {
        const char* old_revision;  // the member as written, or null for none
        const char* revision;      // after the change
    };
    // An unsigned integer goes up by one, and the largest 64-bit value stays put instead of
    // wrapping to 0. Negative, fractional, exponent and text values count as no revision, so the
    // change writes 1.
    const std::vector<Case> cases = {
        {"41", "42"}, {"18446744073709551615", "18446744073709551615"}, {"-3", "1"}, {"2.5", "1"},
        {"1e3", "1"}, {"\"7\"", "1"},   {nullptr, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_revision ? c.old_revision : "none");
        const std::string old = c.old_revision ? std::string(R"("revision":)") + c.old_revision + "," : "";
        // The old version and time are there to be replaced: every expected document below has
        // version 2 and the clock's time.
        write(R"({"version":1,"updatedAt":5,)" + old + R"("presets":[{"id":"a"}]})");
        const auto written = mutate("setDefault", R"({"presetId":"a"})");
        ASSERT_TRUE(written) << written.error();
        // Members keep their places; those the reading and the change add are appended.
        const std::string members = R"("presets":[{"id":"a"}],"removedPresets":[],"defaultPresetId":"a")";
        const std::string revision = std::string(R"("revision":)") + c.revision;
        // An existing revision is updated where it stands. A missing one goes to the very end,
        // after the removedPresets added by the reading and the defaultPresetId added by the
        // action.
        const std::string expected = c.old_revision
                                         ? R"({"version":2,"updatedAt":$T,)" + revision + "," + members + "}"
                                         : R"({"version":2,"updatedAt":$T,)" + members + "," + revision + "}";
        EXPECT_EQ(written->dump(), normalised(expected));
        EXPECT_EQ(read(), json::to_pretty(*written));
        // The presets file must be alone in its folder after a change, so a helper file used while
        // writing may not remain there.
        EXPECT_EQ(ScratchDir::names_in(file().parent_path()), std::set<std::string>{"blender-addon-presets.json"});
    }
}

TEST_F(PresetFiles, AFailedChangeLeavesTheFileAsItWas) {
    Json document = document_with_presets(1);
    // The preset already sits at the ceiling of 400, so a single new module is enough to make
    // addAddons fail.
    document["presets"][0]["addons"] = addon_items(0, 400);
    const std::string bytes = json::to_pretty(document);
    write(bytes);
    // Runs a change that must fail, checks that bytes and folder are untouched, and hands the
    // message back so the caller can tell which rule refused it.
    const auto refused = [&](const char* action, const std::string& payload) {
        const auto result = mutate(action, payload);
        EXPECT_EQ(read(), bytes);
        EXPECT_EQ(ScratchDir::names_in(file().parent_path()), std::set<std::string>{"blender-addon-presets.json"});
        return message_of(result);
    };
    EXPECT_EQ(refused("addAddons", R"({"presetId":"p0","addons":[{"module":"new"}]})"), "预设中的插件数量已达上限");
    EXPECT_EQ(refused("rename", R"({"presetId":"p9","name":"x"})"), "预设不存在");
    EXPECT_EQ(refused("Create", "{}"), "未知的预设操作");

    // The written text is indented: a document that fits compactly can still be too large.
    Json wide = default_blender_addon_presets();
    // Compact, each number takes two bytes with its comma, about 800,000 in all. Indented, every
    // number also gets its own line and leading blanks, which pushes the text over the limit.
    wide["numbers"] = Json(std::vector<int>(400'000, 0));
    const std::string compact = wide.dump();
    ASSERT_LT(compact.size(), blender_addon_presets_max_bytes);
    write(compact);
    // The document loads and accepts the new preset; the refusal comes from the size of the text
    // to be written, so that check must precede any write to the file.
    EXPECT_EQ(message_of(mutate("create", "{}")), "插件预设内容过大");
    EXPECT_EQ(read(), compact);
}

TEST_F(PresetFiles, ADamagedFileIsMovedAsideBeforeAChange) {
    // The text is valid JSON and damaged only by its size, because the padding alone equals the
    // limit. The preset inside makes it visible that the old content is kept.
    const std::string damaged = "{\"presets\":[{\"id\":\"kept\"}]" + std::string(blender_addon_presets_max_bytes, ' ') + "}";
    write(damaged);
    EXPECT_EQ(load_blender_addon_presets(folder()), default_blender_addon_presets());
    // The suffix is the clock's time in whole milliseconds: 1'700'000'000'123'456'789 nanoseconds
    // become 1700000000123.
    const fs::path aside = file().string() + ".corrupt-1700000000123";

    // A failure to move it aside fails the change and writes nothing.
    fs::create_directories(aside);
    EXPECT_EQ(message_of(mutate("create", "{}")), "File exists");
    EXPECT_EQ(read(), damaged);
    // The fixed clock gives the same name again, so the next change can succeed only once the
    // directory is gone.
    fs::remove(aside);

    const auto written = mutate("create", R"({"name":"A"})");
    ASSERT_TRUE(written) << written.error();
    // The change starts from the default document with revision 0. The preset in the damaged file
    // is not carried over, which is why the size below is 1.
    EXPECT_EQ((*written)["revision"], 1u);
    EXPECT_EQ((*written)["presets"].size(), 1u);
    EXPECT_EQ(ScratchDir::read(aside), damaged);
    EXPECT_EQ(read(), json::to_pretty(*written));

    // A sound document is replaced in place, nothing moved.
    ASSERT_TRUE(mutate("create", R"({"name":"B"})"));
    EXPECT_EQ(ScratchDir::names_in(file().parent_path()),
              (std::set<std::string>{"blender-addon-presets.json", aside.filename().string()}));
}

TEST_F(PresetFiles, ConcurrentChangesAreNotLost) {
    ASSERT_TRUE(mutate("create", R"({"name":"A"})"));
    // The clock is fixed and the process is the same, so this equals the id the create just made.
    const std::string id = fixed_id();
    constexpr int threads = 6;
    constexpr int changes = 5;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < changes; ++i) {
                // Names such as "t2-3" are unique across threads, so no add-on is dropped as a
                // duplicate and a smaller count can only mean a lost change. The extra braces make
                // "addons" a list holding one object.
                const nlohmann::json payload = {{"presetId", id},
                                                {"addons", {{{"module", "t" + std::to_string(t) + "-" + std::to_string(i)}}}}};
                EXPECT_TRUE(mutate_blender_addon_presets(folder(), "addAddons", payload, fixed_clock()));
            }
        });
    // Destroying a jthread joins it, so all changes are finished before the document is read.
    workers.clear();
    const Json document = load_blender_addon_presets(folder());
    EXPECT_EQ(document["presets"][0]["addons"].size(), std::size_t{threads * changes});
    // The create gave revision 1 and the 6 * 5 = 30 changes raise it once each, to 31. Two changes
    // starting from the same old document would leave it lower.
    EXPECT_EQ(document["revision"], 1u + threads * changes);
    EXPECT_EQ(ScratchDir::names_in(file().parent_path()), std::set<std::string>{"blender-addon-presets.json"});
}

TEST_F(PresetFiles, RevisionReaderHasNoLimitAndNoRepair) {
    EXPECT_EQ(blender_addon_presets_revision(folder()), std::nullopt);
    struct Case {
        std::string bytes;
        std::optional<std::uint64_t> expected;
    };
    // Only an unsigned integer in a complete top-level object counts: 2.0 is refused although its
    // value is whole. The padded case is larger than load_blender_addon_presets accepts, yet its
    // revision is still read.
    const std::vector<Case> cases = {
        {R"({"revision":7})", 7},
        {R"({"revision":18446744073709551615})", 18446744073709551615u},
        {"{\"revision\":9" + std::string(blender_addon_presets_max_bytes, ' ') + "}", 9},
        {R"({"revision":"7"})", std::nullopt},
        {R"({"revision":-1})", std::nullopt},
        {R"({"revision":2.0})", std::nullopt},
        {R"({"presets":[]})", std::nullopt},
        {R"([{"revision":7}])", std::nullopt},
        {R"({"revision":7)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut short because the padded case would otherwise print its whole text with a failure.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        write(c.bytes);
        EXPECT_EQ(blender_addon_presets_revision(folder()), c.expected);
    }
}

TEST_F(PresetFiles, SignatureFollowsWritesAndSize) {
    EXPECT_EQ(blender_addon_presets_signature(folder()), std::nullopt);
    write("{}");
    // Sets the file time explicitly, as every write moves it. The 999 microseconds on top must not
    // show: the signature rounds down to whole milliseconds.
    const auto at = [&](std::chrono::milliseconds ms) {
        fs::last_write_time(file(), fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
                                        ms + std::chrono::microseconds(999))));
        return blender_addon_presets_signature(folder());
    };
    // The part after the colon is the file size, two bytes for "{}".
    EXPECT_EQ(at(std::chrono::milliseconds(1'700'000'000'123)), "1700000000123:2");
    EXPECT_EQ(at(std::chrono::milliseconds(1'700'000'000'124)), "1700000000124:2");
    write("{ }");
    // With the time unchanged, the third byte alone makes the signature differ, so two writes in
    // one millisecond can still be told apart if their sizes differ.
    EXPECT_EQ(at(std::chrono::milliseconds(1'700'000'000'124)), "1700000000124:3");
    // A time before 1970 gives no signature, the same answer as a missing file.
    EXPECT_EQ(at(std::chrono::milliseconds(-5000)), std::nullopt);
}

TEST_F(PresetFiles, InstallRequestsAreTakenOnce) {
    const fs::path requests = blender_addon_install_requests_path(folder());
    EXPECT_EQ(requests, folder() / "profiles" / "blender-addon-install-requests.json");
    EXPECT_EQ(take_blender_addon_install_requests(folder()), std::nullopt);

    // Text that is not JSON is used up by the take: nothing is returned, but the file goes, so
    // later calls do not meet the same broken requests again.
    ScratchDir::write_at(requests, "{not json");
    EXPECT_EQ(take_blender_addon_install_requests(folder()), std::nullopt);
    EXPECT_TRUE(ScratchDir::names_in(requests.parent_path()).empty());
    EXPECT_EQ(take_blender_addon_install_requests(folder()), std::nullopt);

    ScratchDir::write_at(requests, R"({"z":[1,{"b":2,"a":1}],"a":"x"})");
    const auto taken = take_blender_addon_install_requests(folder());
    ASSERT_TRUE(taken);
    // The order of members survives at both levels; sorting them would put "a" first in each
    // object.
    EXPECT_EQ(taken->dump(), R"({"z":[1,{"b":2,"a":1}],"a":"x"})");
    EXPECT_TRUE(ScratchDir::names_in(requests.parent_path()).empty());

    // Requests that cannot be read as text stay for a later take.
    ScratchDir::write_at(requests, "\"\xff\"");
    EXPECT_EQ(take_blender_addon_install_requests(folder()), std::nullopt);
    EXPECT_EQ(ScratchDir::read(requests), "\"\xff\"");
    EXPECT_EQ(ScratchDir::names_in(requests.parent_path()).size(), 1u);
}

TEST(BlenderAddonPresetCommands, AnswerThroughTheDispatcher) {
    test::LibrarySandbox sandbox;
    const test::CommandRunner runner(register_commands);
    const auto call = [&](const char* command, const char* args) { return runner.call(command, nlohmann::json::parse(args)); };
    // The commands are given no folder, so the test looks up the workspace they must use and
    // inspects the files there directly.
    const fs::path folder = sandbox.workspace_dir("blender");

    EXPECT_EQ(call("read_blender_addon_presets", "{}"), platform::Answer::success(default_blender_addon_presets().dump()));
    // An absent value reaches the caller as JSON null inside a successful answer, not as a
    // failure.
    EXPECT_EQ(call("blender_addon_presets_revision", "{}"), platform::Answer::success("null"));
    EXPECT_EQ(call("blender_addon_presets_signature", "{}"), platform::Answer::success("null"));
    EXPECT_EQ(call("take_blender_addon_install_requests", "{}"), platform::Answer::success("null"));

    const auto created = call("mutate_blender_addon_presets", R"({"action":"create","payload":{"name":"A"}})");
    ASSERT_TRUE(created.ok) << created.text;
    const Json written = Json::parse(created.text);
    EXPECT_EQ(written["presets"][0]["name"], "A");
    // The file is indented and the answer compact, so the file's text is parsed and dumped again
    // before the two are compared.
    EXPECT_EQ(Json::parse(ScratchDir::read(blender_addon_presets_path(folder))).dump(), created.text);
    EXPECT_EQ(call("read_blender_addon_presets", "{}"), platform::Answer::success(created.text));
    EXPECT_EQ(call("blender_addon_presets_revision", "{}"), platform::Answer::success("1"));
    const auto signature = call("blender_addon_presets_signature", "{}");
    // The answer is JSON, so the signature arrives as a quoted string and the expected text needs
    // the same quoting.
    EXPECT_EQ(signature.text, nlohmann::json(*blender_addon_presets_signature(folder)).dump());

    // A null payload is passed on and the action itself is refused. Below, a missing payload or an
    // action that is not text also fails, but the wording is not pinned.
    EXPECT_EQ(call("mutate_blender_addon_presets", R"({"action":"Create","payload":null})"),
              platform::Answer::failure("未知的预设操作"));
    EXPECT_FALSE(call("mutate_blender_addon_presets", R"({"action":"create"})").ok);
    EXPECT_FALSE(call("mutate_blender_addon_presets", R"({"action":1,"payload":{}})").ok);

    ScratchDir::write_at(blender_addon_install_requests_path(folder), R"({"b":1,"a":2})");
    EXPECT_EQ(call("take_blender_addon_install_requests", "{}"), platform::Answer::success(R"({"b":1,"a":2})"));
    runner.shell()->shutdown();
}

}  // namespace
}  // namespace vantorel::dcc
