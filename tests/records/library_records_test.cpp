/*
 * Pins down the JSON form of the library records: which keys are required, what defaults fill in,
 * the exact error texts, and the order of keys in the output. A filled resource record goes
 * through compact text, indented store text and a JSON value, and must come back equal from each.
 * Key order is checked against two fixed lists, one for the text writers and one for the value
 * form. Reader tests mostly start from a valid input, change one thing and compare the outcome,
 * with `<ok>` standing for success. The last test covers the conversion of durations to
 * milliseconds, which involves no JSON.
 */
#include "records/library_records.hpp"

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace library_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome_of;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;
using Json = nlohmann::json;

// Above the signed 64-bit range and beyond what a double can hold exactly, so a detour through
// either type on the way in or out would change it and fail the comparison.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Keys of the top-level object of a text, in the order they appear in it.
std::vector<std::string> keys_in_text_order(const std::string& text) {
    // `ordered_json` keeps keys in the order of the text. The plain `json` type would sort them,
    // and the declaration order checks could then not pass.
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    return keys;
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VANTOREL_TEST_FIXTURES) + "/records/" + name, std::ios::binary);
    // A file that cannot be opened yields an empty string rather than an error, so callers should
    // check for that before comparing. Binary mode leaves line endings as stored.
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The 32 keys in the order the text writers emit them, which is also the order positional input is
// matched by. A new field has to be added here and in the sorted list below, and putting it
// anywhere but at the end shifts the meaning of existing positional arrays.
const std::vector<std::string> declaration_order = {
    "blenderAsset", "section", "resourceId", "slug", "title", "category", "subcategory", "fileType",
    "fileSize", "filePath", "sourceUrl", "downloadedAt", "createdAt", "assetType", "renderer", "tags",
    "previewPath", "thumbnailPath", "renderPreviewPath", "renderThumbnailPath", "blendPath", "metadataPath",
    "assetDirectory", "datablock", "blenderVersion", "favorite", "importMode", "importStatus", "importIssue",
    "originPath", "dccCompatible", "materialXPath"};

// Sorted by byte, not by dictionary: `blendPath` precedes `blenderAsset` because `P` (0x50) is
// below `e` (0x65), and `renderPreviewPath` precedes `renderer` for the same reason.
const std::vector<std::string> alphabetical_order = {
    "assetDirectory", "assetType", "blendPath", "blenderAsset", "blenderVersion", "category", "createdAt",
    "datablock", "dccCompatible", "downloadedAt", "favorite", "filePath", "fileSize", "fileType", "importIssue",
    "importMode", "importStatus", "materialXPath", "metadataPath", "originPath", "previewPath",
    "renderPreviewPath", "renderThumbnailPath", "renderer", "resourceId", "section", "slug", "sourceUrl",
    "subcategory", "tags", "thumbnailPath", "title"};

// Every field set to something other than its default; the numbers beyond the signed range.
LocalResourceFile full_record() {
    // A field left at its default here would let a writer that drops it go unnoticed, since
    // reading would fill in the same default. A new record field therefore needs a line in this
    // function too.
    LocalResourceFile f;
    f.blender_asset = BlenderLibraryAsset{"Rock", "objects", "Nature/Stones", "c-1", {"stone", "石头"}, "p.png", {"tex.png"}};
    f.section = "单体";
    f.resource_id = "00ff00ff00ff00ff";
    f.slug = "rock";
    // Mixes multi-byte characters with a quote, a tab and a backslash, so the round trip depends
    // on correct escaping and unescaping.
    f.title = "岩石 \"灰\"\t\\";
    f.category = "模型";
    f.subcategory = "石头";
    f.file_type = "blend";
    f.file_size = u64_max;
    f.file_path = "D:/lib/rock.blend";
    f.source_url = "https://example.com/r";
    // This is 9223372036854775809, two above the largest signed 64-bit value, and odd, so rounding
    // to a double would also show.
    f.downloaded_at = (std::uint64_t{1} << 63) + 1;
    f.created_at = u64_max - 1;
    f.asset_type = "model";
    f.renderer = "cycles";
    // Deliberately unsorted, so that a writer or reader that sorted the tags would break the
    // equality check.
    f.tags = {"b", "a"};
    f.preview_path = "pv.png";
    f.thumbnail_path = "th.png";
    f.render_preview_path = "rpv.png";
    f.render_thumbnail_path = "rth.png";
    f.blend_path = "D:/lib/rock.blend";
    f.metadata_path = "meta.json";
    f.asset_directory = "D:/lib";
    f.datablock = "Rock";
    f.blender_version = "4.2";
    f.favorite = true;
    f.import_mode = "link";
    f.import_status = "pending";
    f.import_issue = "缺少预览";
    f.origin_path = "E:/src/rock.blend";
    f.dcc_compatible = true;
    f.material_x_path = "m.mtlx";
    return f;
}

