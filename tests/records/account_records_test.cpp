/*
 * Pins the exact JSON of the account records, both the text they are written as and the error
 * texts that bad input produces. Chat messages go both ways: JSON text is read through from_value
 * or from_text, and the result is compared as a record, as to_compact output or as an error
 * string. The other records are only written, so their tests build a value and compare its text
 * byte for byte. message_text is the reference that most of the message tests start from.
 */
#include "records/account_records.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace account_records_test {

using namespace vantorel;
using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;

// Reduces a reading to one comparable string, "<ok>" or the error. The text is parsed into a JSON
// value first, so it must be well-formed (parse throws otherwise), and the errors carry no line or
// column.
std::string value_outcome(std::string_view text) {
    auto r = from_value<LocalMessageRecord>(nlohmann::json::parse(text));
    return r ? std::string("<ok>") : r.error();
}

// The reference message in the form to_compact must produce: eleven keys in table order, no
// spaces. The \n sits in a raw string, so it is the two-character JSON escape, not a line break.
constexpr std::string_view message_text =
    R"({"id":"msg_01-a","partnerUid":42,"partnerUsername":"林","partnerRole":"designer","direction":1,)"
    R"("content":"看看这个\n材质","images":[{"name":"a.png","mime":"image/png"},{"name":"b.webp","mime":"image/webp"}],)"
    R"("state":"pending","reported":false,"read":true,"createdAt":1700000000123})";

// ---------------------------------------------------------------------------------------------
// Local chat messages

