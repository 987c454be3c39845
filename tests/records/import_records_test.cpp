#include "records/import_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace import_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome_of;

using namespace vantorel;
using vantorel::json::from_value;
using vantorel::json::to_compact;
using Json = nlohmann::json;

Json seven_required() {
    return Json{{"path", "D:/in/chair.blend"}, {"title", "椅子"}, {"category", "模型"}, {"subcategory", ""},
                {"assetType", "model"}, {"importMode", "copy"}, {"datablock", ""}};
}

TEST(LocalImportRequestRecord, SevenRequiredKeysAlone) {
    auto r = from_value<LocalImportRequest>(seven_required());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->section, "");
    EXPECT_FALSE(r->blender_asset.has_value());
    EXPECT_FALSE(r->file_size.has_value());
    EXPECT_EQ(r->title, "椅子");
    EXPECT_EQ(r->import_mode, "copy");
}

TEST(LocalImportRequestRecord, CasesTable) {
    struct Case {
        std::string name;
        std::function<void(Json&)> edit;
        std::string outcome;
    };
    const Case cases[] = {
        {"without datablock (no Blender asset)", [](Json& j) { j.erase("datablock"); }, "missing field `datablock`"},
        {"without importMode and datablock", [](Json& j) { j.erase("datablock"); j.erase("importMode"); },
         "missing field `importMode`"},
        {"without path", [](Json& j) { j.erase("path"); }, "missing field `path`"},
        {"without subcategory", [](Json& j) { j.erase("subcategory"); }, "missing field `subcategory`"},
        {"fileSize null", [](Json& j) { j["fileSize"] = nullptr; }, "<ok>"},
        {"blenderAsset null", [](Json& j) { j["blenderAsset"] = nullptr; }, "<ok>"},
        {"fileSize -1", [](Json& j) { j["fileSize"] = -1; }, "invalid value: integer `-1`, expected u64"},
        {"fileSize 1.5", [](Json& j) { j["fileSize"] = 1.5; }, "invalid type: floating point `1.5`, expected u64"},
        {"fileSize text", [](Json& j) { j["fileSize"] = "12"; }, "invalid type: string \"12\", expected u64"},
        {"path a number", [](Json& j) { j["path"] = 5; }, "invalid type: integer `5`, expected a string"},
        {"title null", [](Json& j) { j["title"] = nullptr; }, "invalid type: null, expected a string"},
        {"section null", [](Json& j) { j["section"] = nullptr; }, "invalid type: null, expected a string"},
        {"asset without kind", [](Json& j) { j["blenderAsset"] = {{"name", "Chair"}}; }, "missing field `kind`"},
        {"asset given", [](Json& j) { j["blenderAsset"] = {{"name", "Chair"}, {"kind", "objects"}}; }, "<ok>"},
        {"unknown key", [](Json& j) { j["isDirectory"] = true; }, "<ok>"},
        {"ten positional values", [](Json& j) {
             j = Json::array({nullptr, "p", "t", "c", "", "", "model", nullptr, "link", ""});
         }, "<ok>"},
        {"nine positional values", [](Json& j) {
             j = Json::array({nullptr, "p", "t", "c", "", "", "model", nullptr, "link"});
         }, "invalid length 9, expected struct LocalImportRequest with 10 elements"},
        {"eleven positional values", [](Json& j) {
             j = Json::array({nullptr, "p", "t", "c", "", "", "model", nullptr, "link", "", "x"});
         }, "invalid length 11, expected fewer elements in array"},
        {"a string", [](Json& j) { j = "p"; }, "invalid type: string \"p\", expected struct LocalImportRequest"},
    };
    for (const auto& c : cases) {
        auto input = seven_required();
        c.edit(input);
        EXPECT_EQ(value_outcome_of<LocalImportRequest>(input), c.outcome) << c.name;
    }

    auto positional = from_value<LocalImportRequest>(
        Json::array({Json{{"name", "Chair"}, {"kind", "objects"}}, "p", "t", "c", "sec", "sub", "model", 42, "link", "Chair"}));
    ASSERT_TRUE(positional) << positional.error();
    ASSERT_TRUE(positional->blender_asset.has_value());
    EXPECT_EQ(positional->blender_asset->kind, "objects");
    EXPECT_EQ(positional->section, "sec");
    EXPECT_EQ(positional->file_size, std::optional<std::uint64_t>(42));
    EXPECT_EQ(positional->datablock, "Chair");

    // The items argument fails as a whole when one item fails; a repeated key in it reads the later value.
    auto broken = seven_required();
    broken.erase("datablock");
    EXPECT_EQ(value_outcome_of<std::vector<LocalImportRequest>>(Json::array({seven_required(), broken})),
              "missing field `datablock`");
    auto later = from_value<LocalImportRequest>(Json::parse(
        R"({"path":"a","title":"t","category":"c","subcategory":"","assetType":"m","importMode":"copy","importMode":"link","datablock":""})"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->import_mode, "link");
}

TEST(ResourceTaskContextRecord, Reading) {
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({"rootDirectory":"D:/Vantorel","workspace":"max"})", "<ok>"},
        {R"({"rootDirectory":"D:/Vantorel"})", "missing field `workspace`"},
        {R"({"workspace":"max"})", "missing field `rootDirectory`"},
        {R"({"rootDirectory":null,"workspace":"max"})", "invalid type: null, expected a string"},
        {R"(["D:/Vantorel","blender"])", "<ok>"},
        {R"(["D:/Vantorel"])", "invalid length 1, expected struct ResourceTaskContext with 2 elements"},
        {R"(["D:/Vantorel","blender","x"])", "invalid length 3, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct ResourceTaskContext with 2 elements"},
    };
    for (const auto& [input, outcome] : cases)
        EXPECT_EQ(value_outcome_of<ResourceTaskContext>(Json::parse(input)), outcome) << input;
}