TEST(LocalResourceFileWriters, ThreeWritersReadBackToTheSameRecord) {
    const auto original = full_record();

    const auto compact = serialize_local_resource_file(original);
    auto from_compact = from_text<LocalResourceFile>(compact);
    ASSERT_TRUE(from_compact) << from_compact.error();
    EXPECT_EQ(*from_compact, original);

    const auto pretty = serialize_local_resource_file_store_pretty(LocalResourceFileStore{{original}});
    auto from_pretty = from_text<LocalResourceFileStore>(pretty);
    ASSERT_TRUE(from_pretty) << from_pretty.error();
    // An assertion rather than an expectation, because indexing the first element below is
    // undefined if the list came back empty.
    ASSERT_EQ(from_pretty->files.size(), 1u);
    EXPECT_EQ(from_pretty->files[0], original);

    const auto value = local_resource_file_to_value(original);
    auto from_val = from_value<LocalResourceFile>(value);
    ASSERT_TRUE(from_val) << from_val.error();
    EXPECT_EQ(*from_val, original);
    // Checks the number inside the value directly; a wrong conversion in both the writer and the
    // reader could cancel out in the round trip above.
    EXPECT_EQ(value.at("fileSize").get<std::uint64_t>(), u64_max);

    // Text writers: declaration order. The value: ascending byte order once written out.
    EXPECT_EQ(keys_in_text_order(compact), declaration_order);
    // The store nests the record under `files`, so the first element is cut out and dumped again.
    // Using `ordered_json` for this step keeps the key order that is about to be compared.
    const auto pretty_record = nlohmann::ordered_json::parse(pretty).at("files").at(0).dump();
    EXPECT_EQ(keys_in_text_order(pretty_record), declaration_order);
    // The value is written once by the JSON library and once by the record codec, and both must
    // give the same sorted order.
    EXPECT_EQ(keys_in_text_order(value.dump()), alphabetical_order);
    EXPECT_EQ(keys_in_text_order(to_compact(value)), alphabetical_order);
}

TEST(LocalResourceFileWriters, EmptyRecordWritesEveryKey) {
    LocalResourceFile empty;
    const auto text = serialize_local_resource_file(empty);
    // No field of this record is omitted when empty: the missing asset is null, false is written
    // out, and empty lists and strings stay. Stored text thus carries the same 32 keys whatever
    // the content.
    EXPECT_EQ(text,
              R"({"blenderAsset":null,"section":"","resourceId":"","slug":"","title":"","category":"",)"
              R"("subcategory":"","fileType":"","fileSize":0,"filePath":"","sourceUrl":"","downloadedAt":0,)"
              R"("createdAt":0,"assetType":"","renderer":"","tags":[],"previewPath":"","thumbnailPath":"",)"
              R"("renderPreviewPath":"","renderThumbnailPath":"","blendPath":"","metadataPath":"",)"
              R"("assetDirectory":"","datablock":"","blenderVersion":"","favorite":false,"importMode":"",)"
              R"("importStatus":"","importIssue":"","originPath":"","dccCompatible":false,"materialXPath":""})");
    const auto value = local_resource_file_to_value(empty);
    EXPECT_EQ(value.size(), 32u);
    EXPECT_TRUE(value.at("blenderAsset").is_null());

    // An asset whose optional parts are empty keeps all seven keys in every writer.
    empty.blender_asset = BlenderLibraryAsset{"n", "objects", "", "", {}, "", {}};
    const std::string asset = R"({"name":"n","kind":"objects","catalog":"","catalogId":"","tags":[],"preview":"","dependencies":[]})";
    // The leading key and the trailing comma anchor the search, so the asset must match as the
    // complete value of `blenderAsset` and not just as a fragment of something longer.
    EXPECT_NE(serialize_local_resource_file(empty).find(R"("blenderAsset":)" + asset + ","), std::string::npos);
    EXPECT_EQ(local_resource_file_to_value(empty).at("blenderAsset").size(), 7u);
}

TEST(LocalResourceFileStoreFile, GoldenResourceFiles) {
    LocalResourceFile oak;
    // The asset is present but has just a name and kind, which must produce a full object, in
    // contrast to the second record, where it is absent and becomes null.
    oak.blender_asset = BlenderLibraryAsset{"Oak Tree", "collections", "", "", {}, "", {}};
    oak.section = "单体";
    oak.resource_id = "0123456789abcdef";
    oak.slug = "oak-tree";
    oak.title = "橡树";
    oak.category = "模型";
    oak.file_type = "blend";
    oak.file_size = u64_max;
    oak.file_path = "D:/Vantorel/模型/oak.blend";
    oak.downloaded_at = 1700000000;
    oak.created_at = 1690000000;
    oak.asset_type = "model";
    oak.tags = {"树", "植物"};
    oak.blend_path = "D:/Vantorel/模型/oak.blend";
    oak.datablock = "Oak Tree";
    oak.blender_version = "4.2";
    oak.favorite = true;
    oak.import_mode = "managed";
    oak.import_status = "ready";

    // Leaves the asset, the numbers, the tags and most texts untouched, so the fixture also fixes
    // how defaults look in the indented store.
    LocalResourceFile brick;
    brick.resource_id = "fedcba9876543210";
    brick.slug = "brick";
    brick.title = "砖墙 \"红\"";
    brick.category = "贴图";
    brick.file_type = "jpg";
    brick.source_url = "https://example.com/brick";

    const LocalResourceFileStore store{{oak, brick}};
    const auto golden = read_fixture("resource-files.json");
    // Stops with a clear failure when the fixture is missing, instead of printing a long
    // difference against an empty string.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(serialize_local_resource_file_store_pretty(store), golden);

    auto back = from_text<LocalResourceFileStore>(golden);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->files.size(), 2u);
    // Reading the fixture itself, rather than the text just written, shows that a file already on
    // disk in this form still loads into the same records.
    EXPECT_EQ(back->files[0], oak);
    EXPECT_EQ(back->files[1], brick);
}

