#include "account/session_tokens.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "base/data_protection.hpp"
#include "base/file_io.hpp"
#include "platform/secret_store.hpp"
#include "platform/unicode_text.hpp"
#include "support/config_sandbox.hpp"
#include "support/private_keyring.hpp"
#include "support/scratch_dir.hpp"

namespace session_tokens_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
namespace base = vantorel::base;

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

std::string cached() { return account::cached_client_access_token(); }

TEST(SessionTokens, BothTokensMustBeThereAndWellFormed) {
    ConfigSandbox sandbox;
    account::clear_access_token();
    const std::string good_access(32, 'a');
    const std::string good_refresh(48, 'r');
    struct Case {
        std::string access;   // "-" for absent
        std::string refresh;  // "-" for absent
        std::string expected;  // "stored", "nothing" or the message
    };
    const std::vector<Case> cases = {
        {"-", "-", "nothing"},
        {good_access, "-", "登录响应缺少刷新令牌"},
        {"-", good_refresh, "登录响应缺少访问令牌"},
        {std::string(31, 'a'), good_refresh, "登录访问令牌格式无效"},
        {std::string(16, 'a') + " " + std::string(16, 'a'), good_refresh, "登录访问令牌格式无效"},
        {std::string(16, 'a') + "\f" + std::string(16, 'a'), good_refresh, "登录访问令牌格式无效"},
        {std::string(4097, 'a'), good_refresh, "登录访问令牌格式无效"},
        {good_access, std::string(47, 'r'), "登录刷新令牌格式无效"},
        {good_access, std::string(129, 'r'), "登录刷新令牌格式无效"},
        {good_access, std::string(47, 'r') + "+", "登录刷新令牌格式无效"},
        {good_access, std::string(47, 'r') + "/", "登录刷新令牌格式无效"},
        {std::string(16, 'a') + "\v" + std::string(16, 'a'), good_refresh, "stored"},
        {std::string(4096, 'a'), std::string(128, 'r'), "stored"},
        {good_access, std::string(20, 'A') + "-_09" + std::string(24, 'z'), "stored"},
    };
    for (const auto& c : cases) {
        account::clear_access_token();
        std::error_code ignored;
        fs::remove(account::refresh_token_path(), ignored);
        nlohmann::json data = {{"user", 1}};
        if (c.access != "-") data["accessToken"] = c.access;
        if (c.refresh != "-") data["refreshToken"] = c.refresh;
        const nlohmann::json before = data;
        const auto stored = account::store_session_tokens(data);
        const std::string outcome = stored ? (*stored ? "stored" : "nothing") : stored.error();
        EXPECT_EQ(outcome, c.expected) << c.access.size() << " " << c.refresh;
        if (outcome == "stored") {
            EXPECT_EQ(data, (nlohmann::json{{"user", 1}, {"authenticated", true}}));
            EXPECT_EQ(cached(), c.access);
            const auto loaded = account::load_stored_refresh_token();
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, std::optional<std::string>(c.refresh));
        } else {
            EXPECT_EQ(data, before);
            EXPECT_EQ(cached(), "");
            EXPECT_FALSE(fs::exists(account::refresh_token_path()));
        }
    }
    // Arrays and token members of another type are nothing to store.
    nlohmann::json array = nlohmann::json::array({1});
    EXPECT_EQ(account::store_session_tokens(array), false);
    nlohmann::json numbers = {{"accessToken", 1}, {"refreshToken", 2}};
    EXPECT_EQ(account::store_session_tokens(numbers), false);
    account::clear_access_token();
}

TEST(SessionTokens, AFailedFileStepEmptiesTheCacheAndKeepsTheOldFile) {
    ConfigSandbox sandbox;
    nlohmann::json data = {{"accessToken", std::string(40, 'a')}, {"refreshToken", std::string(50, 'r')}};
    ASSERT_TRUE(account::store_session_tokens(data));
    const auto old = ScratchDir::read(account::refresh_token_path());

    // The new file cannot be put in place.
    std::optional<std::expected<bool, std::string>> failed;
    {
        const base::ScopedFileFaults faults(base::FileFaults{
            .rename = [](const fs::path&, const fs::path& to) {
                return to == account::refresh_token_path() ? std::make_error_code(std::errc::io_error) : std::error_code();
            },
            .write_capacity = {},
            .fsync = {}});
        data = {{"accessToken", std::string(40, 'b')}, {"refreshToken", std::string(50, 's')}};
        failed = account::store_session_tokens(data);
    }
    ASSERT_FALSE(*failed);
    EXPECT_TRUE(failed->error().starts_with("无法保存本地刷新令牌：")) << failed->error();
    EXPECT_EQ(cached(), "");
    EXPECT_EQ(ScratchDir::read(account::refresh_token_path()), old);
    EXPECT_TRUE(data.contains("accessToken"));
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), std::string(50, 'r'));

    // The credentials folder cannot be made: a file stands in its place.
    fs::remove_all(account::refresh_token_path().parent_path());
    ConfigSandbox::write(account::refresh_token_path().parent_path(), "a file");
    **account::client_access_token_cache().lock() = std::string(40, 'c');
    failed = account::store_session_tokens(data);
    ASSERT_FALSE(*failed);
    EXPECT_TRUE(failed->error().starts_with("无法创建刷新令牌目录：")) << failed->error();
    EXPECT_EQ(cached(), "");
    account::clear_access_token();
}

