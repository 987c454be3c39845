/*
 * Checks how the Blender and bridge records are read from JSON and written back, including the
 * precise error for each malformed input. Most tests run a table of cases through value_outcome,
 * which starts from a parsed value, or text_outcome, which reads the text directly and so adds a
 * line and column. The tests of stored records then serialise a filled record, compare the text
 * and read it back. The two entry points word some failures differently, so a case belongs to the
 * one it was written for.
 */
#include "records/blender_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace blender_records_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;
using Json = nlohmann::json;

// One table row: the JSON to read and the whole outcome expected, either "<ok>" or the complete
// error text.
struct Case {
    std::string_view input;
    std::string outcome;
};

TEST(BlenderLibraryScanRecord, ReadingAndCacheText) {
    // The columns show when a fault is noticed. A missing key is known only at the closing brace,
    // so {"version":"1"} reports column 15, and an asset without kind reports its own brace at
    // column 37. A repeated key is reported at the end of its second name, column 36, before its
    // value is read.
    const Case cases[] = {
        {R"({"version":"1","assets":[]})", "<ok>"},
        {R"({"version":"1"})", "missing field `assets` at line 1 column 15"},
        {R"({"assets":[]})", "missing field `version` at line 1 column 13"},
        {R"({"version":"1","assets":[{"name":"a"}]})", "missing field `kind` at line 1 column 37"},
        {R"({"version":null,"assets":[]})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"version":"1","assets":[],"version":"2"})", "duplicate field `version` at line 1 column 36"},
        {R"(["1",[]])", "<ok>"},
        {R"(["1"])", "invalid length 1, expected struct BlenderLibraryScan with 2 elements at line 1 column 5"},
        {R"(["1",[],3])", "trailing characters at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<BlenderLibraryScan>(c.input), c.outcome) << c.input;
    // The same three-element array gives two errors. Text reading stops at the surplus value, at
    // column 9 above, while value reading knows the array's length and reports 3.
    EXPECT_EQ(value_outcome<BlenderLibraryScan>(R"(["1",[],3])"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(value_outcome<BlenderLibraryScan>(R"(["1"])"), "invalid length 1, expected struct BlenderLibraryScan with 2 elements");

    const BlenderLibraryScan scan{"4.2", {BlenderLibraryAsset{"Chair", "objects", "Furniture", "c1", {"wood"}, "p.png", {}}}};
    const auto text = serialize_blender_library_scan(scan);
    // The stored form is fixed to the byte, empty dependencies included. A change of key order or
    // spacing fails here even if reading still works.
    EXPECT_EQ(text,
              R"({"version":"4.2","assets":[{"name":"Chair","kind":"objects","catalog":"Furniture","catalogId":"c1",)"
              R"("tags":["wood"],"preview":"p.png","dependencies":[]}]})");
    auto back = from_text<BlenderLibraryScan>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->version, "4.2");
    // The serialiser and the reader must agree: nothing in the asset may be lost on the way
    // through the text.
    EXPECT_EQ(back->assets, scan.assets);
}

// Eight members in order: id, original, updated, outputs, recycled, committed, undone, createdAt.
constexpr std::string_view eight = R"(["h-1",[],[],["a.blend"],[["x","y"]],true,false,17])";

TEST(BlenderLibraryHistoryRecord, Reading) {
    // Only undone and sourceStamps may be left out of an object; a null undone is still an error,
    // because null does not count as absent. The entries of recycled are pairs, so one or three
    // strings are refused. In array form only the ninth value, sourceStamps, may be dropped: eight
    // values read, seven do not, since createdAt is then missing.
    const Case cases[] = {
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":false,"createdAt":1})", "<ok>"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"createdAt":1})", "missing field `committed`"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"committed":true,"createdAt":1})", "missing field `recycled`"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":true})", "missing field `createdAt`"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":true,"createdAt":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":true,"createdAt":1,"undone":null})",
         "invalid type: null, expected a boolean"},
        {R"({"id":"h","original":[{}],"updated":[],"outputs":[],"recycled":[],"committed":true,"createdAt":1})",
         "missing field `resourceId`"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[["a","b","c"]],"committed":true,"createdAt":1})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[["a"]],"committed":true,"createdAt":1})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[["a",1]],"committed":true,"createdAt":1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":["a"],"committed":true,"createdAt":1})",
         "invalid type: string \"a\", expected a tuple of size 2"},
        {R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":true,"createdAt":1,"sourceStamps":[["p","12:34"]]})",
         "<ok>"},
        {R"(["h-1",[],[],["a.blend"],[["x","y"]],true,false,17])", "<ok>"},
        {R"(["h-1",[],[],["a.blend"],[["x","y"]],true,false,17,[["p","1:2"]]])", "<ok>"},
        {R"(["h-1",[],[],["a.blend"],[["x","y"]],true,false])",
         "invalid length 7, expected struct BlenderLibraryHistory with 9 elements"},
        {R"(["h-1",[],[],[],[],true,false,17,[],1])", "invalid length 10, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<BlenderLibraryHistory>(c.input), c.outcome) << c.input;

    // The same object without its two optional keys, now checked for the values that they take.
    auto defaults = from_value<BlenderLibraryHistory>(
        Json::parse(R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[],"committed":true,"createdAt":1})"));
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->undone);
    EXPECT_TRUE(defaults->source_stamps.empty());

    auto positional = from_value<BlenderLibraryHistory>(Json::parse(eight));
    ASSERT_TRUE(positional) << positional.error();
    // In array form undone comes before createdAt, so 17 is the eighth value; mixing up those two
    // positions would break this reading.
    EXPECT_EQ(positional->created_at, 17u);
    ASSERT_EQ(positional->recycled.size(), 1u);
    EXPECT_EQ(positional->recycled[0], (std::pair<std::string, std::string>{"x", "y"}));
    EXPECT_TRUE(positional->source_stamps.empty());

    // A history file is text: a three-string pair stops at its third value.
    EXPECT_EQ(text_outcome<BlenderLibraryHistory>(
                  R"({"id":"h","original":[],"updated":[],"outputs":[],"recycled":[["a","b","c"]],"committed":true,"createdAt":1})"),
              "trailing characters at line 1 column 72");
    // Seven values run out at the closing bracket, column 48, which is where the error points.
    EXPECT_EQ(text_outcome<BlenderLibraryHistory>(R"(["h-1",[],[],["a.blend"],[["x","y"]],true,false])"),
              "invalid length 7, expected struct BlenderLibraryHistory with 9 elements at line 1 column 48");
}

