#include "dcc/bridge_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/data_protection.hpp"
#include "dcc/dcc_states.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace bridge_session_test {

namespace fs = std::filesystem;
namespace base = vantorel::base;
namespace dcc = vantorel::dcc;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

bool is_lower_hex(const std::string& text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(BridgeSessionToken, IsSetOnceAndStoredProtectedForTheAddOn) {
    ConfigSandbox sandbox;
    const fs::path bridge = sandbox.config_dir() / "bridge";
    EXPECT_EQ(dcc::bridge_session_token_path(), bridge / "session-token.dpapi");
    ConfigSandbox::write(bridge / "session-token", "plain token of an earlier version");

    ASSERT_TRUE(dcc::init_bridge_session_token());
    const auto token = dcc::bridge_session_token().get();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*token));
    const std::string first = ScratchDir::read(bridge / "session-token.dpapi");
    EXPECT_EQ(base::unprotect_with_dpapi(first), *token);
    // The legacy plain file is gone and no temporary file is left beside the token.
    EXPECT_EQ(ScratchDir::names_in(bridge), (std::set<std::string>{"session-token.dpapi"}));

    // A second call keeps the token and writes the file anew.
    ASSERT_TRUE(dcc::init_bridge_session_token());
    EXPECT_EQ(dcc::bridge_session_token().get(), token);
    const std::string second = ScratchDir::read(bridge / "session-token.dpapi");
    EXPECT_NE(second, first);
    EXPECT_EQ(base::unprotect_with_dpapi(second), *token);

    // Only this user may read the token: the file 0600 in a 0700 folder.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(bridge), 0700u);
    EXPECT_EQ(mode(bridge / "session-token.dpapi"), 0600u);

    // An existing folder is tightened; a link planted at the token's path is replaced, not followed.
    fs::permissions(bridge, fs::perms(0755));
    const fs::path elsewhere = sandbox.config_dir() / "elsewhere";
    ConfigSandbox::write(elsewhere, "not the token");
    fs::remove(bridge / "session-token.dpapi");
    fs::create_symlink(elsewhere, bridge / "session-token.dpapi");
    ASSERT_TRUE(dcc::init_bridge_session_token());
    EXPECT_EQ(mode(bridge), 0700u);
    EXPECT_FALSE(fs::is_symlink(bridge / "session-token.dpapi"));
    EXPECT_EQ(mode(bridge / "session-token.dpapi"), 0600u);
    EXPECT_EQ(base::unprotect_with_dpapi(ScratchDir::read(bridge / "session-token.dpapi")), *token);
    EXPECT_EQ(ScratchDir::read(elsewhere), "not the token");
}

TEST(BridgeSessionToken, ReportsWhatCannotBeWrittenOrRemoved) {
    {
        ConfigSandbox sandbox;
        ConfigSandbox::write(sandbox.config_dir() / "bridge", "a file where the folder belongs");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法创建 Bridge 安全目录：")) << done.error();
    }
    {
        ConfigSandbox sandbox;
        fs::create_directories(sandbox.config_dir() / "bridge" / "session-token.dpapi" / "inside");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法写入 Bridge 会话令牌：")) << done.error();
    }
    {
        // A bridge folder that is a symbolic link is refused: the token would land where it points.
        ConfigSandbox sandbox;
        const fs::path target = sandbox.config_dir() / "shared";
        fs::create_directories(target);
        fs::create_directory_symlink(target, sandbox.config_dir() / "bridge");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法创建 Bridge 安全目录：")) << done.error();
        EXPECT_TRUE(fs::is_empty(target));
    }
    {
        // A folder in place of the legacy file is not a file: left alone.
        ConfigSandbox sandbox;
        fs::create_directories(sandbox.config_dir() / "bridge" / "session-token" / "inside");
        EXPECT_TRUE(dcc::init_bridge_session_token());
        EXPECT_TRUE(fs::is_directory(sandbox.config_dir() / "bridge" / "session-token"));
    }
}

}  // namespace bridge_session_test