TEST(LocalResourceFileStoreFile, Reading) {
    EXPECT_EQ(text_outcome<LocalResourceFileStore>("{}"), "missing field `files` at line 1 column 2");
    EXPECT_EQ(text_outcome<LocalResourceFileStore>("[]"),
              "invalid length 0, expected struct LocalResourceFileStore with 1 element at line 1 column 2");
    // The outer array is the store in positional form and the inner one is its empty `files` list.
    // With the outer array alone, as in `[]`, the single required field is missing.
    EXPECT_EQ(text_outcome<LocalResourceFileStore>("[[]]"), "<ok>");
    // The failing record is an element of the list, and column 28 is its own closing brace, not
    // the end of the store.
    EXPECT_EQ(text_outcome<LocalResourceFileStore>(R"({"files":[{"resourceId":"x"}]})"),
              "missing field `slug` at line 1 column 28");
    EXPECT_EQ(text_outcome<LocalResourceFileStore>(R"({"files":[5]})"),
              "invalid type: integer `5`, expected struct LocalResourceFile at line 1 column 11");
    EXPECT_EQ(text_outcome<LocalResourceFileStore>(R"({"files":[],"other":1})"), "<ok>");
}

Json nine_required() {
    // These nine keys are the ones without a default; dropping one makes the read fail.
    // `nlohmann::json` turns the braces into an object because each entry is a pair that starts
    // with a string.
    return Json{{"resourceId", "id"}, {"slug", "s"},       {"title", "t"},        {"category", "c"},
                {"fileType", "ft"},   {"fileSize", 12},    {"filePath", "fp"},    {"sourceUrl", "u"},
                {"downloadedAt", 34}};
}

TEST(LocalResourceFileReader, OnlyRequiredKeysLeaveEveryOtherFieldAtItsDefault) {
    auto r = from_value<LocalResourceFile>(nine_required());
    ASSERT_TRUE(r) << r.error();
    // Comparing with a default-constructed record covers the fields that were not given without
    // naming them, so a field added later is included as well.
    LocalResourceFile expected;
    expected.resource_id = "id";
    expected.slug = "s";
    expected.title = "t";
    expected.category = "c";
    expected.file_type = "ft";
    expected.file_size = 12;
    expected.file_path = "fp";
    expected.source_url = "u";
    expected.downloaded_at = 34;
    EXPECT_EQ(*r, expected);
}