TEST(BlenderLibraryHistoryRecord, CompactFileText) {
    LocalResourceFile before;
    before.resource_id = "r1";
    before.title = "椅子";
    before.blend_path = "D:/lib/a.blend";
    // A copy with only blend_path changed, so a mix-up of original and updated would show in the
    // text.
    LocalResourceFile after = before;
    after.blend_path = "D:/lib/out.blend";

    BlenderLibraryHistory history;
    history.id = "20240101-ab";
    history.original = {before};
    history.updated = {after};
    history.outputs = {"D:/lib/out.blend"};
    history.recycled = {{"a", "b"}};
    history.committed = true;
    history.created_at = 1700000000;

    const auto text = serialize_blender_library_history(history);
    // The file entries are compared through serialize_local_resource_file, so their own layout is
    // not fixed here. undone and sourceStamps were not set above but must appear with their
    // defaults: optional when read, they are still written.
    EXPECT_EQ(text, R"({"id":"20240101-ab","original":[)" + serialize_local_resource_file(before) + R"(],"updated":[)" +
                        serialize_local_resource_file(after) +
                        R"(],"outputs":["D:/lib/out.blend"],"recycled":[["a","b"]],"committed":true,"undone":false,)"
                        R"("createdAt":1700000000,"sourceStamps":[]})");

    // The parts that would be needed to tell the old files from the new ones are compared after a
    // full trip through the text.
    auto back = from_text<BlenderLibraryHistory>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->original, history.original);
    EXPECT_EQ(back->updated, history.updated);
    EXPECT_EQ(back->recycled, history.recycled);
    EXPECT_TRUE(back->committed);
    EXPECT_EQ(back->created_at, 1700000000u);
}