TEST(LocalMessageRecordMapping, ReadsAndWritesBackTheSameElevenKeys) {
    // Keys in another order, an unknown key, and images given positionally: written back in
    // table order with the images as objects.
    const auto shuffled = nlohmann::json::parse(
        R"({"createdAt":1700000000123,"read":true,"reported":false,"state":"pending","extra":[1],)"
        R"("images":[["a.png","image/png"],{"mime":"image/webp","name":"b.webp"}],"content":"看看这个\n材质",)"
        R"("direction":1,"partnerRole":"designer","partnerUsername":"林","partnerUid":42,"id":"msg_01-a"})");
    // nlohmann::json keeps object keys sorted by name, so the record must take its output order
    // from its own table and not from the input.
    auto record = from_value<LocalMessageRecord>(shuffled);
    ASSERT_TRUE(record) << record.error();
    // An exact match also proves that the unknown key "extra" was accepted and dropped.
    EXPECT_EQ(to_compact(*record), message_text);
    EXPECT_EQ(record->partner_uid, 42);
    EXPECT_EQ(record->created_at, 1700000000123);
    ASSERT_EQ(record->images.size(), 2u);
    EXPECT_EQ(record->images[0], (LocalMessageImage{"a.png", "image/png"}));

    // From a database column (text) the same way, and through the positional form of 11.
    auto from_column = from_text<LocalMessageRecord>(message_text);
    ASSERT_TRUE(from_column) << from_column.error();
    EXPECT_EQ(*from_column, *record);
    auto positional = from_value<LocalMessageRecord>(nlohmann::json::parse(
        R"(["msg_01-a",42,"林","designer",1,"看看这个\n材质",[["a.png","image/png"],["b.webp","image/webp"]],)"
        R"("pending",false,true,1700000000123])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, *record);
}

TEST(LocalMessageRecordMapping, EveryKeyIsRequiredInTableOrder) {
    const char* keys[] = {"id",      "partnerUid", "partnerUsername", "partnerRole", "direction", "content",
                          "images",  "state",      "reported",        "read",        "createdAt"};
    for (const char* key : keys) {
        // Parsed anew in each round, so exactly one key is missing at a time.
        auto record = nlohmann::json::parse(message_text);
        record.erase(key);
        EXPECT_EQ(value_outcome(record.dump()), std::string("missing field `") + key + "`");
    }
    // With several keys missing, the first in table order is named, whatever the input order.
    EXPECT_EQ(value_outcome(R"({"createdAt":1,"id":"a","partnerUid":1,"partnerUsername":"u","partnerRole":"r",)"
                            R"("direction":0,"content":"","images":[],"reported":false})"),
              "missing field `state`");
}

TEST(LocalMessageRecordMapping, RejectsValuesOfTheWrongKind) {
    // Ten of the eleven positional values, with the bracket left open so that each case can add
    // createdAt, stop short or go one too far.
    const std::string ten = R"(["a",1,"u","r",0,"",[],"sent",false,false)";
    const std::pair<std::string, std::string_view> cases[] = {
        {ten + ",1]", "<ok>"},
        {ten + "]", "invalid length 10, expected struct LocalMessageRecord with 11 elements"},
        {ten + ",1,2]", "invalid length 12, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct LocalMessageRecord with 11 elements"},
        {R"("a")", R"(invalid type: string "a", expected struct LocalMessageRecord)"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(value_outcome(input), outcome) << input;

    struct Replace {
        std::string_view key;
        std::string_view value;
        std::string_view outcome;
    };
    // The two large partnerUid values sit on either side of the signed 64-bit limit: 2^63 - 1
    // reads, 2^63 is a whole number of the right kind but out of range, so the error says "invalid
    // value" and not "invalid type".
    const Replace replacements[] = {
        {"direction", "1.5", "invalid type: floating point `1.5`, expected i64"},
        {"direction", "-1", "<ok>"},  // 0 or 1 is the store's check, not the mapping's
        {"partnerUid", "9223372036854775807", "<ok>"},
        {"partnerUid", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"createdAt", "\"1\"", R"(invalid type: string "1", expected i64)"},
        {"reported", "1", "invalid type: integer `1`, expected a boolean"},
        {"read", "null", "invalid type: null, expected a boolean"},
        {"id", "null", "invalid type: null, expected a string"},
        {"id", "\"\"", "<ok>"},  // the id form is the store's check
        {"images", "null", "invalid type: null, expected a sequence"},
        {"images", R"([{"name":"a.png"}])", "missing field `mime`"},
        {"images", R"([["a.png"]])", "invalid length 1, expected struct LocalMessageImage with 2 elements"},
        {"images", R"([["a.png","image/png","x"]])", "invalid length 3, expected fewer elements in array"},
        {"images", R"(["a.png"])", R"(invalid type: string "a.png", expected struct LocalMessageImage)"},
    };
    for (const auto& r : replacements) {
        // A fresh copy for each case, so one replacement never carries over into the next.
        auto record = nlohmann::json::parse(message_text);
        record[std::string(r.key)] = nlohmann::json::parse(r.value);
        EXPECT_EQ(value_outcome(record.dump()), r.outcome) << r.key << " = " << r.value;
    }
}

TEST(LocalMessageRecordMapping, ColumnTextFailuresCarryAPosition) {
    // Column 18 is the last character of 1.5: the position marks where the offending token ends,
    // not where it starts.
    const std::string text = R"(["a",1,"u","r",1.5,"",[],"sent",false,false,1])";
    auto record = from_text<LocalMessageRecord>(text);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "invalid type: floating point `1.5`, expected i64 at line 1 column 18");
    // Only the text form can report this, since a parsed JSON object holds one entry per key.
    // Column 29 is the closing quote of the second "name".
    auto duplicated = from_text<LocalMessageImage>(R"({"name":"a","mime":"b","name":"a"})");
    ASSERT_FALSE(duplicated);
    EXPECT_EQ(duplicated.error(), "duplicate field `name` at line 1 column 29");
}

// ---------------------------------------------------------------------------------------------
// Written-only records

TEST(AccountRecordWriters, WriteEveryKeyInTableOrder) {
    // Edge values of each writer: an absent total is written as null and not left out, 2^64 - 1
    // keeps its digits because it never passes through a double, and a default
    // VisualSearchModelStatus still carries a download size and a model version. Quotes in a title
    // are escaped, while Chinese characters stay as plain UTF-8.
    const std::pair<std::string, std::string_view> cases[] = {
        {to_compact(ClientRawResponse{404, "application/json; charset=utf-8", "eyJhIjoxfQ=="}),
         R"({"status":404,"contentType":"application/json; charset=utf-8","bodyBase64":"eyJhIjoxfQ=="})"},
        {to_compact(ClientRawResponse{}), R"({"status":0,"contentType":"","bodyBase64":""})"},
        {to_compact(DownloadProgress{"r-1", 10, std::nullopt, 0}),
         R"({"id":"r-1","downloaded":10,"total":null,"percent":0})"},
        {to_compact(DownloadProgress{"4.2.3", 18446744073709551615u, 18446744073709551615u, 100}),
         R"({"id":"4.2.3","downloaded":18446744073709551615,"total":18446744073709551615,"percent":100})"},
        {to_compact(ComfyUiDownloadDeepLink{"abc_1", "flux-dev"}), R"({"resourceId":"abc_1","resourceSlug":"flux-dev"})"},
        {to_compact(VisualSearchModelStatus{}),
         R"({"installed":false,"downloadBytes":351686194,"modelVersion":"clip-vit-b32-vision-1"})"},
        {to_compact(DuplicateCheckProgress{3, 9, "木纹 \"A\"", "木材", "材质", true}),
         R"({"current":3,"total":9,"title":"木纹 \"A\"","subcategory":"木材","category":"材质","all":true})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(AccountRecordWriters, ScoreIsWrittenInItsShortestThirtyTwoBitForm) {
    LocalResourceFile file;
    file.resource_id = "0123456789abcdef";
    file.title = "Oak";
    // The nested file is compared against its own serialised text, so this test depends on the
    // score and the wrapping keys, not on the fields of LocalResourceFile.
    const std::string file_text = to_compact(file);

    // The shortest digits that still identify the float: widened to double, 0.1f would print as
    // 0.10000000149011612. Whole numbers keep their ".0", so a score is written as a floating
    // point number throughout.
    const std::pair<float, std::string_view> scores[] = {
        {1.0f, "1.0"}, {0.1f, "0.1"}, {0.0f, "0.0"}, {0.87654321f, "0.8765432"}};
    for (const auto& [score, text] : scores) {
        EXPECT_EQ(to_compact(VisualSearchMatch{file, score}),
                  R"({"file":)" + file_text + R"(,"score":)" + std::string(text) + "}")
            << text;
    }

    // Differs from file only in its id, so swapping representative and duplicate would change the
    // expected text.
    LocalResourceFile other = file;
    other.resource_id = "fedcba9876543210";
    const DuplicateCheckReport report{{DuplicateGroup{file, {VisualSearchMatch{other, 1.0f}}}}, 12, 2};
    EXPECT_EQ(to_compact(report), R"({"groups":[{"representative":)" + file_text + R"(,"duplicates":[{"file":)" +
                                      to_compact(other) + R"(,"score":1.0}]}],"scanned":12,"skipped":2})");
    // Empty groups are written as [], neither null nor left out.
    EXPECT_EQ(to_compact(DuplicateCheckReport{}), R"({"groups":[],"scanned":0,"skipped":0})");
}

}  // namespace account_records_test
