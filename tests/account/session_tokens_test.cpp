#include "account/session_tokens.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "support/config_sandbox.hpp"

namespace session_tokens_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
using vantorel::test::ConfigSandbox;

TEST(RefreshTokenFile, IsDeletedOnlyWhenItIsAFile) {
    ConfigSandbox sandbox;
    const fs::path file = account::refresh_token_path();
    EXPECT_EQ(file, sandbox.config_dir() / "credentials" / "client-refresh-token.dat");

    // Missing: success.
    EXPECT_TRUE(account::delete_stored_refresh_token());

    ConfigSandbox::write(file, "protected token");
    EXPECT_TRUE(account::delete_stored_refresh_token());
    EXPECT_FALSE(fs::exists(file));

    // A folder of that name is no token file: left alone, and nothing to report.
    fs::create_directories(file);
    EXPECT_TRUE(account::delete_stored_refresh_token());
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);

    // A deletion that fails names the system's error.
    ConfigSandbox::write(file, "protected token");
    const auto failed = account::delete_stored_refresh_token([](const fs::path&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "无法删除本地刷新令牌：Read-only file system");
    EXPECT_TRUE(fs::exists(file));
}

TEST(AccessTokenCache, ClearingEmptiesItAndPassesOverAPoisonedCache) {
    **account::client_access_token_cache().lock() = std::string(64, 'a');
    account::clear_access_token();
    EXPECT_EQ(**account::client_access_token_cache().lock(), "");

    EXPECT_EXIT(
        {
            **account::client_access_token_cache().lock() = "token";
            account::client_access_token_cache().poison_for_test();
            account::clear_access_token();
            _exit(account::client_access_token_cache().lock_ignoring_poison()->size() == 5 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace session_tokens_test
