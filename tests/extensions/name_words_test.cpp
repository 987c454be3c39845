/*
 * Checks the text comparisons that match program names, version numbers and paths despite
 * differences in case, spacing, quotes and slashes. The functions work on plain strings, so no
 * files or registry entries are set up.
 */
#include "extensions/name_words.hpp"

#include <gtest/gtest.h>

namespace vantorel::extensions {
namespace {

TEST(NameWords, NormalizesProgramNames) {
    // Runs of spaces, hyphens, underscores and brackets shrink to one space, while the dot in
    // "4.2" stays.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Autodesk 3ds Max 2024 - English", "autodesk 3ds max 2024 english"},
        {"  Blender_4.2 (x64)  ", "blender 4.2 x64"},
        {"---", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_name_words(input), expected) << input;
}

TEST(NameWords, FindsPhrasesOutsideNumbers) {
    struct Case {
        std::string text;
        std::string phrase;
        bool expected;
    };
    // An occurrence counts only if no digit touches it: "4.21" has a 1 behind "4.2", and "14.21" a
    // digit on both sides. A blank phrase matches nothing.
    const std::vector<Case> cases{
        {"Blender 4.2 LTS", "4.2", true},
        {"Blender 4.21", "4.2", false},
        {"blender 14.21", "4.2", false},
        {"Blender 4.20 and 4.2", "4.2", true},  // the search goes on after an occurrence that does not count
        {"Autodesk 3DS MAX", " 3ds max ", true},
        {"12025", "2025", false},
        {"2025", "2025", true},
        {"anything", "  ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_phrase_outside_number(c.text, c.phrase), c.expected) << c.text << " / " << c.phrase;
    }
}

TEST(NameWords, TellsPathsWithinRegistryFolders) {
    struct Case {
        std::string value;
        std::string path;
        bool expected;
    };
    // Quotes and a trailing ",0" are ignored. The folder has to end at a separator, so "3ds Max
    // 20250" is not inside "3ds Max 2025". A value with nothing left, such as ",0", contains no
    // path.
    const std::vector<Case> cases{
        {R"("C:\Program Files\Blender Foundation\Blender 4.2\blender.exe",0)",
         "c:/program files/blender foundation/BLENDER 4.2/Blender.exe", true},
        {R"(C:\Program Files\Autodesk\3ds Max 2025\)", R"( "C:\Program Files\Autodesk\3ds Max 2025\3dsmax.exe" )", true},
        {R"(C:\Program Files\Autodesk\3ds Max 2025)", R"(C:\Program Files\Autodesk\3ds Max 2025)", true},
        {R"(C:\Program Files\Autodesk\3ds Max 2025)", R"(C:\Program Files\Autodesk\3ds Max 20250\3dsmax.exe)", false},
        {"", R"(C:\a.exe)", false},
        {R"(C:\)", "", false},
        {",0", R"(C:\a.exe)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_is_within_folder(c.value, c.path), c.expected) << c.value << " / " << c.path;
    }
}

}  // namespace
}  // namespace vantorel::extensions
