#include "records/comfyui_records.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace comfyui_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;
using vantorel::json::to_pretty;
using Json = nlohmann::json;

struct Case {
    std::string_view input;
    std::string outcome;
};

TEST(CliToolRequestRecord, Reading) {
    auto empty = from_value<CliToolRequest>(Json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->tool_id, "");
    EXPECT_EQ(empty->language, "");
    EXPECT_FALSE(empty->limit.has_value());
    EXPECT_FALSE(empty->only_new);

    const Case cases[] = {
        {R"({"limit":null})", "<ok>"},
        {R"({"limit":0})", "<ok>"},
        {R"({"limit":4294967295})", "<ok>"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"limit":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"limit":"5"})", "invalid type: string \"5\", expected u32"},
        {R"({"onlyNew":null})", "invalid type: null, expected a boolean"},
        {R"({"toolId":null})", "invalid type: null, expected a string"},
        {R"({"toolId":"yt-dlp","other":[1]})", "<ok>"},
        {R"([])", "<ok>"},
        {R"(["gallery-dl","u","o","1080","m","p","txt","t","zh"])", "<ok>"},
        {R"(["gallery-dl","u","o","1080","m","p","txt","t","zh",5,true])", "<ok>"},
        {R"(["gallery-dl","u","o","1080","m","p","txt","t","zh",5,true,"x"])",
         "invalid length 12, expected fewer elements in array"},
        {R"("yt-dlp")", "invalid type: string \"yt-dlp\", expected struct CliToolRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<CliToolRequest>(c.input), c.outcome) << c.input;

    // 0 is kept as a value (the tool treats it as no limit); null reads as none.
    auto zero = from_value<CliToolRequest>(Json::parse(R"({"limit":0})"));
    ASSERT_TRUE(zero);
    ASSERT_TRUE(zero->limit.has_value());
    EXPECT_EQ(*zero->limit, 0u);
    auto null = from_value<CliToolRequest>(Json::parse(R"({"limit":null,"onlyNew":true})"));
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->limit.has_value());
    EXPECT_TRUE(null->only_new);
    // Nine positional values: limit and onlyNew take their defaults.
    auto nine = from_value<CliToolRequest>(Json::parse(R"(["gallery-dl","u","o","1080","m","p","txt","t","zh"])"));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->language, "zh");
    EXPECT_FALSE(nine->limit.has_value());
    auto eleven = from_value<CliToolRequest>(Json::parse(R"(["gallery-dl","u","o","1080","m","p","txt","t","zh",5,true])"));
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven->limit, std::optional<std::uint32_t>(5));
    EXPECT_TRUE(eleven->only_new);
}