// Each row takes the nine valid keys, applies one edit and states the outcome. When several keys
// are missing, the one declared first is named: with `sourceUrl`, `slug` and `fileSize` removed,
// that is `slug`. A default covers an absent key but not an explicit null, so `section` and `tags`
// reject null while the optional asset accepts it. For arrays, the twelfth value is
// `downloadedAt`, the last required field, which makes 12 the shortest accepted length and 32 the
// longest.
TEST(LocalResourceFileReader, CasesTable) {
    struct Case {
        std::string name;
        // Works on the input in place and may replace it altogether, which is how the rows for
        // arrays and for a bare string are built.
        std::function<void(Json&)> edit;
        std::string outcome;
    };
    const Case cases[] = {
        {"without downloadedAt", [](Json& j) { j.erase("downloadedAt"); }, "missing field `downloadedAt`"},
        {"several missing: the first in declaration order",
         [](Json& j) { j.erase("sourceUrl"); j.erase("slug"); j.erase("fileSize"); }, "missing field `slug`"},
        {"empty object", [](Json& j) { j = Json::object(); }, "missing field `resourceId`"},
        {"createdAt missing reads 0", [](Json&) {}, "<ok>"},
        {"title null", [](Json& j) { j["title"] = nullptr; }, "invalid type: null, expected a string"},
        {"defaulted text null", [](Json& j) { j["section"] = nullptr; }, "invalid type: null, expected a string"},
        {"tags null", [](Json& j) { j["tags"] = nullptr; }, "invalid type: null, expected a sequence"},
        {"fileSize -1", [](Json& j) { j["fileSize"] = -1; }, "invalid value: integer `-1`, expected u64"},
        {"fileSize 1.5", [](Json& j) { j["fileSize"] = 1.5; }, "invalid type: floating point `1.5`, expected u64"},
        {"createdAt -3", [](Json& j) { j["createdAt"] = -3; }, "invalid value: integer `-3`, expected u64"},
        {"favorite yes", [](Json& j) { j["favorite"] = "yes"; }, "invalid type: string \"yes\", expected a boolean"},
        {"blenderAsset null", [](Json& j) { j["blenderAsset"] = nullptr; }, "<ok>"},
        {"blenderAsset without kind", [](Json& j) { j["blenderAsset"] = {{"name", "n"}}; }, "missing field `kind`"},
        {"blenderAsset a string", [](Json& j) { j["blenderAsset"] = "n"; },
         "invalid type: string \"n\", expected struct BlenderLibraryAsset"},
        {"unknown key", [](Json& j) { j["unknown"] = {{"deep", {1, 2}}}; }, "<ok>"},
        {"not an object", [](Json& j) { j = "x"; }, "invalid type: string \"x\", expected struct LocalResourceFile"},
        {"12 positional values", [](Json& j) {
             j = Json::array({nullptr, "", "id", "s", "t", "c", "", "ft", 1, "fp", "u", 2});
         }, "<ok>"},
        {"11 positional values", [](Json& j) {
             j = Json::array({nullptr, "", "id", "s", "t", "c", "", "ft", 1, "fp", "u"});
         }, "invalid length 11, expected struct LocalResourceFile with 32 elements"},
        {"33 positional values", [](Json& j) {
             j = Json::array({nullptr, "", "id", "s", "t", "c", "", "ft", 1, "fp", "u", 2, 0, "", "", Json::array(),
                              "", "", "", "", "", "", "", "", "", false, "", "", "", "", false, "", "extra"});
         }, "invalid length 33, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so that one edit cannot leak into the next case.
        auto input = nine_required();
        c.edit(input);
        EXPECT_EQ(value_outcome_of<LocalResourceFile>(input), c.outcome) << c.name;
    }

    // The 12 positional values leave every later field at its default.
    auto positional = from_value<LocalResourceFile>(
        Json::array({nullptr, "sec", "id", "s", "t", "c", "sub", "ft", 1, "fp", "u", 2}));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->section, "sec");
    EXPECT_EQ(positional->downloaded_at, 2u);
    EXPECT_EQ(positional->created_at, 0u);
    EXPECT_TRUE(positional->tags.empty());
    EXPECT_FALSE(positional->favorite);
    EXPECT_EQ(positional->material_x_path, "");
}

TEST(LocalResourceFileReader, TextInput) {
    // A data_json column or resource-files.json: duplicates fail, positions are given.
    const std::string dup =
        R"({"resourceId":"id","slug":"s","title":"t","category":"c","fileType":"f","fileSize":1,)"
        R"("filePath":"p","sourceUrl":"u","downloadedAt":2,"title":"t"})";
    // The second `title` has the same value as the first and still fails. Column 140 is the
    // closing quote of the repeated key, so the error comes before the value is looked at.
    EXPECT_EQ(text_outcome<LocalResourceFile>(dup), "duplicate field `title` at line 1 column 140");
    EXPECT_EQ(text_outcome<LocalResourceFile>(R"([null,"","id","s","t","c","","f",1,"p","u",2])"), "<ok>");
    EXPECT_EQ(text_outcome<LocalResourceFile>(R"([null,"","id","s","t","c","","f",1,"p","u"])"),
              "invalid length 11, expected struct LocalResourceFile with 32 elements at line 1 column 43");
    // u64 values above the signed range survive text.
    auto big = from_text<LocalResourceFile>(
        R"([null,"","id","s","t","c","","f",18446744073709551615,"p","u",9223372036854775809,18446744073709551614])");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->file_size, u64_max);
    EXPECT_EQ(big->downloaded_at, (std::uint64_t{1} << 63) + 1);
    EXPECT_EQ(big->created_at, u64_max - 1);
}

