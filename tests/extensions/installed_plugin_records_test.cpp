/*
 * Checks the list of installed plugins kept in records/installed.json below a root folder,
 * together with the removal of a plugin's files. Loading returns a plain vector, so a list that
 * cannot be used looks the same as an empty one. An update loads the list, lets a callback change
 * it and saves it only if the callback succeeds. Each test has its own ScratchDir; the replaceable
 * path remover is the one piece of state that outlives a call, so the test that sets it also
 * resets it.
 */
#include "extensions/records/installed_plugin_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vantorel::extensions {
namespace {

TEST(InstalledPluginRecords, LegacyPluginIdTrimsAndDefaultsTheVersion) {
    struct Case {
        std::string plugin_id;
        std::optional<std::string> version_id;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"local-plugin-abc", std::nullopt, "legacy-plugin:local-plugin-abc:default"},
        {" \tp1\u3000", std::string(" v2 "), "legacy-plugin:p1:v2"},
        {"p1", std::string(""), "legacy-plugin:p1:"},
        {"", std::nullopt, "legacy-plugin::default"},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the table row, which outlives the call.
        const auto version = c.version_id ? std::optional<std::string_view>(*c.version_id) : std::nullopt;
        EXPECT_EQ(legacy_plugin_id(c.plugin_id, version), c.expected) << c.plugin_id;
    }
}

// One record in the file's form, with the keys given beside the eleven required ones.
std::string record_json(const std::string& id, const std::string& extra = "", const std::string& checksum = "\"c\"") {
    std::string text = "{\"pluginId\":\"" + id +
                       "\",\"slug\":\"s\",\"name\":\"n\",\"versionId\":\"v\",\"version\":\"1\",\"platform\":\"p\","
                       "\"blenderVersion\":\"4.2\",\"extensionId\":\"e\",\"installDirectory\":\"/d\","
                       "\"installedAt\":5";
    // The checksum is inserted as raw JSON, so the caller brings the quotes: "\"c\"" gives a
    // string, "5" a number, and an empty argument leaves the key out. Likewise, extra has to begin
    // with its own comma.
    if (!checksum.empty()) text += ",\"checksum\":" + checksum;
    return text + extra + "}";
}

InstalledPlugin plugin_named(const std::string& id) {
    InstalledPlugin plugin;
    plugin.plugin_id = id;
    plugin.checksum = "c";
    return plugin;
}

TEST(InstalledPluginRecords, ReadsTheListAsWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<bool, std::string>> expected;  // localOnly, source per record
    };
    // Without a source a record gets "manager", and a local one with an empty or blank source gets
    // "other"; any other text is kept with its spaces. One bad record drops the whole list: in the
    // "no checksum" row the sound record "a" is lost along with "b".
    const std::vector<Case> cases = {
        {"defaults", "[" + record_json("a") + "]", {{false, "manager"}}},
        {"local, empty source", "[" + record_json("a", ",\"localOnly\":true,\"source\":\"\"") + "]", {{true, "other"}}},
        {"local, blank source", "[" + record_json("a", ",\"localOnly\":true,\"source\":\"  \"") + "]", {{true, "other"}}},
        {"source kept", "[" + record_json("a", ",\"source\":\" x \"") + "]", {{false, " x "}}},
        {"unknown key ignored", "[" + record_json("a", ",\"more\":1") + "]", {{false, "manager"}}},
        {"no checksum", "[" + record_json("a") + "," + record_json("b", "", "") + "]", {}},
        {"wrong type", "[" + record_json("a", "", "5") + "]", {}},
        {"duplicate key", "[" + record_json("a", ",\"name\":\"again\"") + "]", {}},
        {"not JSON", "[{", {}},
        {"empty list", "[]", {}},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        dir.write("records/installed.json", c.text);
        const auto plugins = load_installed_plugins(dir.root());
        std::vector<std::pair<bool, std::string>> got;
        for (const auto& plugin : plugins) got.emplace_back(plugin.local_only, plugin.source);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(InstalledPluginRecords, TheOlderPlaceIsReadOnlyWhenTheFileCannotBeRead) {
    test::ScratchDir dir;
    const std::string legacy = "[" + record_json("legacy") + "]";
    dir.write("installed.json", legacy);
    ASSERT_EQ(load_installed_plugins(dir.root()).size(), 1U);
    EXPECT_EQ(load_installed_plugins(dir.root())[0].plugin_id, "legacy");

    // A file that is there but does not parse is the answer: an empty list.
    dir.write("records/installed.json", "not json");
    EXPECT_TRUE(load_installed_plugins(dir.root()).empty());

    // Saving writes records/ in the file's exact form and leaves the older file alone.
    std::filesystem::remove(dir / "records/installed.json");
    // With the file under records/ gone, this load falls back to the older place, and the save
    // below then moves the list to the new one.
    auto plugins = load_installed_plugins(dir.root());
    plugins[0].name = "名字";
    ASSERT_TRUE(save_installed_plugins(dir.root(), plugins));
    EXPECT_EQ(test::ScratchDir::read(dir / "installed.json"), legacy);
    // Fixes the layout byte by byte: two spaces per level, a set member order, non-ASCII text
    // unescaped and no final line break. localOnly and source are written with their defaults,
    // although the older file had neither.
    EXPECT_EQ(test::ScratchDir::read(dir / "records/installed.json"),
              "[\n  {\n    \"pluginId\": \"legacy\",\n    \"slug\": \"s\",\n    \"name\": \"名字\",\n"
              "    \"versionId\": \"v\",\n    \"version\": \"1\",\n    \"platform\": \"p\",\n"
              "    \"blenderVersion\": \"4.2\",\n    \"extensionId\": \"e\",\n    \"installDirectory\": \"/d\",\n"
              "    \"checksum\": \"c\",\n    \"installedAt\": 5,\n    \"localOnly\": false,\n"
              "    \"source\": \"manager\"\n  }\n]");
    ASSERT_TRUE(save_installed_plugins(dir.root(), {}));
    EXPECT_EQ(test::ScratchDir::read(dir / "records/installed.json"), "[]");
}

TEST(InstalledPluginRecords, ADamagedListIsKeptBesideTheNewOne) {
    test::ScratchDir dir;
    dir.write("records/installed.json", "[{ damaged");
    // The callback receives an empty list, because the damaged text does not parse. Saving would
    // then overwrite that text, so it has to be set aside first.
    ASSERT_TRUE(update_installed_plugins(dir.root(), [](std::vector<InstalledPlugin>& plugins) {
        plugins.push_back(plugin_named("new"));
        return std::expected<void, std::string>{};
    }));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "records"))
        if (entry.path().filename().string().starts_with("installed.json.damaged-"))
            aside.push_back(test::ScratchDir::read(entry.path()));
    // The end of the file name is not fixed, hence the search by prefix. Comparing whole vectors
    // also proves that exactly one copy was made.
    EXPECT_EQ(aside, std::vector<std::string>{"[{ damaged"});
    ASSERT_EQ(load_installed_plugins(dir.root()).size(), 1U);
}

