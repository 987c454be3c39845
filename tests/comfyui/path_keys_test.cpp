#include "comfyui/path_keys.hpp"

#include <gtest/gtest.h>

namespace {

using vantorel::comfyui::path_compare_key;
using vantorel::comfyui::paths_equal_ignoring_case;

TEST(PathCompareKey, SeparatorsTurnedCaseKept) {
    EXPECT_EQ(path_compare_key("/opt/ComfyUI/Python.EXE"), "\\opt\\ComfyUI\\Python.EXE");
    EXPECT_EQ(path_compare_key("/opt/ComfyUI/"), "\\opt\\ComfyUI\\");
    EXPECT_EQ(path_compare_key("a\\b/c"), path_compare_key("a/b\\c"));
    EXPECT_NE(path_compare_key("/opt/comfyui"), path_compare_key("/opt/ComfyUI"));
    EXPECT_EQ(path_compare_key(std::string("/x/\xff")), "\\x\\\uFFFD");
}

TEST(PathsEqualIgnoringCase, ComparesTheTextsAsTheyAre) {
    EXPECT_TRUE(paths_equal_ignoring_case("/opt/ComfyUI/output/a.png", "/opt/ComfyUI/output/a.png"));
    // Distinct files on a case-sensitive file system stay distinct.
    EXPECT_FALSE(paths_equal_ignoring_case("/opt/comfyui/a.png", "/opt/ComfyUI/a.png"));
    EXPECT_FALSE(paths_equal_ignoring_case("/opt/\u00c4", "/opt/\u00e4"));
    // Separators are not normalised.
    EXPECT_FALSE(paths_equal_ignoring_case("C:/a", "C:\\a"));
    EXPECT_TRUE(paths_equal_ignoring_case(std::string("/x/\xff"), std::string("/x/\xfe")));  // both U+FFFD
}

}  // namespace