TEST(BlenderLibraryAssetRecord, ObjectAndPositionalForms) {
    // Name and kind are required and come first, so an array needs two values at least and seven
    // at most. `Json::array` is used because a plain brace list made up of string-led pairs would
    // be taken for an object.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"name", "n"}, {"kind", "objects"}}, "<ok>"},
        {Json{{"name", "n"}}, "missing field `kind`"},
        {Json{{"kind", "objects"}}, "missing field `name`"},
        {Json{{"name", "n"}, {"kind", "objects"}, {"tags", nullptr}}, "invalid type: null, expected a sequence"},
        {Json::array({"n", "objects"}), "<ok>"},
        {Json::array({"n", "objects", "cat", "id", Json::array({"t"}), "p", Json::array({"d"})}), "<ok>"},
        {Json::array({"n"}), "invalid length 1, expected struct BlenderLibraryAsset with 7 elements"},
        {Json::array({"n", "objects", "cat", "id", Json::array(), "p", Json::array(), "x"}),
         "invalid length 8, expected fewer elements in array"},
        {Json(3), "invalid type: integer `3`, expected struct BlenderLibraryAsset"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(value_outcome_of<BlenderLibraryAsset>(input), outcome) << input;

    auto seven = from_value<BlenderLibraryAsset>(
        Json::array({"n", "objects", "cat", "id", Json::array({"t"}), "p", Json::array({"d"})}));
    ASSERT_TRUE(seven);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(*seven, (BlenderLibraryAsset{"n", "objects", "cat", "id", {"t"}, "p", {"d"}}));
    EXPECT_EQ(text_outcome<BlenderLibraryAsset>(R"(["n"])"),
              "invalid length 1, expected struct BlenderLibraryAsset with 7 elements at line 1 column 5");

    // Compact, indented and value writers carry the same seven keys.
    const BlenderLibraryAsset asset{"n", "objects", "", "", {}, "", {}};
    EXPECT_EQ(to_compact(asset),
              R"({"name":"n","kind":"objects","catalog":"","catalogId":"","tags":[],"preview":"","dependencies":[]})");
    EXPECT_EQ(vantorel::json::to_pretty(asset),
              "{\n  \"name\": \"n\",\n  \"kind\": \"objects\",\n  \"catalog\": \"\",\n  \"catalogId\": \"\",\n"
              "  \"tags\": [],\n  \"preview\": \"\",\n  \"dependencies\": []\n}");
    // The same seven keys as above, but sorted, since the record went through a JSON value before
    // being written.
    EXPECT_EQ(to_compact(vantorel::json::to_value(asset)),
              R"({"catalog":"","catalogId":"","dependencies":[],"kind":"objects","name":"n","preview":"","tags":[]})");
}

TEST(LocalResourceCategoryStoreRecord, Reading) {
    // `categories` is the only required key but the second field, so the positional form needs at
    // least `[{},[...]]` and `[{}]` fails with length 1. Errors deep inside a map or list keep
    // their own position: in the row with `["x"]` under `a`, the string ends at column 37. A list
    // given where a map is expected is reported at the column before its bracket.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({})", "missing field `categories` at line 1 column 2"},
        {R"({"sections":{}})", "missing field `categories` at line 1 column 15"},
        {R"({"categories":["a"]})", "<ok>"},
        {R"([{}])", "invalid length 1, expected struct LocalResourceCategoryStore with 5 elements at line 1 column 4"},
        {R"([{},["a"]])", "<ok>"},
        {R"({"categories":[],"sections":{"a":[{"id":"x"}]}})", "missing field `name` at line 1 column 44"},
        {R"({"categories":[],"sections":{"a":["x"]}})",
         "invalid type: string \"x\", expected struct LocalResourceSection at line 1 column 37"},
        {R"({"categories":[],"sections":{"a":[["x"]]}})",
         "invalid length 1, expected struct LocalResourceSection with 3 elements at line 1 column 39"},
        {R"({"categories":[],"initializedSubcategoryOrders":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 51"},
        {R"({"categories":[],"subcategories":[]})", "invalid type: sequence, expected a map at line 1 column 33"},
        {R"({"categories":[],"categories":[]})", "duplicate field `categories` at line 1 column 29"},
        {R"("x")", "invalid type: string \"x\", expected struct LocalResourceCategoryStore at line 1 column 3"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(text_outcome<LocalResourceCategoryStore>(input), outcome) << input;

    auto only = from_text<LocalResourceCategoryStore>(R"({"categories":["材质","模型"]})");
    ASSERT_TRUE(only);
    EXPECT_EQ(only->categories, (std::vector<std::string>{"材质", "模型"}));
    // The four other members have defaults, so a store holding just its category names still
    // loads, with everything else empty.
    EXPECT_TRUE(only->sections.empty());
    EXPECT_TRUE(only->subcategories.empty());
    EXPECT_TRUE(only->initialized_subcategory_orders.empty());
    EXPECT_TRUE(only->retired_default_material_subcategory_scopes.empty());
}

TEST(LocalResourceCategoryStoreRecord, SetsAndMapsComeOutInByteOrder) {
    // The input is out of order on purpose: keys differ from the field order, map keys are
    // unsorted and both set-like lists contain a repeat. What should survive is the order inside
    // ordinary lists, such as `s2` before `s1` and `z` before `a`.
    const auto input = R"({
      "subcategories": {"贴图": ["z", "a"], "材质": ["木", "金属"], "HDR": [], "模型": ["b"]},
      "sections": {"模型": [{"id": "s2", "name": "二"}, {"id": "s1", "name": "一", "renderer": "vray"}], "HDR": []},
      "categories": ["模型", "HDR"],
      "initializedSubcategoryOrders": ["b", "a", "b"],
      "retiredDefaultMaterialSubcategoryScopes": ["vray", "corona", "vray"]
    })";
    auto store = from_text<LocalResourceCategoryStore>(input);
    ASSERT_TRUE(store) << store.error();
    // Three members were given, b, a and b. The repeat is dropped without an error, unlike a
    // repeated field name.
    EXPECT_EQ(store->initialized_subcategory_orders.size(), 2u);
    // Fields follow the declaration, starting with `sections`. Map keys and set members follow
    // UTF-8 bytes, so `HDR` comes first, then `材质` (E6 9D), `模型` (E6 A8) and `贴图` (E8). The
    // section without a renderer gets an empty one written out.
    EXPECT_EQ(serialize_local_resource_category_store_pretty(*store),
              "{\n"
              "  \"sections\": {\n"
              "    \"HDR\": [],\n"
              "    \"模型\": [\n"
              "      {\n"
              "        \"id\": \"s2\",\n"
              "        \"name\": \"二\",\n"
              "        \"renderer\": \"\"\n"
              "      },\n"
              "      {\n"
              "        \"id\": \"s1\",\n"
              "        \"name\": \"一\",\n"
              "        \"renderer\": \"vray\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"categories\": [\n"
              "    \"模型\",\n"
              "    \"HDR\"\n"
              "  ],\n"
              "  \"subcategories\": {\n"
              "    \"HDR\": [],\n"
              "    \"材质\": [\n"
              "      \"木\",\n"
              "      \"金属\"\n"
              "    ],\n"
              "    \"模型\": [\n"
              "      \"b\"\n"
              "    ],\n"
              "    \"贴图\": [\n"
              "      \"z\",\n"
              "      \"a\"\n"
              "    ]\n"
              "  },\n"
              "  \"initializedSubcategoryOrders\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"retiredDefaultMaterialSubcategoryScopes\": [\n"
              "    \"corona\",\n"
              "    \"vray\"\n"
              "  ]\n"
              "}");

    // An empty store: empty maps and sets on their keys' lines.
    LocalResourceCategoryStore empty;
    EXPECT_EQ(serialize_local_resource_category_store_pretty(empty),
              "{\n  \"sections\": {},\n  \"categories\": [],\n  \"subcategories\": {},\n"
              "  \"initializedSubcategoryOrders\": [],\n  \"retiredDefaultMaterialSubcategoryScopes\": []\n}");

    // Members inserted in any order are held and written sorted.
    empty.initialized_subcategory_orders = {"贴图|a", "HDR", "材质"};
    // The set sorts when it is filled, so no reading step is needed to get this order; `材质` starts
    // with byte E6 and `贴图|a` with E8.
    EXPECT_NE(to_compact(empty).find(R"("initializedSubcategoryOrders":["HDR","材质","贴图|a"])"), std::string::npos);
}

