#include "base/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::base::DataProtector;
using vantorel::base::protect_input_error;

class DataProtection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("data-protection-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path key(const std::string& name = "a") const { return dir_ / name / "credentials" / "data-protection.key"; }

    std::filesystem::path dir_;
};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(DataProtection, EmptyInputIsRefusedWithoutTouchingTheKey) {
    const DataProtector protector(key());
    EXPECT_EQ(protector.protect(""), std::unexpected(std::string("本地安全令牌不能为空")));
    EXPECT_FALSE(std::filesystem::exists(key().parent_path()));
}

TEST(DataProtectionLimits, LengthMustFitThirtyTwoBits) {
    EXPECT_EQ(protect_input_error(0), "本地安全令牌不能为空");
    EXPECT_EQ(protect_input_error(1), std::nullopt);
    EXPECT_EQ(protect_input_error(0xFFFF'FFFFull), std::nullopt);
    EXPECT_EQ(protect_input_error(0x1'0000'0000ull), "本地安全令牌长度无效");
}

TEST_F(DataProtection, RoundTripsWithAFreshNonceEachTime) {
    const DataProtector protector(key());
    const std::string secret("token-\0-bytes\xff", 14);
    const auto first = protector.protect(secret);
    const auto second = protector.protect(secret);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    ASSERT_EQ(first->size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ(static_cast<unsigned char>((*first)[0]), 0x01);
    EXPECT_EQ(first->find("token"), std::string::npos);
    EXPECT_EQ(protector.unprotect(*first), secret);
    EXPECT_EQ(protector.unprotect(*second), secret);

    EXPECT_EQ(mode_of(key()), 0600u);
    EXPECT_EQ(mode_of(key().parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(key()), 32u);
}

TEST_F(DataProtection, TamperedTruncatedOrForeignDataDoesNotOpen) {
    const DataProtector protector(key("a"));
    const DataProtector other(key("b"));
    const auto blob = protector.protect("refresh-token");
    ASSERT_TRUE(blob) << blob.error();
    ASSERT_TRUE(other.protect("x"));  // makes b's own key

    std::vector<std::string> bad;
    for (std::size_t i = 0; i < blob->size(); i += 5) {
        std::string changed = *blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        bad.push_back(changed);
    }
    bad.push_back(blob->substr(0, blob->size() - 1));
    bad.push_back(blob->substr(0, 29));
    bad.push_back("");
    for (const auto& data : bad) EXPECT_FALSE(protector.unprotect(data));
    EXPECT_FALSE(other.unprotect(*blob));

    // Without its key the data cannot be read, and no new key is made for it.
    const DataProtector missing(key("c"));
    EXPECT_FALSE(missing.unprotect(*blob));
    EXPECT_FALSE(std::filesystem::exists(key("c")));
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&, i] { blobs[i] = DataProtector(key()).protect("same").value_or(""); });
    for (auto& t : threads) t.join();
    const DataProtector protector(key());
    for (const auto& blob : blobs) EXPECT_EQ(protector.unprotect(blob), "same");
    // Only the key is left in the folder: every temporary file was removed.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(key().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(DataProtection, ADamagedKeyFileFailsWithTheEncryptionMessage) {
    std::filesystem::create_directories(key().parent_path());
    { std::ofstream(key()) << "short"; }
    const auto result = DataProtector(key()).protect("x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Windows 无法加密本地安全令牌：")) << result.error();
    EXPECT_EQ(std::filesystem::file_size(key()), 5u);
}

}  // namespace
