/*
 * Checks the macro file path derived from a startup folder by going up two levels and appending a
 * fixed tail.
 */
#include "base/max_tools_macro.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// "/a/s" climbs to "/", but "/s" and "a/s" lack a second level, so the folder itself serves as the
// base.
TEST(MaxToolsMacroPath, TwoFoldersAboveTheStartupFolder) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a/b/scripts/startup", "/a/b/usermacros/VantorelMaxTools.mcr"},
        {"/a/b/scripts/startup/", "/a/b/usermacros/VantorelMaxTools.mcr"},
        {"/a/s", "/usermacros/VantorelMaxTools.mcr"},
        {"/s", "/s/usermacros/VantorelMaxTools.mcr"},
        {"/", "/usermacros/VantorelMaxTools.mcr"},
        {"x/a/s", "x/usermacros/VantorelMaxTools.mcr"},
        {"a/s", "a/s/usermacros/VantorelMaxTools.mcr"},
    };
    for (const auto& [folder, expected] : cases) EXPECT_EQ(base::max_tools_macro_path(folder), expected) << folder;
}

}  // namespace
}  // namespace vantorel
