/*
 * Pins the two list lookups: one compares exactly, the other ignores letter case.
 */
#include "base/text_lists.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantorel::base;

TEST(FolderRules, NamesAndLists) {
    const std::vector<std::string> list{"Blender", " 3ds Max\t"};
    EXPECT_TRUE(is_not_listed(list, "blender"));
    EXPECT_FALSE(is_not_listed(list, "Blender"));
    EXPECT_TRUE(is_listed_ignoring_case(list, "BLENDER"));
    EXPECT_TRUE(is_listed_ignoring_case(list, "3DS MAX"));
    // Blanks around a list entry are ignored, but not those around the name asked for.
    EXPECT_FALSE(is_listed_ignoring_case(list, " 3ds Max"));
}

}  // namespace
