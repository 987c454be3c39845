#include "comfyui/path_keys.hpp"

#include <gtest/gtest.h>

namespace {

using vantorel::comfyui::path_compare_key;

TEST(PathCompareKey, SeparatorsTurnedCaseKept) {
    EXPECT_EQ(path_compare_key("/opt/ComfyUI/Python.EXE"), "\\opt\\ComfyUI\\Python.EXE");
    EXPECT_EQ(path_compare_key("/opt/ComfyUI/"), "\\opt\\ComfyUI\\");
    EXPECT_EQ(path_compare_key("a\\b/c"), path_compare_key("a/b\\c"));
    EXPECT_NE(path_compare_key("/opt/comfyui"), path_compare_key("/opt/ComfyUI"));
    EXPECT_EQ(path_compare_key(std::string("/x/\xff")), "\\x\\\uFFFD");
}

}  // namespace
