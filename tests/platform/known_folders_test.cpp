#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"

namespace {

using vantorel::platform::user_programs_dir;
using vantorel::test::ScopedEnv;

TEST(KnownFolders, UserProgramsFolderFollowsTheDataHome) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path account_home = entry->pw_dir;
    struct Case {
        std::optional<std::string> data_home, home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/data", "/home/a", "/data/Programs"},
        {std::nullopt, "/home/a", "/home/a/.local/share/Programs"},
        {"relative/data", "/home/a", "/home/a/.local/share/Programs"},
        {"", "/home/a", "/home/a/.local/share/Programs"},
        {"/bad\xff", "/home/a", "/home/a/.local/share/Programs"},
        {std::nullopt, "relative", account_home / ".local/share/Programs"},
        {std::nullopt, std::nullopt, account_home / ".local/share/Programs"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        if (c.data_home) env.set("XDG_DATA_HOME", *c.data_home);
        else env.unset("XDG_DATA_HOME");
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        EXPECT_EQ(user_programs_dir(), c.expected) << c.data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

}  // namespace

namespace {

TEST(KnownFolders, UserFoldersFollowUserDirsElseTheHome) {
    using vantorel::platform::user_desktop_dir;
    using vantorel::platform::user_documents_dir;
    using vantorel::platform::user_downloads_dir;
    using vantorel::test::ConfigSandbox;
    using Path = std::optional<std::filesystem::path>;
    ConfigSandbox sandbox;
    const std::filesystem::path home = sandbox.root() / "home";
    const auto config = sandbox.root() / "config";

    EXPECT_EQ(user_documents_dir(), Path(home / "Documents"));
    EXPECT_EQ(user_desktop_dir(), Path(home / "Desktop"));
    EXPECT_EQ(user_downloads_dir(), Path(home / "Downloads"));

    ConfigSandbox::write(config / "user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                    "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"
                                                    "XDG_DESKTOP_DIR=\"/srv/desk top\"\n"
                                                    "XDG_DOWNLOAD_DIR=\"relative/dl\"\n");
    EXPECT_EQ(user_documents_dir(), Path(home / "文档"));
    EXPECT_EQ(user_desktop_dir(), Path("/srv/desk top"));
    EXPECT_EQ(user_downloads_dir(), Path(home / "Downloads"));  // a relative value is ignored

    sandbox.env().unset("HOME");
    EXPECT_EQ(user_documents_dir(), std::nullopt);
    EXPECT_EQ(vantorel::platform::user_home_dir(), std::nullopt);
}

}  // namespace
