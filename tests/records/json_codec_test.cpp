/*
 * Checks the record codec by exact outcomes: small records are declared with field tables, then
 * JSON is read into them and written back out. Reading takes two paths, from text, where errors
 * end in a line and column, and from an already parsed value, where they carry no position.
 * Messages are compared in full, so a changed word or column breaks a test on purpose. The tests
 * share the record types and tables but no changing state, so they can run in any order; one of
 * them also needs a fixture file on disk.
 */
#include "records/json_codec.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/record_outcome.hpp"

namespace codec_test {

using record_testing::text_outcome;
using record_testing::value_outcome;

using vantorel::json::from_text;
using vantorel::json::from_value;
using vantorel::json::to_compact;
using vantorel::json::to_pretty;
using vantorel::json::to_value;

struct Inner {
    std::string name;
    std::vector<std::string> tags;
};
VANTOREL_RECORD(Inner);
// Row order matters as much as the names: array values are matched to fields by it, and the
// compact writer emits keys in it. With these rows `{"name":"c"}` reads with an empty tag list,
// while `{}` fails on `name`.
VANTOREL_RECORD_TABLE(Inner,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(tags, "tags", Defaulted))

// One field of every kind the records use.
struct Sample {
    std::string resource_id;
    std::string title;
    // A default other than the empty string, so a test can tell "left at the declared default"
    // from "reset to an empty value".
    std::string section = "small";
    std::uint64_t file_size = 0;
    std::uint32_t count = 0;
    std::int32_t offset = 0;
    double score = 0.0;
    float ratio = 0.0f;
    bool favorite = false;
    std::optional<std::string> note;
    std::optional<Inner> inner;
    std::vector<Inner> children;
    std::map<std::string, std::uint32_t> counts;
    // Takes a JSON value of any shape. Its table row says WriteNever, so it can be read but does
    // not come back out.
    nlohmann::json extra;
    // Travels as a two-element array such as `["k",2]`; an array of another length is an error,
    // while null is accepted as no value.
    std::optional<std::pair<std::string, std::uint16_t>> pair;
};
VANTOREL_RECORD(Sample);
// Each row ties a member to its key, says whether the key may be missing, and may add a condition
// under which the writer leaves it out. `inner` is optional but has no such condition, so an empty
// one is still written as null, unlike `note` and `pair`. Moving a row changes both the output
// order and the meaning of positional input.
VANTOREL_RECORD_TABLE(Sample,
    VANTOREL_FIELD(resource_id, "resourceId", Required),
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(section, "section", Defaulted),
    VANTOREL_FIELD(file_size, "fileSize", Defaulted),
    VANTOREL_FIELD(count, "count", Defaulted),
    VANTOREL_FIELD(offset, "offset", Defaulted),
    VANTOREL_FIELD(score, "score", Defaulted),
    VANTOREL_FIELD(ratio, "ratio", Defaulted),
    VANTOREL_FIELD(favorite, "favorite", Defaulted, OmitWhenFalse),
    VANTOREL_FIELD(note, "note", OptionalDefaulted, OmitWhenNone),
    VANTOREL_FIELD(inner, "inner", OptionalDefaulted),
    VANTOREL_FIELD(children, "children", Defaulted, OmitWhenEmpty),
    VANTOREL_FIELD(counts, "counts", Defaulted),
    VANTOREL_FIELD(extra, "extra", Defaulted, WriteNever),
    VANTOREL_FIELD(pair, "pair", OptionalDefaulted, OmitWhenNone))

// Five fields like the settings record, for the positional form.
struct Five {
    std::string a;
    std::string b;
    std::uint32_t c = 7;
    std::optional<std::string> d;
    bool e = false;
};
VANTOREL_RECORD(Five);
// `d` is Optional rather than OptionalDefaulted. As an object key it may be absent, but an array
// has to be long enough to contain it, which puts the shortest accepted array at four values even
// though `c` and `e` have defaults.
VANTOREL_RECORD_TABLE(Five,
    VANTOREL_FIELD(a, "a", Required),
    VANTOREL_FIELD(b, "b", Required),
    VANTOREL_FIELD(c, "c", Defaulted),
    VANTOREL_FIELD(d, "d", Optional),
    VANTOREL_FIELD(e, "e", Defaulted))

struct One {
    std::vector<Inner> files;
};
VANTOREL_RECORD(One);
// A single field, needed to check that the length message says "1 element" and not "1 elements".
VANTOREL_RECORD_TABLE(One, VANTOREL_FIELD(files, "files", Required))

struct Numbers {
    // One member per integer width and sign, so that each range limit can be crossed on its own
    // while the other members keep their defaults.
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    bool flag = false;
    std::optional<std::uint64_t> maybe;
};
VANTOREL_RECORD(Numbers);
VANTOREL_RECORD_TABLE(Numbers,
    VANTOREL_FIELD(u8, "u8", Defaulted),
    VANTOREL_FIELD(u16, "u16", Defaulted),
    VANTOREL_FIELD(u32, "u32", Defaulted),
    VANTOREL_FIELD(u64, "u64", Defaulted),
    VANTOREL_FIELD(i32, "i32", Defaulted),
    VANTOREL_FIELD(i64, "i64", Defaulted),
    VANTOREL_FIELD(flag, "flag", Defaulted),
    VANTOREL_FIELD(maybe, "maybe", Optional))

struct Case {
    // Both views point at string literals, which outlive the table; a temporary string here would
    // leave them dangling.
    std::string_view input;
    std::string_view message;
};

TEST(RecordReaderText, ExactMessages) {
    // The column tells where the reader noticed the problem. A wrong scalar is reported at its
    // last character: in `{"resourceId":"a","title":null}` the null fills columns 27 to 30, giving
    // 30. A container of the wrong kind is reported just before its opening bracket, a missing
    // field at the closing brace, and a duplicate at the end of the repeated key, before its value
    // is read. In the positional row, fifteen values fill the record and the sixteenth, starting
    // at column 59, counts as trailing characters.
    const Case cases[] = {
        {R"({"title":"t"})", "missing field `resourceId` at line 1 column 13"},
        {R"({})", "missing field `resourceId` at line 1 column 2"},
        {R"({"resourceId":"a","title":"t","resourceId":"a"})", "duplicate field `resourceId` at line 1 column 42"},
        {"{\n  \"a\": \"x\",\n  \"a\": \"x\"\n}", "<dup>"},
        {R"({"resourceId":"a","title":null})", "invalid type: null, expected a string at line 1 column 30"},
        {R"({"resourceId":"a","title":"t","section":null})", "invalid type: null, expected a string at line 1 column 44"},
        {R"({"resourceId":"a","title":"t","fileSize":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 43"},
        {R"({"resourceId":"a","title":"t","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 41"},
        {R"({"resourceId":"a","title":"t","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 41"},
        {R"({"resourceId":"a","title":"t","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
        {R"({"resourceId":"a","title":"t","favorite":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 46"},
        {R"({"resourceId":"a","title":"t","children":{}})", "invalid type: map, expected a sequence at line 1 column 41"},
        {R"({"resourceId":"a","title":"t","counts":[]})", "invalid type: sequence, expected a map at line 1 column 39"},
        {R"({"resourceId":"a","title":"t","inner":"x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 41"},
        {R"({"resourceId":"a","title":"t","inner":{}})", "missing field `name` at line 1 column 40"},
        {R"({"resourceId":"a","title":"t","pair":["x"]})", "invalid length 1, expected a tuple of size 2 at line 1 column 42"},
        {R"({"resourceId":"a","title":"t","pair":true})", "invalid type: boolean `true`, expected a tuple of size 2 at line 1 column 41"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        {R"({"resourceId":"a\t\"b","title":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"resourceId":"a","title":"t"}x)", "trailing characters at line 1 column 31"},
        {R"({"resourceId":"a","title":"t"} )", "<ok>"},
        {"{\"resourceId\":\"a\",\n\"title\":\"t\"", "EOF while parsing an object at line 2 column 11"},
        {R"({"resourceId":})", "expected value at line 1 column 15"},
        {"\xEF\xBB\xBF{\"resourceId\":\"a\",\"title\":\"t\"}", "expected value at line 1 column 1"},
        {R"({"resourceId":"a","title":"t",})", "trailing comma at line 1 column 31"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"resourceId" "a"})", "expected `:` at line 1 column 15"},
        {R"({"resourceId":"a" "title":"t"})", "expected `,` or `}` at line 1 column 19"},
        {"{\"resourceId\":\"a\u0001\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        {R"(["a","t","s",1,2,3,1.5,0.5,true,null,null,[],{},null,null,"extra"])", "trailing characters at line 1 column 59"},
    };
    for (const auto& c : cases) {
        // This input repeats the key `a`, which Sample does not declare, so it cannot produce a
        // duplicate error here; it is checked against Five after the loop.
        if (c.message == "<dup>") continue;
        EXPECT_EQ(text_outcome<Sample>(c.input), c.message) << c.input;
    }
    // Lines count from 1 and the column restarts on each: two spaces and then `"a"` in columns 3
    // to 5 of the third line.
    EXPECT_EQ(text_outcome<Five>("{\n  \"a\": \"x\",\n  \"a\": \"x\"\n}"), "duplicate field `a` at line 3 column 5");
}

TEST(RecordReaderText, NumbersTable) {
    // Integers are kept exactly up to the unsigned 64-bit limit. One more, 18446744073709551616,
    // no longer fits and becomes a floating point number, so the error changes from "invalid
    // value" to "invalid type". `-0` is also taken as floating point, which keeps its sign but
    // makes it unacceptable for an integer field.
    const Case cases[] = {
        {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u16":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 9"},
        {R"({"u64":18446744073709551615})", "<ok>"},
        {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {R"({"maybe":null})", "<ok>"},
        {R"({"maybe":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 12"},
        {R"({"u8":01})", "invalid number at line 1 column 8"},
        {R"({"u8":1e999})", "number out of range at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome<Numbers>(c.input), c.message) << c.input;
}

TEST(RecordReaderText, DepthLimit) {
    // 128 nested arrays are the deepest accepted input; the 129th opening bracket fails at its own
    // column.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    std::string deep(129, '[');
    deep += std::string(129, ']');
    EXPECT_EQ(text_outcome<nlohmann::json>(ok), "<ok>");
    EXPECT_EQ(text_outcome<nlohmann::json>(deep), "recursion limit exceeded at line 1 column 129");
    // Far deeper input fails the same way instead of exhausting the stack.
    std::string huge(200000, '[');
    // The brackets are never closed, so getting the limit message rather than an end-of-input one
    // shows that reading stopped at bracket 129.
    EXPECT_EQ(text_outcome<nlohmann::json>(huge), "recursion limit exceeded at line 1 column 129");
}

TEST(RecordReaderText, UnknownKeysAndDefaults) {
    // The unknown key `zzz` appears twice without a duplicate error, since that check applies to
    // declared fields, and its nested value is skipped whole. The required keys also arrive in
    // reverse of table order.
    auto r = from_text<Sample>(R"({"zzz":{"deep":[1,{"x":null}]},"title":"t","resourceId":"r","zzz":1})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->resource_id, "r");
    EXPECT_EQ(r->section, "small");
    EXPECT_FALSE(r->note);
    EXPECT_TRUE(r->children.empty());
    // A map field keeps the last of a repeated key; an any-value field too.
    auto m = from_text<Sample>(R"({"resourceId":"r","title":"t","counts":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->counts.at("b"), 3u);
    EXPECT_EQ(m->counts.size(), 2u);
}

TEST(RecordReaderPositional, DefaultsAndLengths) {
    auto two = from_text<Five>(R"(["x","y"])");
    ASSERT_FALSE(two);  // d is optional without a declared default: the array must reach it
    // The 2 is how many values were given and the 5 is the full field count, not the minimum that
    // would pass. `c` takes its default, then the missing `d` stops the read.
    EXPECT_EQ(two.error(), "invalid length 2, expected struct Five with 5 elements at line 1 column 9");
    auto four = from_text<Five>(R"(["x","y",3,null])");
    ASSERT_TRUE(four) << four.error();
    EXPECT_EQ(four->c, 3u);
    EXPECT_FALSE(four->e);
    EXPECT_EQ(text_outcome<Five>(R"(["x"])"), "invalid length 1, expected struct Five with 5 elements at line 1 column 5");
    EXPECT_EQ(value_outcome<Five>(R"(["x"])"), "invalid length 1, expected struct Five with 5 elements");
    // Surplus values are worded differently on the two paths: a parsed array knows its full
    // length, 6, while the text reader stops at the first unexpected character, here the 6 in
    // column 23 after the skipped space.
    EXPECT_EQ(value_outcome<Five>(R"(["x","y",1,null,true,6])"), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(text_outcome<Five>(R"(["x","y",1,null,true, 6])"), "trailing characters at line 1 column 23");
    EXPECT_EQ(text_outcome<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
    // Two values are enough for Sample, because after the two required fields its rows are all
    // Defaulted or OptionalDefaulted.
    auto s = from_text<Sample>(R"(["id","title"])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->section, "small");
}

TEST(RecordReaderValue, ArgumentsHaveNoPositionAndLaterKeysWin) {
    EXPECT_EQ(value_outcome<Sample>(R"({"title":"t"})"), "missing field `resourceId`");
    EXPECT_EQ(value_outcome<Sample>(R"({"resourceId":"r","title":null})"), "invalid type: null, expected a string");
    EXPECT_EQ(value_outcome<Sample>(R"(5)"), "invalid type: integer `5`, expected struct Sample");
    EXPECT_EQ(value_outcome<Sample>(R"(true)"), "invalid type: boolean `true`, expected struct Sample");
    EXPECT_EQ(value_outcome<Sample>(R"({"resourceId":"r","title":"t","fileSize":-1})"),
              "invalid value: integer `-1`, expected u64");
    // The parser of command arguments keeps the later of two equal keys.
    auto r = from_value<Sample>(nlohmann::json::parse(R"({"resourceId":"a","resourceId":"b","title":"t"})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->resource_id, "b");
}

TEST(RecordWriter, CompactOrderOmissionAndNumbers) {
    Sample s;
    s.resource_id = "r";
    // The slash also ends the `\x01` escape, which would otherwise swallow a following hex digit.
    // Quotes, tabs and control characters must come out escaped, while `/` and `é` stay as they
    // are.
    s.title = "t\t\"q\"\x01/é";
    s.ratio = 0.1f;
    s.score = 1.0;
    s.counts = {{"b", 1}, {"a", 2}, {"c", 3}};
    s.extra = {{"ignored", true}};
    // Five fields are absent: `favorite`, `note`, `children` and `pair` meet their omit
    // conditions, and `extra` is never written even though it was filled. The map, given as b, a,
    // c, comes out sorted.
    EXPECT_EQ(to_compact(s),
              "{\"resourceId\":\"r\",\"title\":\"t\\t\\\"q\\\"\\u0001/é\",\"section\":\"small\",\"fileSize\":0,"
              "\"count\":0,\"offset\":0,\"score\":1.0,\"ratio\":0.1,\"inner\":null,\"counts\":{\"a\":2,\"b\":1,\"c\":3}}");
    s.favorite = true;
    s.note = "n";
    // JSON has no way to spell NaN, so the writer puts null. That text would not read back into
    // `score`, which is not optional.
    s.score = std::nan("");
    s.children = {Inner{"c", {}}};
    s.pair = std::pair<std::string, std::uint16_t>{"k", 2};
    const auto text = to_compact(s);
    EXPECT_NE(text.find("\"score\":null"), std::string::npos);
    EXPECT_NE(text.find("\"favorite\":true,\"note\":\"n\""), std::string::npos);
    EXPECT_NE(text.find("\"children\":[{\"name\":\"c\",\"tags\":[]}]"), std::string::npos);
    EXPECT_NE(text.find("\"pair\":[\"k\",2]"), std::string::npos);
}

TEST(RecordWriter, NumberForms) {
    using vantorel::json::format_double;
    using vantorel::json::format_float;
    // Whole numbers keep a `.0` so they stay floating point when read again. The switch to
    // exponent form lies between 1e15 and 1e16 at the upper end and between 0.00001 and 0.000001
    // at the lower end, and the exponent has no plus sign.
    const std::pair<double, std::string_view> doubles[] = {
        {1.0, "1.0"},          {0.1, "0.1"},        {-2.5, "-2.5"},  {100.0, "100.0"}, {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {1e21, "1e21"},      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
        {123456.789, "123456.789"}, {0.0, "0.0"}, {-0.0, "-0.0"},   {INFINITY, "null"},
    };
    for (const auto& [v, text] : doubles) EXPECT_EQ(format_double(v), text) << v;
    // Floats need their own shortest form: widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(format_float(0.1f), "0.1");
    EXPECT_EQ(format_float(0.3f), "0.3");
    EXPECT_EQ(format_float(1.0f), "1.0");
    EXPECT_EQ(format_float(16777216.0f), "16777216.0");
}

TEST(RecordWriter, IndentedGolden) {
    Sample s;
    s.resource_id = "r";
    s.title = "t";
    s.inner = Inner{"n", {"a", "b"}};
    s.children = {Inner{"c", {}}};
    // Binary mode keeps line endings untranslated, because the comparison is byte for byte.
    std::ifstream in(std::string(VANTOREL_TEST_FIXTURES) + "/records/sample-indented.json", std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(to_pretty(s), golden.str());
    // It reads back to the same record.
    auto back = from_text<Sample>(golden.str());
    ASSERT_TRUE(back) << back.error();
    // Sample has no equality operator, so the second writing stands in for a comparison. Fields
    // that the writer skips are not covered by it.
    EXPECT_EQ(to_pretty(*back), golden.str());
}

TEST(RecordWriter, ValueFormSortsKeys) {
    Sample s;
    s.resource_id = "r";
    s.title = "t";
    const auto value = to_value(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    // The object type of `nlohmann::json` is a sorted map, so the value form loses the table order
    // that the text writers keep.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(value.at("section"), "small");
    // An any-value field keeps its keys in byte order when written.
    auto r = from_text<nlohmann::json>(R"({"b":1,"a":{"z":1,"é":2,"Z":3}})");
    ASSERT_TRUE(r);
    // Byte order puts upper case before lower case and both before non-ASCII: `Z` is 0x5A, `z` is
    // 0x7A and `é` starts with 0xC3.
    EXPECT_EQ(to_compact(*r), R"({"a":{"Z":3,"z":1,"é":2},"b":1})");
}

}  // namespace codec_test
