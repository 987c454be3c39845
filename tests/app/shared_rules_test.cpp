/*
 * Pins down small conversion rules that depend on exact edge cases: bridge statuses built from a
 * list of Blender installations, the cleaning of one export name entry, and adapters that turn
 * optional or failed values into text, JSON or messages. The three tests share no state. The
 * status test swaps the installation lookup for a lambda over a local vector, while the add-on it
 * looks for is a real file in a sandbox folder. The name test runs a table of inputs, and the
 * adapter test checks values directly.
 */
#include "base/value_adapters.hpp"
#include "dcc/bridge_status_list.hpp"
#include "library/export_names.hpp"
#include "library/library_lock.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/library_records.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::base;
using namespace vantorel::dcc;
using namespace vantorel::library;

TEST(SharedRules, CachedBridgeStatusList) {
    vantorel::test::ConfigSandbox sandbox;
    // One installation has the bridge add-on deployed.
    const auto addon = sandbox.root() / "config/blender/4.2/scripts/addons/vantorel_bridge";
    // With `bl_info` empty, the version assignment is the only place here that 1.4.0 can come
    // from.
    sandbox.write(addon / "__init__.py", "bl_info = {}\nVANTOREL_BRIDGE_VERSION = \"1.4.0\"\n");

    std::vector<bool> forced;
    std::vector<BlenderInstallation> installed{{"4.2", "/opt/blender-4.2/blender", ""},
                                               {"3.6", "/opt/blender-3.6/blender", ""},
                                               {"4.1", "", "/ext"}};
    BridgeStatusServices services = default_bridge_status_services();
    // Capturing by reference lets the test record each call's flag and change the list between
    // calls.
    services.installations = [&](bool force) {
        forced.push_back(force);
        return installed;
    };

    const auto statuses = cached_bridge_status_list(services);
    // Stops the test here on a wrong size, because the lines below index up to 2.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].blender_version, "4.2");
    EXPECT_EQ(statuses[1].blender_version, "3.6");
    EXPECT_EQ(statuses[2].blender_version, "4.1");
    EXPECT_TRUE(statuses[0].installed);
    EXPECT_EQ(statuses[0].bridge_version, "1.4.0");
    EXPECT_EQ(statuses[0].install_directory, addon.string());
    EXPECT_EQ(statuses[0].integrity_manifest_path, (addon / "vantorel-bridge-integrity.json").string());
    EXPECT_FALSE(statuses[1].installed);
    EXPECT_EQ(statuses[1].bridge_version, "");
    // One element means the list was requested exactly once, and without forcing.
    EXPECT_EQ(forced, (std::vector<bool>{false}));

    // The emptied list must show in the next result, so earlier statuses may not be returned
    // again.
    installed.clear();
    EXPECT_TRUE(cached_bridge_status_list(services).empty());
}

TEST(SharedRules, ExportNameEntry) {
    const std::string chinese_300 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "木a";  // 300 characters, 600 bytes
        return s;
    }();
    // `substr` counts bytes: each pair takes 3 + 1, so 400 bytes are 100 pairs, or 200 characters,
    // and no character is split.
    const std::string chinese_200 = chinese_300.substr(0, 400);  // 100 × "木a"

    struct Case {
        const char* label;
        std::string name;
        nlohmann::json value;
        std::optional<std::pair<std::string, std::string>> entry;
    };
    // The long name starts with a space to fix the order: trimming comes before cutting, as the
    // reverse would leave 199 characters. An empty member name is kept, but a blank common name
    // drops the entry.
    const Case cases[] = {
        {"trimmed", "  Chair \n", {{"commonName", " 椅子 "}}, {{"Chair", "椅子"}}},
        {"a long name is cut to 200 characters", " " + chinese_300, {{"commonName", "x"}}, {{chinese_200, "x"}}},
        {"a long common name is cut to 80 characters", "n", {{"commonName", std::string(90, 'c')}},
         {{"n", std::string(80, 'c')}}},
        {"an empty member name stays", "", {{"commonName", "c"}}, {{"", "c"}}},
        {"a blank common name", "n", {{"commonName", "   "}}, std::nullopt},
        {"a common name that is not text", "n", {{"commonName", 3}}, std::nullopt},
        {"no common name", "n", {{"name", "c"}}, std::nullopt},
        {"not an object", "n", nlohmann::json("c"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(export_name_entry(c.name, c.value), c.entry) << c.label;
}

TEST(SharedRules, OptionalValueAndFailureAdapters) {
    EXPECT_EQ(owned_text_or_none(std::string_view("a")), "a");
    EXPECT_EQ(owned_text_or_none(std::nullopt), std::nullopt);
    EXPECT_EQ(lossy_string_or_none(std::filesystem::path("/x/\xff.png")), "/x/\uFFFD.png");
    EXPECT_EQ(utf8_text_or_none(std::string("ok")), "ok");
    // A lone lead byte is incomplete UTF-8; this adapter gives nothing, where the lossy one above
    // substitutes U+FFFD.
    EXPECT_EQ(utf8_text_or_none(std::string("\xc3")), std::nullopt);
    // Blankness only decides whether the text is kept; its outer spaces survive.
    EXPECT_EQ(non_blank_or_none(std::string(" a ")), " a ");
    EXPECT_EQ(non_blank_or_none(std::string(" \t")), std::nullopt);

    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(io_error_to_message(std::unexpected(missing)).error(), missing.message());
    EXPECT_TRUE(io_error_to_message({}).has_value());
    EXPECT_EQ(io_value_error_to_message(std::expected<std::uint64_t, std::error_code>(7)).value(), 7u);
    EXPECT_EQ(metadata_error_to_message(std::expected<int, std::error_code>(std::unexpected(missing))).error(),
              missing.message());

    LocalResourceMoveUndoItem item;
    item.resource_id = "r";
    const auto value = to_json_value_or_error_text(std::optional(item));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["resourceId"], "r");
    EXPECT_EQ(to_json_value_or_error_text(std::optional<LocalResourceMoveUndoItem>()), std::nullopt);

    GuardedLock lock;
    // The result is not stored, so anything it holds is released before the lock is poisoned and
    // taken again.
    EXPECT_TRUE(local_resource_cache_lock_error(lock.lock()).has_value());
    lock.poison_for_test();
    EXPECT_EQ(local_resource_cache_lock_error(lock.lock()).error(), "本地资源缓存正在更新");
}

}  // namespace
