// The case-insensitive form of file-name patterns given to pickers that compare them exactly.
#include <fnmatch.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell_types.hpp"

namespace {

using vantorel::platform::case_insensitive_pattern;

TEST(PickerPatterns, LettersMatchEitherCase) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"*.mat", "*.[mM][aA][tT]"},
        {"*.MAT", "*.[mM][aA][tT]"},
        {"*.vrScene", "*.[vV][rR][sS][cC][eE][nN][eE]"},
        {"*.7z", "*.7[zZ]"},
        {"材质*.ass", "材质*.[aA][sS][sS]"},
        // Bracket expressions are kept whole, "]" first in a set included.
        {"*.[ch]", "*.[ch]"},
        {"*.[]a]x", "*.[]a][xX]"},
        {"*.[!ab]x", "*.[!ab][xX]"},
        // An unclosed "[" is an ordinary character.
        {"a[b", "[aA][[bB]"},
        {"", ""},
        {"*", "*"},
    };
    for (const auto& [pattern, folded] : cases) EXPECT_EQ(case_insensitive_pattern(pattern), folded) << pattern;
}

TEST(PickerPatterns, GlobMatchingOffersEveryCase) {
    for (const char* name : {"WOOD.MAT", "wood.mat", "Wood.Mat"})
        EXPECT_EQ(fnmatch(case_insensitive_pattern("*.mat").c_str(), name, 0), 0) << name;
    EXPECT_NE(fnmatch(case_insensitive_pattern("*.mat").c_str(), "wood.mtl", 0), 0);
    EXPECT_EQ(fnmatch(case_insensitive_pattern("*.[ch]").c_str(), "a.c", 0), 0);
}

}  // namespace
