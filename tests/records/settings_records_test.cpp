#include "records/settings_records.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace settings_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;

struct Case {
    std::string_view input;
    std::string_view outcome;  // "<ok>" or the exact message
};

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VANTOREL_TEST_FIXTURES) + "/records/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---------------------------------------------------------------------------------------------
// Storage report

TEST(ManagerStorageInfoWriter, WritesAllEighteenKeysInTableOrder) {
    ManagerStorageInfo info;
    info.root_directory = "D:/Lib";
    info.workspace = "max";
    info.enabled_workspaces = {"max", "blender"};
    info.enabled_renderers_by_workspace = {{"max", {"vray", "corona"}}, {"blender", {"cycles"}}};
    info.workspace_directory = "D:/Lib/vantorel/max";
    info.using_default_root = true;
    info.config_file = "C:/cfg/settings.json";
    info.installed_file = "i";
    info.export_names_file = "e";
    info.resource_categories_file = "rc";
    info.resource_files_file = "db";
    info.asset_library_directory = "al";
    info.shared_asset_library_directory = "sal";
    info.plugins_directory = "p";
    info.resources_directory = "r";
    info.downloads_directory = "d";
    info.temp_directory = "t";
    info.migration_warning = "旧文件夹已保留";
    EXPECT_EQ(to_compact(info),
              R"({"rootDirectory":"D:/Lib","workspace":"max","enabledWorkspaces":["max","blender"],)"
              R"("enabledRenderersByWorkspace":{"blender":["cycles"],"max":["vray","corona"]},)"
              R"("workspaceDirectory":"D:/Lib/vantorel/max","usingDefaultRoot":true,)"
              R"("configFile":"C:/cfg/settings.json","installedFile":"i","exportNamesFile":"e",)"
              R"("resourceCategoriesFile":"rc","resourceFilesFile":"db","assetLibraryDirectory":"al",)"
              R"("sharedAssetLibraryDirectory":"sal","pluginsDirectory":"p","resourcesDirectory":"r",)"
              R"("downloadsDirectory":"d","tempDirectory":"t","migrationWarning":"旧文件夹已保留"})");
    // Empty texts and lists are still written.
    EXPECT_EQ(nlohmann::json::parse(to_compact(ManagerStorageInfo{})).size(), 18u);
}

// ---------------------------------------------------------------------------------------------
// Desktop sync settings

constexpr std::string_view favorite_text =
    R"({"workspace":"blender","resourceId":"0123456789abcdef","slug":"hard-ops","title":"Hard Ops",)"
    R"("category":"建模","fileType":"zip","addedAt":1700000000})";

TEST(DesktopSyncSettingsRecord, OnlyPresentFieldsAreReadAndWritten) {
    struct WriteCase {
        std::string_view input;
        std::string_view written;
    };
    const WriteCase cases[] = {
        {R"({})", R"({})"},
        {R"([])", R"({})"},
        {R"({"workspace":"max"})", R"({"workspace":"max"})"},
        {R"({"workspace":null,"favoritePlugins":null,"blenderExportNames":null,)"
         R"("blenderAddonPresets":null,"desktopIconPosition":null})",
         R"({})"},
        {R"(["max"])", R"({"workspace":"max"})"},
        {R"([null,null,null,null,{"x":-5,"y":7}])", R"({"desktopIconPosition":{"x":-5,"y":7}})"},
        {R"({"blenderExportNames":{"b":"B","a":"A"},"unknown":1})", R"({"blenderExportNames":{"a":"A","b":"B"}})"},
        {R"({"blenderAddonPresets":{"presets":[{"z":1,"a":[true]}],"version":2}})",
         R"({"blenderAddonPresets":{"presets":[{"a":[true],"z":1}],"version":2}})"},
        {R"({"blenderAddonPresets":false})", R"({"blenderAddonPresets":false})"},
    };
    for (const auto& c : cases) {
        auto settings = from_value<DesktopSyncSettings>(nlohmann::json::parse(c.input));
        ASSERT_TRUE(settings) << c.input << ": " << settings.error();
        EXPECT_EQ(to_compact(*settings), c.written) << c.input;
    }

    const auto nothing = from_value<DesktopSyncSettings>(nlohmann::json::parse("{}"));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, DesktopSyncSettings{});
    const auto null_presets = from_value<DesktopSyncSettings>(nlohmann::json::parse(R"({"blenderAddonPresets":null})"));
    ASSERT_TRUE(null_presets);
    EXPECT_FALSE(null_presets->blender_addon_presets.has_value());
}