TEST(SessionTokens, StoringIntoAPoisonedCacheFails) {
    const auto attempt = [] {
        ConfigSandbox sandbox;
        account::client_access_token_cache().poison_for_test();
        nlohmann::json data;
        data["accessToken"] = std::string(40, 'a');
        data["refreshToken"] = std::string(50, 'r');
        return std::pair(account::store_session_tokens(data), fs::exists(account::refresh_token_path()));
    };
    EXPECT_EXIT(
        {
            const auto outcome = attempt();
            const bool ok = !outcome.first && outcome.first.error() == "登录访问令牌状态不可用" &&
                            account::cached_client_access_token().empty() && !outcome.second;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StoredRefreshToken, LoadingTellsMissingMalformedAndUnreadableApart) {
    ConfigSandbox sandbox;
    const fs::path file = account::refresh_token_path();
    auto loaded = account::load_stored_refresh_token();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);

    ConfigSandbox::write_private(file, "");
    EXPECT_EQ(account::load_stored_refresh_token().error(), "保存的本地安全令牌为空");

    // A malformed token is no token, and the file stays.
    ConfigSandbox::write_private(file, "short");
    loaded = account::load_stored_refresh_token();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(fs::exists(file));

    ConfigSandbox::write_private(file, "\xff\xfe" + std::string(50, 'r'));
    EXPECT_EQ(account::load_stored_refresh_token().error(), "本地刷新令牌格式无效");

    // An old encrypted file protected under another key (another user): the decryption message.
    ScratchDir scratch;
    const base::DataProtector other(scratch.root() / "other.key");
    ConfigSandbox::write_private(file, *other.protect(std::string(50, 'r')));
    EXPECT_TRUE(account::load_stored_refresh_token().error().starts_with("Windows 无法解密本地安全令牌："));
}

// Without a keyring the token file is the store: only the user's own private file is read.
TEST(StoredRefreshToken, AFileOthersCouldReadOrReplaceIsRefused) {
    ConfigSandbox sandbox;
    const fs::path file = account::refresh_token_path();
    const std::string token(50, 'r');
    ConfigSandbox::write_private(file, token + "\n");
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), token);

    using fs::perms;
    struct Case {
        const char* name;
        perms mode;
    };
    for (const auto& c : {Case{"group can read", perms::owner_read | perms::owner_write | perms::group_read},
                          Case{"others can read", perms::owner_read | perms::others_read},
                          Case{"others can write", perms::owner_read | perms::owner_write | perms::others_write}}) {
        SCOPED_TRACE(c.name);
        fs::permissions(file, c.mode);
        const auto refused = account::load_stored_refresh_token();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("本地刷新令牌文件不安全：" + file.string())) << refused.error();
        EXPECT_EQ(ScratchDir::read(file), token + "\n");
    }

    // A link in the file's place is not followed, even to a private file of the user.
    const fs::path elsewhere = sandbox.config_dir() / "elsewhere";
    ConfigSandbox::write_private(elsewhere / "token", token);
    fs::remove(file);
    fs::create_symlink(elsewhere / "token", file);
    auto refused = account::load_stored_refresh_token();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本地刷新令牌文件不安全：" + file.string() + " 是符号链接");
    // Nor a link in the folder's place.
    fs::remove_all(file.parent_path());
    fs::create_directory_symlink(elsewhere, file.parent_path());
    refused = account::load_stored_refresh_token();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本地刷新令牌文件不安全：" + file.parent_path().string() + " 不是文件夹");
    EXPECT_TRUE(account::delete_stored_refresh_token());
}

// A file of another owner is refused: only root can make one here.
TEST(StoredRefreshToken, AFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ConfigSandbox sandbox;
    const fs::path file = account::refresh_token_path();
    ConfigSandbox::write_private(file, std::string(50, 'r'));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const auto refused = account::load_stored_refresh_token();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本地刷新令牌文件不安全：" + file.string() + " 不属于当前用户");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(account::load_stored_refresh_token().error(),
              "本地刷新令牌文件不安全：" + file.parent_path().string() + " 不属于当前用户");
}