TEST(BridgeAssetCommandRecord, ReadingAndValue) {
    // An empty object is a valid command: no key is required, and the absent ones become empty
    // strings.
    auto empty = from_value<BridgeAssetCommand>(Json::object());
    ASSERT_TRUE(empty) << empty.error();
    const auto value = bridge_asset_command_to_value(*empty);
    // Eleven of the twelve members are written even when empty. datablockKind is the exception: it
    // is left out while empty, so a reader can test for its presence.
    EXPECT_EQ(value.size(), 11u);
    EXPECT_FALSE(value.contains("datablockKind"));
    // The keys come out in alphabetical order because nlohmann::json stores objects sorted; the
    // member order used by the array form below does not show here.
    EXPECT_EQ(value.dump(),
              R"({"assetDirectory":"","assetType":"","blendPath":"","category":"","datablock":"","filePath":"",)"
              R"("fileType":"","materialXPath":"","metadataPath":"","resourceId":"","title":""})");

    BridgeAssetCommand collection;
    collection.datablock_kind = "collection";
    collection.resource_id = "r";
    collection.title = "椅子";
    const auto with_kind = bridge_asset_command_to_value(collection);
    EXPECT_EQ(with_kind.size(), 12u);
    // The arguments ask for no indentation and no ASCII escaping, so the title is compared as
    // plain UTF-8.
    EXPECT_EQ(with_kind.dump(-1, ' ', false),
              R"({"assetDirectory":"","assetType":"","blendPath":"","category":"","datablock":"",)"
              R"("datablockKind":"collection","filePath":"","fileType":"","materialXPath":"","metadataPath":"",)"
              R"("resourceId":"r","title":"椅子"})");

    // Unlike the other records here, this one accepts a short array, and a single value is enough.
    // The upper bound still holds: twelve values read, a thirteenth is refused.
    const Case cases[] = {
        {R"({"datablockKind":null})", "invalid type: null, expected a string"},
        {R"({"title":1})", "invalid type: integer `1`, expected a string"},
        {R"({"extra":true})", "<ok>"},
        {R"(["object","r","t","c","blend","model","f","b","m","d","db","x"])", "<ok>"},
        {R"(["object","r","t","c","blend","model","f","b","m","d","db","x","13th"])",
         "invalid length 13, expected fewer elements in array"},
        {R"(["object"])", "<ok>"},
        {R"("asset")", "invalid type: string \"asset\", expected struct BridgeAssetCommand"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<BridgeAssetCommand>(c.input), c.outcome) << c.input;

    auto twelve = from_value<BridgeAssetCommand>(Json::parse(R"(["object","r","t","c","blend","model","f","b","m","d","db","x"])"));
    ASSERT_TRUE(twelve);
    // The first, eleventh and last positions are checked by value, because a shifted member would
    // go unnoticed in the table above: the values are all strings, so any order would read as
    // "<ok>".
    EXPECT_EQ(twelve->datablock_kind, "object");
    EXPECT_EQ(twelve->material_x_path, "x");
    EXPECT_EQ(bridge_asset_command_to_value(*twelve).at("datablock"), "db");
}

TEST(OutboundDragSourceBoundsRecord, Reading) {
    // Coordinates are floating point but whole numbers are accepted. Strings and null are not
    // converted, and a missing side has no default.
    const Case cases[] = {
        {R"({"left":1,"top":2,"right":3,"bottom":4})", "<ok>"},
        {R"({"left":"1","top":2,"right":3,"bottom":4})", "invalid type: string \"1\", expected f64"},
        {R"({"left":1,"top":2,"right":3})", "missing field `bottom`"},
        {R"({"left":null,"top":2,"right":3,"bottom":4})", "invalid type: null, expected f64"},
        {R"([1,2,3,4])", "<ok>"},
        {R"([1,2,3])", "invalid length 3, expected struct OutboundDragSourceBounds with 4 elements"},
        {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct OutboundDragSourceBounds"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_outcome<OutboundDragSourceBounds>(c.input), c.outcome) << c.input;

    auto integers = from_value<OutboundDragSourceBounds>(Json::parse(R"({"left":-5,"top":0,"right":12,"bottom":18446744073709551615})"));
    ASSERT_TRUE(integers);
    EXPECT_EQ(integers->left, -5.0);
    EXPECT_EQ(integers->top, 0.0);
    EXPECT_EQ(integers->right, 12.0);
    // 2^64 - 1 does not fit a double exactly and rounds to 2^64. The literal on the right rounds
    // the same way, so exact equality holds.
    EXPECT_EQ(integers->bottom, 18446744073709551615.0);
    // A rectangle without area still reads; ignoring it is the drag code's decision.
    auto flat = from_value<OutboundDragSourceBounds>(Json::parse(R"([10.5,1,10.5,2])"));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->left, flat->right);
}

// Written text only. A default result still lists its four keys, with an empty id, a zero count
// and two empty arrays, so a consumer need not handle absent ones.
TEST(BlenderWrittenRecords, ReorganizationResult) {
    EXPECT_EQ(to_compact(BlenderAssetReorganizationResult{}), R"({"id":"","changedCount":0,"outputPaths":[],"notices":[]})");
    EXPECT_EQ(to_compact(BlenderAssetReorganizationResult{"h-1", 3, {"D:/a.blend"}, {"椅子：已跳过"}}),
              R"({"id":"h-1","changedCount":3,"outputPaths":["D:/a.blend"],"notices":["椅子：已跳过"]})");
}

}  // namespace blender_records_test