TEST(DesktopSyncSettingsRecord, FullRecordWritesItsKeysInOrder) {
    const std::string text = std::string(R"({"workspace":"blender","favoritePlugins":[)") + std::string(favorite_text) +
                             R"(],"blenderExportNames":{"Wood":"wood_01"},"blenderAddonPresets":{"presets":[1]},)"
                             R"("desktopIconPosition":{"x":2147483647,"y":-2147483648}})";
    // Keys given in another order are written in table order.
    const std::string shuffled = std::string(R"({"desktopIconPosition":{"y":-2147483648,"x":2147483647},)") +
                                 R"("blenderAddonPresets":{"presets":[1]},"blenderExportNames":{"Wood":"wood_01"},)"
                                 R"("favoritePlugins":[)" + std::string(favorite_text) + R"(],"workspace":"blender"})";
    auto settings = from_value<DesktopSyncSettings>(nlohmann::json::parse(shuffled));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(to_compact(*settings), text);
    ASSERT_TRUE(settings->favorite_plugins);
    ASSERT_EQ(settings->favorite_plugins->size(), 1u);
    const auto& favorite = settings->favorite_plugins->front();
    EXPECT_EQ(favorite.resource_id, "0123456789abcdef");
    EXPECT_EQ(favorite.category, "建模");
    EXPECT_EQ(favorite.added_at, 1700000000u);
}

