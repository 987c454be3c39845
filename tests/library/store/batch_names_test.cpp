/*
 * Checks how numbered_batch_names turns a prefix, existing titles and a count into a run of names,
 * or into one error for the whole batch. Both tests send a table of cases through the function:
 * the first compares the names, the second the exact message. Names continue after the largest
 * number among the titles that match the prefix, and one digit width is shared by the whole run.
 */
#include "library/store/batch_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::library::numbered_batch_names;
using Names = std::vector<std::string>;

Names texts(const std::vector<vantorel::library::ResourceName>& names) {
    Names out;
    for (const auto& name : names) out.push_back(name.text());
    return out;
}

TEST(NumberedBatchNames, NumbersFollowTheTitlesThatCount) {
    struct Case {
        const char* label;
        std::string prefix;
        Names titles;
        std::uint64_t count;
        Names expected;
    };
    // Numbering starts one past the largest number that counts. wood07 gives 7 and WOOD12 gives
    // 12, matched whatever their letter case, so three names run from 13 to 15; Stone99 has
    // another prefix and is ignored.
    const Case cases[] = {
        // the largest number and the widest digit run come from different titles
        {"after wood07 and WOOD12", "Wood", {"wood07", "WOOD12", "Stone99"}, 3, {"Wood13", "Wood14", "Wood15"}},
        {"one digit stays one digit", "Wood", {"Wood7"}, 2, {"Wood8", "Wood9"}},
        {"the width grows with the last number", "Wood", {"Wood7"}, 3, {"Wood08", "Wood09", "Wood10"}},
        {"a wide zero-padded title keeps its width", "Wood", {"Wood0003"}, 2, {"Wood0004", "Wood0005"}},
        // titles that do not count: no number, a blank, a letter, a number beyond 64 bits
        {"nothing counts", "Wood", {"Wood", "Wood 3", "Wood3a", "Wood1234567890123456789012345", "XWood4"}, 2,
         {"Wood01", "Wood02"}},
        {"prefix and titles are trimmed", "  Wood\t", {"  wood5 \n"}, 2, {"Wood6", "Wood7"}},
        {"a non-ASCII prefix", "场景", {"场景9"}, 2, {"场景10", "场景11"}},
        {"no title counts: at least two digits", "场景", {}, 3, {"场景01", "场景02", "场景03"}},
        {"up to the largest 64-bit number", "Wood", {"Wood18446744073709551614"}, 1, {"Wood18446744073709551615"}},
    };
    for (const auto& c : cases) {
        const auto names = numbered_batch_names(c.prefix, c.titles, c.count);
        ASSERT_TRUE(names.has_value()) << c.label << ": " << names.error();
        EXPECT_EQ(texts(*names), c.expected) << c.label;
    }

    // Oak12 has another prefix, so numbering starts at 1. The last number, 120, needs three
    // digits, which pads the first name to Wood001 and the 99th, at index 98, to Wood099.
    const auto many = numbered_batch_names("Wood", {"Oak12"}, 120);
    ASSERT_TRUE(many.has_value());
    ASSERT_EQ(many->size(), 120u);
    EXPECT_EQ(many->front(), "Wood001");
    EXPECT_EQ((*many)[98], "Wood099");
    EXPECT_EQ(many->back(), "Wood120");
}

TEST(NumberedBatchNames, RefusesTheWholeBatch) {
    struct Case {
        const char* label;
        std::string prefix;
        Names titles;
        std::uint64_t count;
        std::string message;
    };
    // 119 letters plus the two digits used when no title counts make 121 characters, one past the
    // limit of 120.
    const std::string long_prefix(119, 'a');
    const Case cases[] = {
        {"the largest number is taken", "Wood", {"wood18446744073709551615"}, 2, "同前缀资源序号已达到上限。"},
        {"the batch would pass the largest number", "Wood", {"Wood18446744073709551614"}, 2,
         "同前缀资源序号已达到上限。"},
        {"a 121-character name", long_prefix, {}, 2, "资源名称不能超过 120 个字符"},
        {"a forbidden character", "a:b", {}, 2, "资源名称不能包含 \\ / : * ? \" < > |"},
    };
    for (const auto& c : cases) {
        const auto names = numbered_batch_names(c.prefix, c.titles, c.count);
        ASSERT_FALSE(names.has_value()) << c.label;
        EXPECT_EQ(names.error(), c.message) << c.label;
    }
    // 118 characters of prefix leave room for the two digits.
    EXPECT_TRUE(numbered_batch_names(std::string(118, 'a'), {}, 2).has_value());
}

}  // namespace
