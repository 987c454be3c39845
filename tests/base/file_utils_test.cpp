#include "base/file_utils.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::base;
using vantorel::test::ScratchDir;

TEST(FileSha256, EmptyFileMultiBlockFileAndMissingFile) {
    ScratchDir dir;
    EXPECT_EQ(file_sha256_hex(dir.write("empty", "")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Two whole blocks and one more byte: the streamed digest must equal the one-shot digest.
    std::string content(2 * 65536 + 1, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + 7) % 251);
    const auto streamed = file_sha256_hex(dir.write("big", content));
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(*streamed, bytes_sha256_hex(content));
    EXPECT_NE(*streamed, bytes_sha256_hex(content.substr(0, content.size() - 1)));

    EXPECT_EQ(file_sha256_hex(dir / "missing").error(), "No such file or directory");
    EXPECT_EQ(file_sha256_hex(dir.root()).error(), "Is a directory");
}

TEST(FileSha256, HexOfThirtyTwoBytes) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
    EXPECT_EQ(bytes32_to_hex(bytes), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

// Names made from titles fit Linux's 255 bytes, cut between whole characters, extension kept.
TEST(FileNames, FitFileNameCutsAtACharacterBoundary) {
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "椅";  // 300 bytes
    struct Case {
        const char* label;
        std::string stem, suffix;
        std::size_t reserved;
        std::string expected;
    };
    const Case cases[] = {
        {"short names stay", "Oak", ".json", 0, "Oak.json"},
        {"exactly 255 bytes", std::string(250, 'a'), ".json", 0, std::string(250, 'a') + ".json"},
        {"one byte over", std::string(251, 'a'), ".json", 0, std::string(250, 'a') + ".json"},
        {"CJK cut between characters", cjk, ".json", 0, cjk.substr(0, 249) + ".json"},
        {"no suffix", cjk, "", 0, cjk.substr(0, 255)},
        {"room kept for what follows", cjk, "", 64, cjk.substr(0, 189)},
        {"a stray byte counts as one", std::string(254, 'a') + "\xff\xff", "", 0, std::string(254, 'a') + "\xff"},
    };
    for (const auto& c : cases) {
        const std::string fitted = fit_file_name(c.stem, c.suffix, c.reserved);
        EXPECT_EQ(fitted, c.expected) << c.label;
        EXPECT_LE(fitted.size() + c.reserved, max_file_name_bytes) << c.label;
    }
}

TEST(FileNames, SanitizeFileName) {
    const std::pair<std::string, std::string> cases[] = {
        {"a:b\tc", "a_b_c"},
        {"  ..  ", "未命名项目"},
        {"", "未命名项目"},
        {"...", "未命名项目"},
        {"name.", "name"},
        {". x", " x"},
        {"a.b.c", "a.b.c"},
        {"<>|?*\"/\\", "________"},
        {"\u3000 木纹\u00a0", "木纹"},
        {std::string("x\x7fy\xc2\x85z"), "x_y_z"},  // DEL and the C1 control U+0085
        {"\t.", "_"},                                // the tab is already an underscore when trimming
    };
    for (const auto& [title, expected] : cases) EXPECT_EQ(sanitize_file_name(title), expected) << title;
}

TEST(FileNames, DisplayNameExtensionAndImageTest) {
    const std::pair<std::string, std::string> display[] = {
        {"/lib/archive.tar.gz", "archive.tar"},
        {"/", "本地文件"},
        {"", "本地文件"},
        {"/lib/..", "本地文件"},
        {"/lib/ .png", "本地文件"},
        {"/lib/.hidden", ".hidden"},
        {"/lib/Oak Board /", "Oak Board"},
    };
    for (const auto& [path, expected] : display) EXPECT_EQ(display_name_from_path(path), expected) << path;

    const std::pair<std::string, std::string> extensions[] = {
        {"Photo.JPG", "jpg"}, {".hidden", ""}, {"noext", ""}, {"a.", ""},
        {"a.tar.GZ", "gz"},  {"x.png ", "png"}, {"dir.d/file", ""}, {std::string("a.\xff"), ""},
    };
    for (const auto& [path, expected] : extensions) EXPECT_EQ(lowercase_extension(path), expected) << path;

    EXPECT_TRUE(is_image_file_extension("a.KTX2"));
    EXPECT_TRUE(is_image_file_extension("a.jpe"));
    EXPECT_TRUE(is_image_file_extension("/x/y.Exr"));
    EXPECT_FALSE(is_image_file_extension("a.hdr"));
    EXPECT_FALSE(is_image_file_extension("a.svg"));
    EXPECT_FALSE(is_image_file_extension(".png"));
}

TEST(FileNames, TrimAndUtf8Checks) {
    EXPECT_EQ(trim_unicode_whitespace("\u2003 a b\u3000\n"), "a b");
    EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
    EXPECT_TRUE(is_valid_utf8("木纹 ok"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xe6\x9c"));      // cut short
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\uFFFDz");
}

TEST(ScriptText, QuoteScriptString) {
    EXPECT_EQ(quote_script_string("a\\b\"c\r\n"), "\"a\\\\b\\\"c\\n\"");
    EXPECT_EQ(quote_script_string(""), "\"\"");
    EXPECT_EQ(quote_script_string("木\rx"), "\"木x\"");
}

TEST(ScriptText, XmlAttributeValue) {
    struct Case {
        std::string tag;
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"(<item name="a &amp; b" other="x"/>)", "name", "a & b"},
        {R"(<item label="&#x4E2D;&#25991;&lt;&gt;&quot;&apos;">)", "label", "中文<>\"'"},
        {R"(<item first="1" second='two'>)", "second", "two"},
        {R"(<item name="">)", "name", ""},
        {R"(<item Name="x">)", "name", std::nullopt},
        {R"(<item other="1"/>)", "name", std::nullopt},
        {R"(<item name="x" broken>)", "name", std::nullopt},
        {R"(<item name=x>)", "name", std::nullopt},
        {R"(<item name="1" name="2">)", "name", std::nullopt},
        {R"(<item name="&nbsp;">)", "name", std::nullopt},
        {R"(<item name="ok" after=>)", "name", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_attribute_value(c.tag, c.name), c.expected) << c.tag;
}

TEST(Clock, TimesBeforeAndAfter1970) {
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_time_seconds(epoch - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(unix_time_millis(epoch - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(unix_time_seconds(epoch - std::chrono::nanoseconds(1)), 0u);
    EXPECT_EQ(unix_time_millis(epoch - std::chrono::nanoseconds(1)), 0u);

    const auto later = epoch + std::chrono::milliseconds(1'700'000'000'123) + std::chrono::microseconds(999);
    EXPECT_EQ(unix_time_seconds(later), 1'700'000'000u);
    EXPECT_EQ(unix_time_millis(later), 1'700'000'000'123u);
    EXPECT_GT(unix_time_seconds(), 1'600'000'000u);
}

}  // namespace