TEST(LocalResourceQueryRecord, Reading) {
    // `Json::object()` matters here: a default-constructed value would be null, which is not an
    // empty object.
    auto defaults = from_value<LocalResourceQuery>(Json::object());
    ASSERT_TRUE(defaults) << defaults.error();
    // The one number whose default is not zero; without it, a query that names no limit would ask
    // for no rows.
    EXPECT_EQ(defaults->limit, 36u);
    EXPECT_EQ(defaults->offset, 0u);
    EXPECT_EQ(defaults->section, "");
    EXPECT_EQ(defaults->sort, "");
    EXPECT_FALSE(defaults->files_only || defaults->queueable_only || defaults->untagged_only ||
                 defaults->favorite_only || defaults->missing_preview_only);

    // Nothing is required, so `{}` and `[]` both pass. Types are still strict: `2.0` is refused
    // for an integer although it is whole, `"true"` is not a boolean, and null does not stand for
    // the default. Fourteen positional values fill the record and a fifteenth is too many.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({"favoriteOnly":null})", "invalid type: null, expected a boolean"},
        {R"({"favoriteOnly":true})", "<ok>"},
        {R"({"query":null})", "invalid type: null, expected a string"},
        {R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"limit":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"filesOnly":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"unknown":1})", "<ok>"},
        {R"("all")", "invalid type: string \"all\", expected struct LocalResourceQuery"},
        {R"(["s","c","sub","q","name","asc",0,36,false,false,"r",false,false,false])", "<ok>"},
        {R"(["s","c","sub","q","name","asc",0,36,false,false,"r",false,false,false,true])",
         "invalid length 15, expected fewer elements in array"},
        {R"([])", "<ok>"},
    };
    for (const auto& [input, outcome] : cases)
        EXPECT_EQ(value_outcome_of<LocalResourceQuery>(Json::parse(input)), outcome) << input;

    // The record keeps any limit; the page size is clamped by the query itself.
    auto big = from_value<LocalResourceQuery>(Json{{"limit", 500}});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->limit, 500u);
    // Positional values fill fields in order; the missing tail takes the defaults.
    auto positional = from_value<LocalResourceQuery>(Json::parse(R"(["s","c","sub","q","name","ASC",72])"));
    ASSERT_TRUE(positional);
    // The text is kept as given, upper case included, so code that uses the direction cannot count
    // on a fixed spelling.
    EXPECT_EQ(positional->direction, "ASC");
    // 72 is the seventh value and lands in `offset`; the array ends there, so `limit`, the eighth,
    // falls back to 36.
    EXPECT_EQ(positional->offset, 72u);
    EXPECT_EQ(positional->limit, 36u);
    // A command argument given the same key twice reads the later value.
    auto later = from_value<LocalResourceQuery>(Json::parse(R"({"limit":1,"limit":2})"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->limit, 2u);
}