TEST(DesktopSyncSettingsRecord, RejectsBadArguments) {
    const Case cases[] = {
        {R"("max")", R"(invalid type: string "max", expected struct DesktopSyncSettings)"},
        {R"({"workspace":3})", "invalid type: integer `3`, expected a string"},
        {R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
        {R"({"favoritePlugins":{}})", "invalid type: map, expected a sequence"},
        {R"({"blenderExportNames":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"desktopIconPosition":{"x":10.5,"y":0}})", "invalid type: floating point `10.5`, expected i32"},
        {R"({"desktopIconPosition":{"x":2147483648,"y":0}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"desktopIconPosition":{"x":1}})", "missing field `y`"},
        {R"({"desktopIconPosition":[1]})", "invalid length 1, expected struct DesktopIconSyncPosition with 2 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<DesktopSyncSettings>(c.input), c.outcome) << c.input;
}

TEST(FavoritePluginSyncRefRecord, AllSevenKeysAreRequired) {
    const char* keys[] = {"workspace", "resourceId", "slug", "title", "category", "fileType", "addedAt"};
    for (const char* key : keys) {
        auto favorite = nlohmann::json::parse(favorite_text);
        favorite.erase(key);
        EXPECT_EQ(value_outcome<FavoritePluginSyncRef>(favorite.dump()), std::string("missing field `") + key + "`");
        // The settings holding it fail with the same message.
        const auto holder = nlohmann::json{{"workspace", "max"}, {"favoritePlugins", nlohmann::json::array({favorite})}};
        EXPECT_EQ(value_outcome<DesktopSyncSettings>(holder.dump()), std::string("missing field `") + key + "`");
    }
    const Case cases[] = {
        {R"(["blender","id","s","t","c","zip",5])", "<ok>"},
        {R"(["blender","id","s","t","c","zip"])", "invalid length 6, expected struct FavoritePluginSyncRef with 7 elements"},
        {R"({"workspace":"b","resourceId":"i","slug":"s","title":"t","category":"c","fileType":"f","addedAt":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"workspace":"b","resourceId":"i","slug":"s","title":"t","category":"c","fileType":null,"addedAt":1})",
         "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<FavoritePluginSyncRef>(c.input), c.outcome) << c.input;
}

// ---------------------------------------------------------------------------------------------
// desktop-icon.json and desktop-icon-shortcut.json

TEST(DesktopIconPositionRecord, ReadsTheFile) {
    auto minimal = from_text<DesktopIconPosition>(R"({"x":10,"y":20})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, (DesktopIconPosition{10, 20, true, "small"}));

    // The size is kept as stored; it is normalised where it is used.
    auto odd_size = from_text<DesktopIconPosition>(R"({"size":"huge","y":-3,"x":-4,"visible":false})");
    ASSERT_TRUE(odd_size) << odd_size.error();
    EXPECT_EQ(*odd_size, (DesktopIconPosition{-4, -3, false, "huge"}));

    const Case cases[] = {
        // The file holds one JSON object: no positional form, nothing but an object.
        {"[1, 2]", "invalid type: sequence, expected struct DesktopIconPosition at line 1 column 0"},
        {R"([1,2,true,"small"])", "invalid type: sequence, expected struct DesktopIconPosition at line 1 column 0"},
        {"7", "invalid type: integer `7`, expected struct DesktopIconPosition at line 1 column 1"},
        {R"({"x":10.5,"y":20})", "invalid type: floating point `10.5`, expected i32 at line 1 column 9"},
        {R"({"x":10})", "missing field `y` at line 1 column 8"},
        {R"({"x":1,"y":2,"size":null})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"x":1,"y":2,"x":1})", "duplicate field `x` at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<DesktopIconPosition>(c.input), c.outcome) << c.input;
}

TEST(DesktopIconPositionRecord, PrettyFormMatchesTheStoredFile) {
    const std::string golden = read_fixture("desktop-icon.json");
    const DesktopIconPosition position{1830, -40, false, "large"};
    EXPECT_EQ(serialize_desktop_icon_position_pretty(position), golden);
    auto back = from_text<DesktopIconPosition>(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, position);
}

TEST(DesktopIconShortcutConfigRecord, ReadsDefaultsAndWritesTheFile) {
    for (std::string_view input : {"{}", "[]", R"({"other":1})"}) {
        auto config = from_text<DesktopIconShortcutConfig>(input);
        ASSERT_TRUE(config) << input << ": " << config.error();
        EXPECT_TRUE(config->enabled) << input;
        EXPECT_EQ(config->shortcut, "Alt+.") << input;
    }
    EXPECT_EQ(text_outcome<DesktopIconShortcutConfig>(R"({"enabled":null})"),
              "invalid type: null, expected a boolean at line 1 column 15");
    EXPECT_EQ(text_outcome<DesktopIconShortcutConfig>(R"({"enabled":1})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 12");

    const std::string golden = read_fixture("desktop-icon-shortcut.json");
    const DesktopIconShortcutConfig config{false, "Ctrl+Shift+Space"};
    EXPECT_EQ(serialize_desktop_icon_shortcut_config_pretty(config), golden);
    auto back = from_text<DesktopIconShortcutConfig>(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

TEST(DesktopIconShortcutStatusWriter, AddsRegisteredToTheSetting) {
    EXPECT_EQ(to_compact(DesktopIconShortcutStatus{true, "Alt+.", false}),
              R"({"enabled":true,"shortcut":"Alt+.","registered":false})");
}

// ---------------------------------------------------------------------------------------------
// window.json

TEST(WindowGeometryRecord, NeedsAllFiveKeys) {
    const char* keys[] = {"x", "y", "width", "height", "maximized"};
    for (const char* key : keys) {
        auto geometry = nlohmann::json{{"x", 1}, {"y", 2}, {"width", 800}, {"height", 600}, {"maximized", false}};
        geometry.erase(key);
        const auto outcome = text_outcome<WindowGeometry>(geometry.dump());
        EXPECT_TRUE(outcome.starts_with(std::string("missing field `") + key + "` at line 1 column ")) << outcome;
    }
    const Case cases[] = {
        {R"({"x":-1920,"y":-20,"width":1280,"height":720,"maximized":false})", "<ok>"},
        {R"([0,0,640,480,true])", "<ok>"},
        {R"([0,0,640,480])", "invalid length 4, expected struct WindowGeometry with 5 elements at line 1 column 13"},
        {R"({"x":0,"y":0,"width":-1,"height":720,"maximized":false})",
         "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"x":0,"y":0,"width":4294967296,"height":720,"maximized":false})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"x":-2147483649,"y":0,"width":1,"height":1,"maximized":false})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
        {R"({"x":0,"y":0,"width":1,"height":1,"maximized":"true"})",
         R"(invalid type: string "true", expected a boolean at line 1 column 52)"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<WindowGeometry>(c.input), c.outcome) << c.input;

    auto negative = from_text<WindowGeometry>(R"({"x":-1920,"y":-20,"width":1280,"height":720,"maximized":false})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(*negative, (WindowGeometry{-1920, -20, 1280, 720, false}));
}

TEST(WindowGeometryRecord, PrettyFormMatchesTheStoredFile) {
    const std::string golden = read_fixture("window.json");
    const WindowGeometry geometry{-120, -8, 1440, 900, true};
    EXPECT_EQ(serialize_window_geometry_pretty(geometry), golden);
    auto back = from_text<WindowGeometry>(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, geometry);
}

// ---------------------------------------------------------------------------------------------
// Single-screen button centre

TEST(SingleScreenButtonCenterRecord, ReadsAnyNumber) {
    auto center = from_value<SingleScreenButtonCenter>(nlohmann::json::parse(R"({"x":100,"y":100.5})"));
    ASSERT_TRUE(center) << center.error();
    EXPECT_EQ(*center, (SingleScreenButtonCenter{100.0, 100.5}));
    auto positional = from_value<SingleScreenButtonCenter>(nlohmann::json::parse("[-3, 1e2]"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, (SingleScreenButtonCenter{-3.0, 100.0}));

    const Case cases[] = {
        {R"({"x":100})", "missing field `y`"},
        {R"([100])", "invalid length 1, expected struct SingleScreenButtonCenter with 2 elements"},
        {R"({"x":"100","y":1})", R"(invalid type: string "100", expected f64)"},
        {R"({"x":null,"y":1})", "invalid type: null, expected f64"},
        {R"(true)", "invalid type: boolean `true`, expected struct SingleScreenButtonCenter"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<SingleScreenButtonCenter>(c.input), c.outcome) << c.input;
}

TEST(ManagerSettingsReading, FollowsTheFiveReadingRules) {
    const auto read = [](const std::string& text) { return json::from_text<ManagerSettings>(text); };
    const auto only_root = read(R"({"rootDirectory":"D:/lib"})");
    ASSERT_TRUE(only_root.has_value()) << only_root.error();
    EXPECT_EQ(only_root->root_directory, "D:/lib");
    EXPECT_EQ(only_root->active_workspace, "blender");
    EXPECT_EQ(only_root->enabled_workspaces, std::nullopt);
    EXPECT_TRUE(only_root->enabled_renderers_by_workspace.empty());
    EXPECT_EQ(only_root->preview_cache_profile, "standard");

    const auto empty = read("{}");
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().find("rootDirectory"), std::string::npos) << empty.error();

    const auto unknown = read(R"({"rootDirectory":"r","extra":{"a":[1,2]}})");
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_FALSE(read(R"({"rootDirectory":"r","rootDirectory":"s"})").has_value());

    const auto array = read(R"(["r","max",["max"],{"max":["vray"]},"highPerformance"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->active_workspace, "max");
    EXPECT_EQ(array->enabled_workspaces, std::vector<std::string>{"max"});
    EXPECT_EQ(array->enabled_renderers_by_workspace.at("max"), std::vector<std::string>{"vray"});

    EXPECT_FALSE(read(R"({"rootDirectory":1})").has_value());
    EXPECT_FALSE(read(R"({"rootDirectory":"r","enabledWorkspaces":"max"})").has_value());
    const auto null_workspaces = read(R"({"rootDirectory":"r","enabledWorkspaces":null})");
    ASSERT_TRUE(null_workspaces.has_value()) << null_workspaces.error();
    EXPECT_EQ(null_workspaces->enabled_workspaces, std::nullopt);
}

}  // namespace settings_records_test