TEST(ImportWrittenRecords, ExactCompactTexts) {
    LocalImportAnalysisItem plain{std::nullopt, "D:/in/wood.jpg", "wood", "贴图", "", "木纹", "texture", "jpg",
                                  1024, false, true, "ready", ""};
    LocalImportAnalysisItem asset_item = plain;
    asset_item.blender_asset = BlenderLibraryAsset{"Chair", "objects", "", "", {}, "", {}};
    asset_item.is_directory = true;
    asset_item.supported = false;
    asset_item.import_status = "pending";
    asset_item.import_issue = "缺少预览";

    InstalledPlugin plugin{"local-plugin-0123456789abcdef", "", "插件", "", "LOCAL", "LOCAL", "4.2", "x", "D:/x", "",
                           0, true, "other"};
    LocalImportResult result;
    result.plugins = {plugin};
    result.errors = {"D:/in/a.zip：3ds Max 插件导入正在适配中"};
    result.background_preview_resource_ids = {"0123456789abcdef"};

    const std::pair<std::string, std::string> cases[] = {
        {to_compact(plain),
         R"({"blenderAsset":null,"path":"D:/in/wood.jpg","title":"wood","category":"贴图","section":"",)"
         R"("subcategory":"木纹","assetType":"texture","fileType":"jpg","fileSize":1024,"isDirectory":false,)"
         R"("supported":true,"importStatus":"ready","importIssue":""})"},
        {to_compact(asset_item),
         R"({"blenderAsset":{"name":"Chair","kind":"objects","catalog":"","catalogId":"","tags":[],"preview":"",)"
         R"("dependencies":[]},"path":"D:/in/wood.jpg","title":"wood","category":"贴图","section":"",)"
         R"("subcategory":"木纹","assetType":"texture","fileType":"jpg","fileSize":1024,"isDirectory":true,)"
         R"("supported":false,"importStatus":"pending","importIssue":"缺少预览"})"},
        {to_compact(LocalImportProgress{"run-1", "indexing", 3, 10, 27, 2, 1, "椅子", "正在导入 3/10"}),
         R"({"id":"run-1","phase":"indexing","current":3,"total":10,"percent":27,"completed":2,"failed":1,)"
         R"("title":"椅子","message":"正在导入 3/10"})"},
        {to_compact(LocalImportProgress{"run-1", "complete", 10, 10, 100, 10, 0, "", ""}),
         R"({"id":"run-1","phase":"complete","current":10,"total":10,"percent":100,"completed":10,"failed":0,)"
         R"("title":"","message":""})"},
        {to_compact(LocalImportResult{}),
         R"({"resources":[],"plugins":[],"errors":[],"backgroundPreviewResourceIds":[]})"},
        {to_compact(result),
         R"({"resources":[],"plugins":[{"pluginId":"local-plugin-0123456789abcdef","slug":"","name":"插件",)"
         R"("versionId":"","version":"LOCAL","platform":"LOCAL","blenderVersion":"4.2","extensionId":"x",)"
         R"("installDirectory":"D:/x","checksum":"","installedAt":0,"localOnly":true,"source":"other"}],)"
         R"("errors":["D:/in/a.zip：3ds Max 插件导入正在适配中"],"backgroundPreviewResourceIds":["0123456789abcdef"]})"},
        {to_compact(MaterialDccConvertedEvent{"blender", "0123456789abcdef"}),
         R"({"workspace":"blender","resourceId":"0123456789abcdef"})"},
        {to_compact(ModelArchiveConversionResult{3, 1, 2, {"a：失败", "b：失败"}}),
         R"({"convertedCount":3,"linkedSourcePreservedCount":1,"skippedCount":2,"errors":["a：失败","b：失败"]})"},
        {to_compact(ModelArchiveConversionResult{}),
         R"({"convertedCount":0,"linkedSourcePreservedCount":0,"skippedCount":0,"errors":[]})"},
        {to_compact(MaxMaterialRulePackCacheResult{false, "1.4", "D:/Vantorel/bridge/rules/max-material-rule-pack.json"}),
         R"({"updated":false,"version":"1.4","path":"D:/Vantorel/bridge/rules/max-material-rule-pack.json"})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

    // A result that carries resources writes each one with the resource record's compact writer.
    LocalResourceFile resource;
    resource.resource_id = "0123456789abcdef";
    LocalImportResult with_resource;
    with_resource.resources = {resource};
    EXPECT_EQ(to_compact(with_resource), R"({"resources":[)" + serialize_local_resource_file(resource) +
                                             R"(],"plugins":[],"errors":[],"backgroundPreviewResourceIds":[]})");
}

}  // namespace import_records_test