TEST(LocalResourceMoveUndoItemRecord, ReadingAndWriting) {
    // The first four fields are required and the last two have defaults, so arrays of four to six
    // values pass. An empty string counts as present. With both `category` and `subcategory`
    // missing, the earlier one is named.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({"resourceId":"r","category":"c","subcategory":"","section":""})", "<ok>"},
        {R"({"resourceId":"r","category":"c","subcategory":""})", "missing field `section`"},
        {R"({"section":"","subcategory":""})", "missing field `resourceId`"},
        {R"({"resourceId":"r","section":""})", "missing field `category`"},
        {R"({"resourceId":"r","category":"c","subcategory":"","section":"","kind":null})",
         "invalid type: null, expected a string"},
        {R"(["r","c","s","x"])", "<ok>"},
        {R"(["r","c","s"])", "invalid length 3, expected struct LocalResourceMoveUndoItem with 6 elements"},
        {R"(["r","c","s","x","move","p","extra"])", "invalid length 7, expected fewer elements in array"},
        {R"(1)", "invalid type: integer `1`, expected struct LocalResourceMoveUndoItem"},
    };
    for (const auto& [input, outcome] : cases)
        EXPECT_EQ(value_outcome_of<LocalResourceMoveUndoItem>(Json::parse(input)), outcome) << input;

    auto partial = from_value<LocalResourceMoveUndoItem>(Json::parse(R"(["r","c","s","x"])"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->kind, "");
    EXPECT_EQ(partial->original_file_path, "");

    // The undo list argument fails as a whole when one item fails; any kind text is kept.
    using UndoList = std::vector<LocalResourceMoveUndoItem>;
    // The first item is valid and the second lacks `category`, yet no partial list is returned.
    // The message does not tell which item was at fault.
    EXPECT_EQ(value_outcome_of<UndoList>(Json::parse(
                  R"([{"resourceId":"a","category":"c","subcategory":"","section":""},{"resourceId":"b"}])")),
              "missing field `category`");
    auto list = from_value<UndoList>(Json::parse(
        R"([{"resourceId":"a","category":"c","subcategory":"s","section":"x","kind":"cut","originalFilePath":"D:/a"}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(to_compact((*list)[0]),
              R"({"resourceId":"a","category":"c","subcategory":"s","section":"x","kind":"cut","originalFilePath":"D:/a"})");
}

TEST(WrittenOnlyLibraryRecords, ExactCompactTexts) {
    // Filled by position, so the order of these values must match the member order; the large
    // total checks that unsigned output is not cut to the signed range.
    LocalResourcePerformanceSample sample{"local-resource-query", 12, 36, u64_max, 1700000000};

    LocalResourceQueryPage page;
    page.total = 3;
    page.unfiltered_total = 9;
    // Inserted unsorted and with a zero count, because a category without hits must still be
    // listed.
    page.category_counts = {{"贴图", 1}, {"HDR", 2}, {"材质", 0}};
    // The empty subcategory name is a valid key and sorts before the others, and a category with
    // no subcategories is written as `{}` rather than dropped.
    page.subcategory_counts = {{"贴图", {{"木", 1}, {"", 2}, {"Stone", 3}}}, {"HDR", {}}};

    LocalResourceSnapshot snapshot;
    snapshot.sections = {{"模型", {LocalResourceSection{"s1", "一", ""}}}};
    snapshot.categories = {"模型", "HDR"};
    // Map keys get sorted on output but the names inside a list do not, so `["b","a"]` must come
    // out unchanged.
    snapshot.subcategories = {{"模型", {"b", "a"}}, {"HDR", {}}};

    LocalResourceMoveOutcome outcome;
    // The snapshot part is left at its defaults, which shows that it is written as a full object
    // with empty members and not as null.
    outcome.undo_items = {LocalResourceMoveUndoItem{"r", "c", "s", "x", "move", "D:/a"}};

    // The texts are produced while the table is built, so the left side owns its string and the
    // right side can be a view of a literal. Each result type appears empty, filled or both; the
    // empty forms matter because they show that no key disappears when there is nothing to report.
    const std::pair<std::string, std::string_view> cases[] = {
        {to_compact(LocalResourcePerformanceMetrics{}), R"({"samples":[]})"},
        {to_compact(LocalResourcePerformanceMetrics{{sample}}),
         R"({"samples":[{"operation":"local-resource-query","durationMs":12,"itemCount":36,)"
         R"("totalCount":18446744073709551615,"sampledAt":1700000000}]})"},
        {to_compact(LocalResourceQueryDiagnostics{}), R"({"queryPlan":[],"recentSamples":[]})"},
        {to_compact(LocalResourceQueryDiagnostics{{"SCAN resource_files"}, {}}),
         R"({"queryPlan":["SCAN resource_files"],"recentSamples":[]})"},
        {to_compact(LocalResourceQueryPage{}),
         R"({"items":[],"total":0,"unfilteredTotal":0,"categoryCounts":{},"subcategoryCounts":{}})"},
        {to_compact(page),
         R"({"items":[],"total":3,"unfilteredTotal":9,"categoryCounts":{"HDR":2,"材质":0,"贴图":1},)"
         R"("subcategoryCounts":{"HDR":{},"贴图":{"":2,"Stone":3,"木":1}}})"},
        {to_compact(snapshot),
         R"({"sections":{"模型":[{"id":"s1","name":"一","renderer":""}]},"files":[],"categories":["模型","HDR"],)"
         R"("subcategories":{"HDR":[],"模型":["b","a"]}})"},
        {to_compact(outcome),
         R"({"snapshot":{"sections":{},"files":[],"categories":[],"subcategories":{}},)"
         R"("undoItems":[{"resourceId":"r","category":"c","subcategory":"s","section":"x","kind":"move","originalFilePath":"D:/a"}]})"},
        {to_compact(LocalResourceUnlinkResult{}), R"({"removedCount":0,"failedCount":0,"errors":[]})"},
        {to_compact(LocalResourceUnlinkResult{2, 1, {"a：失败"}}), R"({"removedCount":2,"failedCount":1,"errors":["a：失败"]})"},
        {to_compact(LocalResourceSubcategoryDeleteInfo{}), R"({"hasContents":false})"},
        {to_compact(LocalResourceSubcategoryDeleteInfo{true}), R"({"hasContents":true})"},
        {to_compact(DccPartitionCacheClearResult{}), R"({"workspaces":[]})"},
        {to_compact(DccPartitionCacheClearResult{{"max", "blender"}}), R"({"workspaces":["max","blender"]})"},
        {to_compact(ManagerRootCandidate{"文档", "C:/Users/a/Documents"}), R"({"label":"文档","path":"C:/Users/a/Documents"})"},
        {to_compact(ClientAuthenticationRefreshResult{"temporarily-unavailable"}), R"({"outcome":"temporarily-unavailable"})"},
        {to_compact(UpdateDownloadResult{""}), R"({"filePath":""})"},
        {to_compact(LocalResourceSection{"id", "名", ""}), R"({"id":"id","name":"名","renderer":""})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

    // A page with one item carries it through the resource record's own compact writer.
    LocalResourceQueryPage one;
    one.items = {full_record()};
    // The expected text is assembled from the record's own writer, so this checks that nesting
    // does not change how a resource is written, whatever its exact fields are.
    EXPECT_EQ(to_compact(one), R"({"items":[)" + serialize_local_resource_file(full_record()) +
                                   R"(],"total":0,"unfilteredTotal":0,"categoryCounts":{},"subcategoryCounts":{}})");
}

TEST(DurationMs, WholeMillisecondsSaturating) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanos;
        std::uint64_t expected;
    };
    // Fractions of a millisecond are cut off, never rounded up: 999'999 ns gives 0 and 1 s plus
    // 999'999'999 ns gives 1999. At the top, 2^64-1 is 18446744073709551615, so u64_max / 1000
    // seconds contribute 18446744073709551000 and leave room for exactly 615 ms. With 616 ms the
    // sum would wrap to 0, and with one more second the multiplication itself would wrap; both
    // must stay at the maximum instead.
    const Case cases[] = {
        {0, 0, 0},
        {0, 999'999, 0},
        {0, 1'000'000, 1},
        {1, 999'999'999, 1999},
        {2, 500'000, 2000},
        {u64_max / 1000, 615'999'999, u64_max},              // exactly the largest value
        {u64_max / 1000, 616'000'000, u64_max},              // one millisecond over
        {u64_max / 1000 + 1, 0, u64_max},                    // the seconds alone overflow
        {u64_max, 999'999'999, u64_max},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_ms(c.seconds, c.nanos), c.expected) << c.seconds << "s " << c.nanos;
    // The duration overload also cuts off the rest: 1500.999999 ms becomes 1500.
    EXPECT_EQ(duration_ms(std::chrono::nanoseconds(1'500'999'999)), 1500u);
    // A negative duration has to become 0; converted straight to unsigned, -5 would turn into a
    // number close to the maximum.
    EXPECT_EQ(duration_ms(std::chrono::milliseconds(-5)), 0u);
}

}  // namespace library_records_test
