#include "system/browser_profiles.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vantorel::system;

TEST(FolderRules, BrowserProfileNames) {
    struct Case {
        const char* name;
        bool profile;
    };
    for (const Case& c : {Case{"Default", true}, Case{"Guest Profile", true}, Case{"Profile 12", true},
                          Case{"Profile 1", true}, Case{"Profile ", false}, Case{"Profile x", false},
                          Case{"Profile 1a", false}, Case{"profile 1", false}, Case{"Profile  1", false},
                          Case{"default", false}, Case{"System Profile", false}})
        EXPECT_EQ(is_browser_profile_folder(c.name), c.profile) << c.name;
}

}  // namespace
