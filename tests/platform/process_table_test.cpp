#include "platform/process_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::platform::image_name_matches;
using vantorel::platform::ProcessImageName;

TEST(ProcessTable, ImageNamesMatchIgnoringAsciiCaseCommNamesByTheirFirstFifteenBytes) {
    const std::vector<std::tuple<ProcessImageName, std::string, bool>> cases{
        {{"3dsmax.exe", false}, "3DSMAX.EXE", true},
        {{"3dsmax.exe", false}, "3dsmax", false},
        {{"blender-softwar", true}, "blender-softwaregl", true},
        {{"blender-softwar", false}, "blender-softwaregl", false},
        {{"blender-softwar", true}, "blender-soft", false},
        {{"3dsmax.exe", true}, "3dsMax.exe", true},
    };
    for (const auto& [image, wanted, matches] : cases)
        EXPECT_EQ(image_name_matches(image, wanted), matches) << image.name << " / " << wanted;
}

TEST(ProcessTable, ListsThisProcessWithItsExecutableName) {
    const auto ids = vantorel::platform::list_process_ids();
    EXPECT_NE(std::ranges::find(ids, ::getpid()), ids.end());
    const auto own = vantorel::platform::process_image_name(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->name, "test_platform");
    EXPECT_FALSE(own->from_comm);
    EXPECT_TRUE(vantorel::platform::process_is_live(::getpid()));
    EXPECT_FALSE(vantorel::platform::process_is_live(0));
}

}  // namespace
