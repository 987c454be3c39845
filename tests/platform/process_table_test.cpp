#include "platform/process_table.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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

// Processes that end while they are looked at: reading their files fails half way (ESRCH), and
// the answer is "not live" or no name, never an exception out of the query.
TEST(ProcessTable, ProcessesEndingWhileLookedAtAnswerWithoutThrowing) {
    std::atomic<pid_t> current{0};
    std::atomic<bool> done{false};
    std::thread looker([&] {
        while (!done) {
            const pid_t pid = current.load();
            if (pid <= 0) continue;
            EXPECT_NO_THROW({
                (void)vantorel::platform::process_is_live(pid);
                (void)vantorel::platform::process_image_name(pid);
            });
        }
    });
    for (int i = 0; i < 300; ++i) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ASSERT_GT(child, 0);
        current = child;
        ::waitpid(child, nullptr, 0);
    }
    done = true;
    looker.join();
}

}  // namespace
