#include "platform/path_components.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::platform::lies_inside;
using vantorel::platform::path_components;

TEST(LiesInside, ComparesWholeComponentsWithoutResolving) {
    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    };
    const std::vector<Case> cases{
        {"/a/b", "/a/b/c", true},            // inside
        {"/a/b", "/a/b/c/d.txt", true},
        {"/a/b", "/a/b", true},              // the folder itself
        {"/a/b/", "/a/b", true},             // trailing and repeated separators do not count
        {"/a//b", "/a/b/c/", true},
        {"/a/b", "/a/./b/c", true},          // nor do inner "."
        {"/a/b", "/a/bc", false},            // a sibling that shares the prefix
        {"/a/bc", "/a/b", false},
        {"/a/b", "/a/bc/d", false},
        {"/a/b", "/a", false},               // the parent
        {"/a/b", "a/b/c", false},            // relative against absolute
        {"/", "/a", true},
        {"/a/b", "/a/b/../c", true},         // ".." is a component like any other
        {"/a/b", "/a/../a/b/c", false},
        {"/a/b/..", "/a/c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " holds " + c.path);
        EXPECT_EQ(lies_inside(c.folder, c.path), c.inside);
    }
}

TEST(PathComponents, RootDotsAndSeparators) {
    struct Case {
        const char* path;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"/", {"/"}},
        {"//a//b/", {"/", "a", "b"}},
        {"./a/./b", {".", "a", "b"}},
        {"/./a", {"/", "a"}},
        {"a/../b", {"a", "..", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> texts;
        for (const auto& part : path_components(c.path)) texts.emplace_back(part.text);
        EXPECT_EQ(texts, c.texts);
    }
}

}  // namespace