TEST(ComfyUiOnlineDownloadRequestRecord, Reading) {
    const Case cases[] = {
        {R"({"id":"1","title":"t","category":"c","url":"u"})", "<ok>"},
        // Title, category and address read as "" when left out; the id is required.
        {R"({"id":"1","title":"t","category":"c"})", "<ok>"},
        {R"({"category":"c"})", "missing field `id`"},
        {R"({"id":"1","category":"c"})", "<ok>"},
        {R"({"id":"1","title":"t","url":"u"})", "<ok>"},
        {R"({"id":"1"})", "<ok>"},
        {R"({"id":"1","title":"t","category":"c","url":null})", "invalid type: null, expected a string"},
        {R"({"id":"1","title":"t","category":"c","url":"u","sha256":null,"fileName":null,"fileType":null,"inlineContent":null})", "<ok>"},
        {R"({"id":"1","title":"t","category":"c","url":"u","inlineContent":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":"1","title":"t","category":"c","url":"u","dependencies":null})", "invalid type: null, expected a sequence"},
        {R"({"id":"1","title":"t","category":"c","url":"u","dependencies":["x"]})",
         "invalid type: string \"x\", expected struct ComfyUiDependencyManifestEntry"},
        {R"({"id":"1","title":"t","category":"c","url":"u","dependencies":[{"name":"m","kind":" Model "}]})", "<ok>"},
        {R"(["1","t","c","u"])", "<ok>"},
        {R"(["1","t","c"])", "<ok>"},
        {R"(["1"])", "<ok>"},
        {R"(["1","t","c","u",null,"ab",null,null,[]])", "<ok>"},
        {R"(["1","t","c","u",null,null,null,null,[],1])", "invalid length 10, expected fewer elements in array"},
        {R"(7)", "invalid type: integer `7`, expected struct ComfyUiOnlineDownloadRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<ComfyUiOnlineDownloadRequest>(c.input), c.outcome) << c.input;

    auto minimal = from_value<ComfyUiOnlineDownloadRequest>(Json::parse(R"({"id":"1","sha256":null})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->title, "");
    EXPECT_EQ(minimal->category, "");
    EXPECT_EQ(minimal->url, "");
    EXPECT_TRUE(minimal->dependencies.empty());
    EXPECT_FALSE(minimal->sha256.has_value());
    EXPECT_FALSE(minimal->inline_content.has_value());

    auto four = from_value<ComfyUiOnlineDownloadRequest>(Json::parse(R"(["1","t","c","u"])"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->url, "u");
    EXPECT_FALSE(four->file_name.has_value());
    EXPECT_TRUE(four->dependencies.empty());

    // Dependency entries are taken as given; normalising them is not the reader's work.
    auto with_dep = from_value<ComfyUiOnlineDownloadRequest>(Json::parse(
        R"({"id":"1","title":"t","category":"c","url":"u","dependencies":[{"name":"m","kind":" Model "}]})"));
    ASSERT_TRUE(with_dep);
    ASSERT_EQ(with_dep->dependencies.size(), 1u);
    EXPECT_EQ(with_dep->dependencies[0].kind, " Model ");
}

TEST(ComfyUiDependencyManifestEntryRecord, ReadAndWrittenBackWithEveryKey) {
    auto entry = from_value<ComfyUiDependencyManifestEntry>(Json::parse(R"({"name":"x"})"));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(to_compact(*entry),
              R"({"name":"x","kind":"","artifactUrl":"","sourcePageUrl":"","targetDirectory":"","fileName":"","sha256":""})");
    EXPECT_EQ(to_pretty(*entry),
              "{\n  \"name\": \"x\",\n  \"kind\": \"\",\n  \"artifactUrl\": \"\",\n  \"sourcePageUrl\": \"\",\n"
              "  \"targetDirectory\": \"\",\n  \"fileName\": \"\",\n  \"sha256\": \"\"\n}");

    const Case cases[] = {
        {R"({})", "<ok>"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"sha256":1})", "invalid type: integer `1`, expected a string"},
        {R"(["n","model","https://a","https://b","models/checkpoints","f.safetensors","ab"])", "<ok>"},
        {R"(["n","model","https://a","https://b","models/checkpoints","f.safetensors","ab","x"])",
         "invalid length 8, expected fewer elements in array"},
        {R"(["n"])", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<ComfyUiDependencyManifestEntry>(c.input), c.outcome) << c.input;

    auto positional = from_value<ComfyUiDependencyManifestEntry>(
        Json::parse(R"(["n","model","https://a","https://b","models/checkpoints","f.safetensors","ab"])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->target_directory, "models/checkpoints");
    EXPECT_EQ(positional->sha256, "ab");
}

TEST(ComfyUiWorkflowInputOverrideRecord, ValueIsAnyJsonIncludingNull) {
    const Case cases[] = {
        {R"({"nodeId":"3","inputName":"seed","value":null})", "<ok>"},
        {R"({"nodeId":"3","inputName":"seed"})", "missing field `value`"},
        {R"({"inputName":"seed"})", "missing field `nodeId`"},
        {R"({"nodeId":"3","value":1})", "missing field `inputName`"},
        {R"({"nodeId":3,"inputName":"seed","value":1})", "invalid type: integer `3`, expected a string"},
        {R"(["3","seed",null])", "<ok>"},
        {R"(["3","seed"])", "invalid length 2, expected struct ComfyUiWorkflowInputOverride with 3 elements"},
        {R"(["3","seed",1,2])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<ComfyUiWorkflowInputOverride>(c.input), c.outcome) << c.input;

    auto null_value = from_value<ComfyUiWorkflowInputOverride>(Json::parse(R"({"nodeId":"3","inputName":"seed","value":null})"));
    ASSERT_TRUE(null_value);
    EXPECT_TRUE(null_value->value.is_null());
    auto positional_null = from_value<ComfyUiWorkflowInputOverride>(Json::parse(R"(["3","seed",null])"));
    ASSERT_TRUE(positional_null);
    EXPECT_TRUE(positional_null->value.is_null());

    // Any value is held as given, its object keys in byte order; from text too.
    auto nested = from_text<ComfyUiWorkflowInputOverride>(
        R"({"nodeId":"3","inputName":"image","value":{"b":[1,2.5,"x"],"a":{"z":true,"y":null}}})");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->value.dump(), R"({"a":{"y":null,"z":true},"b":[1,2.5,"x"]})");
    EXPECT_EQ(text_outcome<ComfyUiWorkflowInputOverride>(R"(["3","seed"])"),
              "invalid length 2, expected struct ComfyUiWorkflowInputOverride with 3 elements at line 1 column 12");
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VANTOREL_TEST_FIXTURES) + "/records/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

InstalledPlugin manager_plugin() {
    return InstalledPlugin{"p-100", "hard-ops", "Hard Ops 硬表面", "v-7", "1.2.0", "blender", "4.2", "hard_ops",
                           "C:/Users/a/AppData/Roaming/Blender Foundation/Blender/4.2/extensions/user_default/hard_ops",
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 1700000000, false,
                           "manager"};
}

TEST(InstalledPluginRecord, Reading) {
    const std::string eleven =
        R"("pluginId":"p","slug":"s","name":"n","versionId":"v","version":"1","platform":"blender",)"
        R"("blenderVersion":"4.2","extensionId":"e","installDirectory":"d","checksum":"c","installedAt":5)";
    const std::pair<std::string, std::string> cases[] = {
        {"{" + eleven + "}", "<ok>"},
        {R"({"pluginId":"p","slug":"s","name":"n","versionId":"v","version":"1","platform":"blender",)"
         R"("blenderVersion":"4.2","extensionId":"e","installDirectory":"d","installedAt":5})",
         "missing field `checksum`"},
        {R"({"pluginId":"p","installedAt":5})", "missing field `slug`"},
        {"{" + eleven + R"(,"localOnly":null})", "invalid type: null, expected a boolean"},
        {"{" + eleven + R"(,"source":null})", "invalid type: null, expected a string"},
        {R"({"pluginId":"p","slug":"s","name":"n","versionId":"v","version":"1","platform":"blender",)"
         R"("blenderVersion":"4.2","extensionId":"e","installDirectory":"d","checksum":"c","installedAt":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"(["p","s","n","v","1","blender","4.2","e","d","c",5])", "<ok>"},
        {R"(["p","s","n","v","1","blender","4.2","e","d","c",5,true,"other"])", "<ok>"},
        {R"(["p","s","n","v","1","blender","4.2","e","d","c"])",
         "invalid length 10, expected struct InstalledPlugin with 13 elements"},
        {R"(["p","s","n","v","1","blender","4.2","e","d","c",5,true,"other",1])",
         "invalid length 14, expected fewer elements in array"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(value_outcome<InstalledPlugin>(input), outcome) << input;

    // The reader keeps an absent source empty: filling it belongs to the code that loads the list.
    auto plain = from_value<InstalledPlugin>(Json::parse("{" + eleven + "}"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->local_only);
    EXPECT_EQ(plain->source, "");
    EXPECT_EQ(plain->installed_at, 5u);

    // installed.json is text: a key given twice fails, with its position.
    using PluginList = std::vector<InstalledPlugin>;
    EXPECT_EQ(text_outcome<PluginList>("[\n  {" + eleven + ",\n  \"name\": \"again\"}\n]"),
              "duplicate field `name` at line 3 column 8");
    EXPECT_EQ(text_outcome<PluginList>("[{" + eleven + "},{\"pluginId\":\"q\"}]"),
              "missing field `slug` at line 1 column " + std::to_string(eleven.size() + 20));
    EXPECT_EQ(text_outcome<PluginList>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(InstalledPluginRecord, GoldenInstalledJson) {
    const std::vector<InstalledPlugin> list = {
        manager_plugin(),
        InstalledPlugin{"local-plugin-0123456789abcdef", "", "本地插件", "", "LOCAL", "LOCAL", "4.2", "local_tool",
                        "D:/addons/local_tool", "", 0, true, "other"},
    };
    const auto golden = read_fixture("installed.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(to_pretty(list), golden);

    auto back = from_text<std::vector<InstalledPlugin>>(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_pretty(*back), golden);

    EXPECT_EQ(to_pretty(std::vector<InstalledPlugin>{}), "[]");
}

TEST(ComfyUiWrittenRecords, ExactCompactTexts) {
    const std::string plugin =
        R"({"pluginId":"p-100","slug":"hard-ops","name":"Hard Ops 硬表面","versionId":"v-7","version":"1.2.0",)"
        R"("platform":"blender","blenderVersion":"4.2","extensionId":"hard_ops",)"
        R"("installDirectory":"C:/Users/a/AppData/Roaming/Blender Foundation/Blender/4.2/extensions/user_default/hard_ops",)"
        R"("checksum":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","installedAt":1700000000,)"
        R"("localOnly":false,"source":"manager"})";
    const std::pair<std::string, std::string> cases[] = {
        {to_compact(manager_plugin()), plugin},
        {to_compact(PluginInstallOutcome{"external", "https://example.com/get", std::nullopt}),
         R"({"kind":"external","externalUrl":"https://example.com/get","installed":null})"},
        {to_compact(PluginInstallOutcome{"installed", std::nullopt, manager_plugin()}),
         R"({"kind":"installed","externalUrl":null,"installed":)" + plugin + "}"},
        {to_compact(DccPackageDownloadOutcome{"saved", "D:/pkg/a.zip", std::nullopt, 18446744073709551615u}),
         R"({"kind":"saved","filePath":"D:/pkg/a.zip","externalUrl":null,"bytes":18446744073709551615})"},
        {to_compact(DccPackageDownloadOutcome{"external", std::nullopt, "https://example.com", 0}),
         R"({"kind":"external","filePath":null,"externalUrl":"https://example.com","bytes":0})"},
        {to_compact(MaxInstallation{"2025", "C:/Program Files/Autodesk/3ds Max 2025/3dsmax.exe"}),
         R"({"version":"2025","executable":"C:/Program Files/Autodesk/3ds Max 2025/3dsmax.exe"})"},
        {to_compact(BlenderInstallation{"4.2", "C:/Blender/blender.exe", "C:/ext"}),
         R"({"version":"4.2","executable":"C:/Blender/blender.exe","extensionsDirectory":"C:/ext"})"},
        {to_compact(BlenderReleaseDownload{"4.2.3", "Blender4.2", "https://example.org/blender-4.2.3-windows-x64.msi"}),
         R"({"version":"4.2.3","branch":"Blender4.2","url":"https://example.org/blender-4.2.3-windows-x64.msi"})"},
        {to_compact(BlenderInstallOutcome{"4.2.3", "D:/dl/blender.msi"}),
         R"({"version":"4.2.3","installerPath":"D:/dl/blender.msi"})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace comfyui_records_test
