/*
 * Pins the value types that give meaning to request texts: categories, subcategories, import
 * modes, sections and renderer ids. Each test feeds raw texts to a parse function and compares
 * what the value reports with a table. The rules differ between types: categories, subcategories
 * and import modes respect letter case and lose outer white space, while renderer spellings are
 * folded to one id. Import modes and renderer ids also keep the raw text, but only the import mode
 * takes it into its comparison.
 */
#include "base/vocabulary.hpp"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/renderer_ids.hpp"

namespace vocabulary_test {
namespace {

using namespace vantorel::base;

// White space that requests carry around names: ASCII, no-break, the typographic spaces, the
// ideographic (full-width) space, line and paragraph separators.
constexpr const char* nbsp = "\u00A0";
constexpr const char* em_space = "\u2003";
constexpr const char* ideographic = "\u3000";
constexpr const char* line_separator = "\u2028";

// The same space goes on both sides, so a parser that trims just one end fails; with an empty text
// the result is two spaces and nothing else.
std::string around(const std::string& text, const char* space) { return std::string(space) + text + space; }

TEST(Vocabulary, CategoryIsTrimmedAndComparedExactly) {
    struct Case {
        std::string raw;
        std::string name;
    };
    const Case cases[] = {
        {"材质", "材质"},
        {" 材质 ", "材质"},
        {around("模型", ideographic), "模型"},
        {around("HDR", nbsp) + em_space, "HDR"},
        {"\t贴图\r\n", "贴图"},
        {around("灵感", line_separator), "灵感"},
        {"hdr", "hdr"},                  // letter case is kept: hdr is not HDR
        {" 我的 项目 ", "我的 项目"},    // white space inside stays
        {"", ""},
        {around("", ideographic), ""},
        {"\xFF 材质", "\xFF 材质"},      // a byte that is not UTF-8 stops the trimming
    };
    for (const auto& c : cases) {
        const auto category = Category::parse(c.raw);
        EXPECT_EQ(category.name(), c.name) << c.raw;
        // Emptiness is judged after trimming: a raw text holding only ideographic spaces must give
        // an empty category.
        EXPECT_EQ(category.empty(), c.name.empty()) << c.raw;
    }
    EXPECT_EQ(Category::parse(" A "), Category::parse("A"));
    EXPECT_NE(Category::parse("A"), Category::parse("a"));
    EXPECT_TRUE(Category::parse(around("HDR", ideographic)) == "HDR");
    EXPECT_FALSE(Category::parse("HDRI") == "HDR");
    // " A" is trimmed to "A" and falls together with the first entry, while "a" stays apart. Three
    // inputs leave two entries, which needs a hash that agrees with equality.
    const std::unordered_set<Category> names{Category::parse("A"), Category::parse(" A"), Category::parse("a")};
    EXPECT_EQ(names.size(), 2u);
}

TEST(Vocabulary, NamedCategoryRefusesAnEmptyName) {
    const auto named = Category::parse_named(around("我的项目", ideographic), "请输入分类名称");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->name(), "我的项目");
    // No text, ASCII blanks and wide blanks all trim to nothing. The refusal carries the caller's
    // message, so two callers can word the same failure differently.
    for (const std::string& raw : {std::string(), std::string("   "), around("", ideographic) + em_space}) {
        const auto refused = Category::parse_named(raw, "分类名称无效");
        ASSERT_FALSE(refused) << raw;
        EXPECT_EQ(refused.error(), "分类名称无效");
    }
}

TEST(Vocabulary, SubcategoryIsTrimmedAndFallsBackToUncategorized) {
    // name is the trimmed text by itself; stored is what remains once the category has had its say
    // about an empty name.
    struct Case {
        std::string category;
        std::string raw;
        std::string name;
        std::string stored;
    };
    const Case cases[] = {
        {"模型", "   ", "", "未分类"},
        {" HDR ", "", "", "未分类"},
        {"几何节点", around("", ideographic), "", "未分类"},
        {"贴图", " Wood ", "Wood", "Wood"},
        {"材质", around("木纹", ideographic), "木纹", "木纹"},
        {"灵感", "", "", "未分类"},
        {"插件", "", "", ""},        // plug-ins and the user's own categories keep no subcategory
        {"音效", "", "", ""},
        {"我的项目", nbsp, "", ""},
        {"hdr", "", "", ""},         // letter case counts for the category too
        {"模型", "Metal", "Metal", "Metal"},
        {"模型", "metal", "metal", "metal"},
    };
    for (const auto& c : cases) {
        const auto name = SubcategoryName::parse(c.raw);
        EXPECT_EQ(name.name(), c.name) << c.category << " / " << c.raw;
        // The fallback applies only to an empty name, and only in categories that keep
        // subcategories: an empty text under "模型" becomes "未分类", under "插件" it stays empty, and
        // "Metal" is left alone in either case.
        EXPECT_EQ(name.or_uncategorized(Category::parse(c.category)).name(), c.stored) << c.category << " / " << c.raw;
    }
    EXPECT_NE(SubcategoryName::parse("Metal"), SubcategoryName::parse("metal"));
}

TEST(Vocabulary, NewTagNamesAreSafeFolderNamesOfAtMostSixCharacters) {
    // too_long and reserved are flags beside the name. parse_safe neither shortens a long name nor
    // replaces a reserved one, so the caller has to look at both flags.
    struct Case {
        std::string raw;
        std::string name;
        bool too_long;
        bool reserved;
    };
    const Case cases[] = {
        {"木纹", "木纹", false, false},
        {"  木纹  ", "木纹", false, false},
        {around("木纹", ideographic), "木纹", false, false},
        {"a:b", "a_b", false, false},                  // forbidden characters become "_"
        {"a/b*c?", "a_b_c_", false, false},
        {"..隐藏..", "隐藏", false, false},             // dots at the ends go
        {"", "未命名项目", false, false},               // nothing left: the default name
        {around("", em_space), "未命名项目", false, false},
        {"一二三四五六", "一二三四五六", false, false},  // six characters, not six bytes
        {"一二三四五六七", "一二三四五六七", true, false},
        {"abcdef", "abcdef", false, false},
        {"abcdefg", "abcdefg", true, false},
        {" abcdef ", "abcdef", false, false},          // counted after trimming
        {"收藏", "收藏", false, true},
        {around("未分类", ideographic), "未分类", false, true},
        {"未分类1", "未分类1", false, false},
        {"ABC", "ABC", false, false},                  // letter case is kept
    };
    for (const auto& c : cases) {
        // The checks apply to the cleaned name: " abcdef " has eight characters as typed but six
        // after trimming, so it is not too long, and "未分类" inside wide spaces is still recognised
        // as reserved.
        const auto name = SubcategoryName::parse_safe(c.raw);
        EXPECT_EQ(name.name(), c.name) << c.raw;
        EXPECT_EQ(name.too_long(), c.too_long) << c.raw;
        EXPECT_EQ(name.reserved(), c.reserved) << c.raw;
    }
    EXPECT_EQ(SubcategoryName::limit_message(), "标签名称最多 6 个字");
    // A byte that is no UTF-8 counts as one character.
    EXPECT_FALSE(SubcategoryName::parse("\xFF\xFE\xFD\xFC\xFB\xFA").too_long());
    // Seven invalid bytes count as seven characters, one over the limit of six.
    EXPECT_TRUE(SubcategoryName::parse("\xFF\xFE\xFD\xFC\xFB\xFA\xF9").too_long());
}

TEST(Vocabulary, ImportModeKeepsTheTextBesideTheWord) {
    // word is the mode that takes effect, while says_copy tells an explicit "copy" from the
    // fallback. An empty or unknown text gives the word "copy" with says_copy false.
    struct Case {
        std::string raw;
        std::string word;
        bool says_copy;
    };
    const Case cases[] = {
        {"copy", "copy", true},
        {" copy ", "copy", true},
        {around("copy", ideographic), "copy", true},
        {"", "copy", false},        // copies, but does not say so
        {"   ", "copy", false},
        {"COPY", "copy", false},    // only the lower-case words are modes
        {"duplicate", "copy", false},
        {"move", "move", false},
        {around("move", nbsp), "move", false},
        {"Move", "copy", false},
        {"link", "link", false},
        {"\tlink\n", "link", false},
        {"linked", "copy", false},
    };
    for (const auto& c : cases) {
        const auto mode = ImportMode::parse(c.raw);
        EXPECT_EQ(mode.word(), c.word) << c.raw;
        // raw keeps the blanks and the unknown word exactly as they were sent, even where word has
        // fallen back to "copy".
        EXPECT_EQ(mode.raw(), c.raw);
        EXPECT_EQ(mode.says_copy(), c.says_copy) << c.raw;
        EXPECT_EQ(mode.is_link(), c.word == "link") << c.raw;
        EXPECT_EQ(mode.is_move(), c.word == "move") << c.raw;
    }
    // A default-built mode equals one parsed from an empty text: it copies without saying so.
    EXPECT_EQ(ImportMode(), ImportMode::parse(""));
    EXPECT_NE(ImportMode::parse("link"), ImportMode::parse(" link"));  // the texts differ
}

TEST(Vocabulary, SectionCarriesItsCanonicalWord) {
    EXPECT_TRUE(Section().empty());
    EXPECT_EQ(Section::canonical("vray"), "vray");
    // An id with the "custom-" prefix and sixteen hexadecimal digits is told apart from a plain
    // word such as "单体".
    EXPECT_TRUE(Section::canonical("custom-0123456789abcdef").is_custom_id());
    EXPECT_FALSE(Section::canonical("单体").is_custom_id());
    EXPECT_NE(Section::canonical("vray"), Section::canonical("corona"));
}

TEST(Vocabulary, RendererIdIsReadOnceIntoItsIdAndFamily) {
    // id names the exact renderer and family the group it belongs to: "Corona Physical" has the id
    // "corona-physical" but the family "corona". Unknown names such as "Cycles" leave both empty.
    struct Case {
        std::string_view raw;
        std::string_view id;
        std::string_view family;
    };
    const Case cases[] = {
        {"V-Ray", "vray", "vray"},
        {"  vray 6 ", "vray", "vray"},
        {"Corona", "corona", "corona"},
        {"\u3000Corona Physical\t", "corona-physical", "corona"},
        {"corona_legacy", "corona-legacy", "corona"},
        {"CoronaMtl", "corona-legacy", "corona"},
        {"F-Storm", "fstorm", "fstorm"},
        {"D5", "d5", "d5"},
        {"Max 原生", "max-native", "max-native"},
        {"Blender", "blender", "blender"},
        {"Principled BSDF", "blender", "blender"},
        {"Redshift", "redshift", "redshift"},
        {"", "", ""},
        {"   ", "", ""},
        {"Cycles", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raw));
        const RendererId renderer = RendererId::parse(c.raw);
        EXPECT_EQ(renderer.id(), c.id);
        EXPECT_EQ(renderer.family(), c.family);
        EXPECT_EQ(renderer.raw(), c.raw);
        EXPECT_EQ(renderer.empty(), c.id.empty());
        // The value says what the free functions say of the same text.
        EXPECT_EQ(renderer.id(), normalize_renderer_id(c.raw).value_or(""));
        EXPECT_EQ(renderer.family(), renderer_family_key(c.raw));

        // parse_known turns the empty id into an error with the caller's text, so blank and
        // unknown names are refused alike, and a success equals what plain parse returns.
        const auto known = RendererId::parse_known(c.raw, "请选择已启用的渲染器。");
        if (c.id.empty()) {
            ASSERT_FALSE(known.has_value());
            EXPECT_EQ(known.error(), "请选择已启用的渲染器。");
        } else {
            ASSERT_TRUE(known.has_value());
            EXPECT_EQ(*known, renderer);
        }
    }
    EXPECT_TRUE(RendererId().empty());
    EXPECT_EQ(RendererId::parse("V-Ray"), RendererId::parse(" vray "));  // compared on the id
    // Both belong to the family "corona", yet they differ, because equality looks at the id and
    // not at the family.
    EXPECT_NE(RendererId::parse("corona"), RendererId::parse("corona physical"));
    // Equal values must have equal hashes, so the hash may not depend on the raw spelling.
    EXPECT_EQ(std::hash<RendererId>{}(RendererId::parse("V-Ray")), std::hash<RendererId>{}(RendererId::parse("vray")));
}

}  // namespace
}  // namespace vocabulary_test
