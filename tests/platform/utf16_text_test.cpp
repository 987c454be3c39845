#include "platform/utf16_text.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clipboard_text.hpp"

namespace {

using namespace std::string_view_literals;
using vantorel::platform::clipboard_block_from_utf8;
using vantorel::platform::utf16_to_utf8;
using vantorel::platform::utf16_to_utf8_lossy;
using vantorel::platform::utf8_to_utf16;

TEST(Utf16Text, ConvertsBothWaysAndRejectsBrokenInput) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases{
        {"", u""},
        {"abc", u"abc"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"剪贴板", u"剪贴板"},
        {"😀x", u"\xD83D\xDE00x"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},  // U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    }

    for (const auto bad : {"\xFF"sv, "\xC0\x80"sv, "\xED\xA0\x80"sv, "a\xE6\x96"sv}) EXPECT_EQ(utf8_to_utf16(bad), std::nullopt);
    for (const auto bad : {u"\xD800"sv, u"\xDC00" u"a"sv, u"a\xD83D"sv, u"\xDE00\xD83D"sv}) {
        EXPECT_EQ(utf16_to_utf8(bad), std::nullopt);
    }
    EXPECT_EQ(utf16_to_utf8_lossy(u"a\xD800" u"b\xDE00\xD83D\xDE00"sv), "a\uFFFDb\uFFFD😀");
}

TEST(ClipboardBlock, IsTheTextInUtf16AndANul) {
    const auto block = clipboard_block_from_utf8(std::string("a😀\0b", 7));
    ASSERT_TRUE(block);
    std::u16string units(block->size() / 2, u'?');
    std::memcpy(units.data(), block->data(), block->size());
    EXPECT_EQ(units, std::u16string(u"a\xD83D\xDE00\0b\0", 6));
    EXPECT_EQ(clipboard_block_from_utf8("\xFE"), std::nullopt);
    EXPECT_EQ(clipboard_block_from_utf8(""), (std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