TEST(InstalledPluginRecords, ConcurrentUpdatesAllLandAndARefusalWritesNothing) {
    test::ScratchDir dir;
    constexpr int writers = 8;
    // Declared after dir, so the threads are joined before the folder goes away, even on an early
    // exit. Each lambda copies i, because the loop variable changes while the threads run.
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            auto done = update_installed_plugins(dir.root(), [i](std::vector<InstalledPlugin>& plugins) {
                plugins.push_back(plugin_named("p" + std::to_string(i)));
                return std::expected<void, std::string>{};
            });
            EXPECT_TRUE(done) << done.error();
        });
    // Destroying a jthread joins it, so the updates have finished before the records are counted.
    threads.clear();
    // If two updates loaded the same list, the later save would drop the other's record and fewer
    // than 8 would remain.
    EXPECT_EQ(load_installed_plugins(dir.root()).size(), static_cast<std::size_t>(writers));

    const auto before = test::ScratchDir::read(dir / "records/installed.json");
    auto refused = update_installed_plugins(dir.root(), [](std::vector<InstalledPlugin>& plugins) {
        // Empties the list before refusing, to prove that changes made by a failing callback never
        // reach the file.
        plugins.clear();
        return std::expected<void, std::string>(std::unexpected("no"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no");
    EXPECT_EQ(test::ScratchDir::read(dir / "records/installed.json"), before);
}

TEST(InstalledPluginRecords, RemovePluginPathRemovesFoldersFilesAndNothing) {
    test::ScratchDir dir;
    dir.write("addon/sub/__init__.py", "x");
    dir.write("single.py", "x");
    EXPECT_TRUE(remove_plugin_path(dir / "addon"));
    EXPECT_TRUE(remove_plugin_path(dir / "single.py"));
    // A path that does not exist counts as removed, so a repeated removal succeeds.
    EXPECT_TRUE(remove_plugin_path(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir / "addon"));
    EXPECT_FALSE(std::filesystem::exists(dir / "single.py"));

    set_plugin_path_remover([](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected("Device or resource busy");
    });
    auto failed = remove_plugin_path(dir / "anything");
    // Reset before the assertions: a failing ASSERT returns from the test at once and would leave
    // the failing remover in place for later tests.
    set_plugin_path_remover(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Blender 正在使用该插件，请先关闭 Blender 后重试。（Device or resource busy）");
}

}  // namespace
}  // namespace vantorel::extensions
