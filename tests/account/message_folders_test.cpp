#include "account/message_folders.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

TEST(MessageFolders, EnvironmentVariableMovesTheFolderUnlessBlankOrNotUtf8) {
    test::ConfigSandbox sandbox;
    struct Case {
        std::string name;
        std::optional<std::string> value;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"unset", std::nullopt, sandbox.config_dir()},
        {"empty", "", sandbox.config_dir()},
        {"white space only", " \t\u3000", sandbox.config_dir()},
        {"not UTF-8", "/tmp/\xff-messages", sandbox.config_dir()},
        {"set, used untrimmed", " /srv/messages ", " /srv/messages "},
        {"relative", "messages", "messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) sandbox.env().set("VANTOREL_MESSAGES_DIR", *c.value);
        else sandbox.env().unset("VANTOREL_MESSAGES_DIR");
        EXPECT_EQ(account::messages_directory(), c.expected);
        EXPECT_EQ(account::message_images_dir(), c.expected / "message-images");
    }
    EXPECT_FALSE(fs::exists(sandbox.config_dir()));  // only computed, never created
}

}  // namespace
