#include "base/path_segments.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantorel::base;
using Texts = std::vector<std::string>;

TEST(RelativePathSegments, ComponentsBelowTheBaseTrimmed) {
    const std::tuple<const char*, const char*, Texts> cases[] = {
        {"/lib/模型", "/lib/模型/单体/ 椅子 /a", {"单体", "椅子", "a"}},
        {"/lib/模型", "/lib/模型/./x//  /y/", {"x", "y"}},
        {"/lib/模型/", "/lib/模型/x", {"x"}},
        {"/lib/模型", "/lib/模型", {}},
        {"/lib/Lib", "/lib/Library/x", {}},
        {"/lib/模型", "/other/x", {}},
        {"/lib/a/b", "/lib/a", {}},
    };
    for (const auto& [base, path, expected] : cases) EXPECT_EQ(relative_path_segments(base, path), expected) << path;
}

}  // namespace