TEST(ClientDeviceId, AStoredIdIsKeptAndAnyOtherFormReplaced) {
    ConfigSandbox sandbox;
    const fs::path file = account::client_device_id_path();
    EXPECT_EQ(file, sandbox.config_dir() / "client-device-id");

    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    ConfigSandbox::write(file, upper + "\n");
    EXPECT_EQ(account::load_or_create_client_device_id(), upper);
    EXPECT_EQ(ScratchDir::read(file), upper + "\n");

    for (const std::string& stored : {upper.substr(1), upper + "0", std::string(64, 'g'), std::string("\xff")}) {
        ConfigSandbox::write(file, stored);
        const auto id = account::load_or_create_client_device_id();
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(account::is_client_device_id(*id));
        EXPECT_EQ(*id, vantorel::platform::ascii_lowercase(*id));
        EXPECT_EQ(ScratchDir::read(file), *id);  // no line end
        EXPECT_EQ(account::load_or_create_client_device_id(), *id);
    }
    // Read on every web request: a FIFO or a link to an endless device there is no id, is never
    // waited on or read without end, and gives way to a new id.
    for (const char* odd : {"fifo", "/dev/zero"}) {
        fs::remove(file);
        if (std::string(odd) == "fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else fs::create_symlink(odd, file);
        const auto id = account::load_or_create_client_device_id();
        ASSERT_TRUE(id) << odd << ": " << id.error();
        EXPECT_TRUE(account::is_client_device_id(*id)) << odd;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << odd;
        EXPECT_EQ(ScratchDir::read(file), *id) << odd;
    }
    fs::remove(file);
    const auto first = account::load_or_create_client_device_id();
    ASSERT_TRUE(first);
    EXPECT_NE(*first, upper);

    // The folder cannot be made: a file stands where the configuration folder should be.
    fs::remove_all(sandbox.config_dir());
    ConfigSandbox::write(sandbox.config_dir(), "a file");
    const auto failed = account::load_or_create_client_device_id();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Unable to create client device directory: ")) << failed.error();
}

}  // namespace session_tokens_test

namespace session_tokens_keyring_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace base = vantorel::base;
namespace platform = vantorel::platform;
using vantorel::test::ConfigSandbox;
using vantorel::test::PrivateKeyring;
using vantorel::test::ScratchDir;

platform::SecretKey refresh_key() { return {"client-refresh-token", base::manager_config_dir().string()}; }

// Runs `scenario` with a keyring of its own (or none) in a process of its own, a re-run of this
// test program: like the desktop program, a process keeps its first session bus for good. The
// child's failures are reported through its output and its exit code.
template <class Scenario>
void in_own_process(bool keyring, Scenario scenario) {
    EXPECT_EXIT(
        {
            {
                std::optional<PrivateKeyring> own;
                if (keyring) own.emplace();
                scenario();
                platform::forget_secret_service();
            }
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// With the user's keyring on the bus the token lives there alone.
void login_with_a_keyring() {
    ConfigSandbox sandbox;
    const std::string refresh(60, 'k');
    nlohmann::json data = {{"accessToken", std::string(40, 'a')}, {"refreshToken", " " + refresh + " "}};
    const auto stored = account::store_session_tokens(data);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(*stored);
    EXPECT_FALSE(fs::exists(account::refresh_token_path()));
    EXPECT_FALSE(fs::exists(base::data_protection_key_path()));
    EXPECT_EQ(platform::lookup_secret(refresh_key())->value_or(""), refresh);

    // As a new start sees it: no access token; the keyring is asked anew.
    account::clear_access_token();
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), refresh);

    // Another configuration folder has a session of its own.
    {
        ConfigSandbox other;
        EXPECT_EQ(account::load_stored_refresh_token()->value_or("none"), "none");
    }

    // A token file left from a time without a keyring is removed by the next login.
    ConfigSandbox::write_private(account::refresh_token_path(), std::string(50, 'f'));
    data = {{"accessToken", std::string(40, 'b')}, {"refreshToken", std::string(70, 'n')}};
    ASSERT_TRUE(account::store_session_tokens(data));
    EXPECT_FALSE(fs::exists(account::refresh_token_path()));
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), std::string(70, 'n'));

    // Logging out removes the keyring's item.
    ASSERT_TRUE(account::delete_stored_refresh_token());
    EXPECT_EQ(platform::lookup_secret(refresh_key())->value_or("none"), "none");
    EXPECT_EQ(account::load_stored_refresh_token()->value_or("none"), "none");
    account::clear_access_token();
}

TEST(KeyringSession, ALoginLeavesNoTokenOnDiskAndALaterStartReadsItBack) { in_own_process(true, &login_with_a_keyring); }

// A token file of earlier versions (encrypted beside its key) is read once and moved.
TEST(KeyringSession, AnOldTokenFileIsMovedOnceIntoTheNewStore) {
    const std::string refresh(64, 'o');
    struct Case {
        const char* name;
        bool keyring;
    };
    for (const auto& c : {Case{"into the keyring", true}, Case{"into the private file without a keyring", false}}) {
        SCOPED_TRACE(c.name);
        in_own_process(c.keyring, [&] {
        ConfigSandbox sandbox;
        const fs::path file = account::refresh_token_path();
        ConfigSandbox::write_private(file, *base::protect_with_dpapi(refresh));
        ASSERT_NE(ScratchDir::read(file).find(static_cast<char>(base::protected_data_format)), std::string::npos);

        EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), refresh);
        if (c.keyring) {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(platform::lookup_secret(refresh_key())->value_or(""), refresh);
        } else {
            EXPECT_EQ(ScratchDir::read(file), refresh);
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
        // Read again from where it went, and no longer decrypted: the key may go.
        fs::remove(base::data_protection_key_path());
        EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), refresh);
        });
    }
}

}  // namespace session_tokens_keyring_test
