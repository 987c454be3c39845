#include "update/component_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ComponentFileCheck, StatesOfOneFile) {
    test::ScratchDir dir;
    const auto empty = dir.write("empty.dll", "");
    const auto bytes = dir.write("core.dll", "native core bytes");
    const std::string digest = base::bytes_sha256_hex("native core bytes");
    std::filesystem::create_directory(dir / "folder.dll");
    std::filesystem::create_symlink(bytes, dir / "link.dll");
    ASSERT_EQ(::mkfifo((dir / "fifo.dll").c_str(), 0600), 0);

    struct Case {
        std::string name;
        std::filesystem::path path;
        std::string expected;
        std::string state, reason;
        std::optional<std::string> actual;
    };
    const std::vector<Case> cases{
        {"empty file", empty, std::string(empty_digest), "verified", "hash_verified", std::string(empty_digest)},
        {"upper-case expected digest", bytes, upper(digest), "untrusted", "hash_mismatch", digest},
        {"other digest", bytes, std::string(64, '0'), "untrusted", "hash_mismatch", digest},
        {"expected digest of another length", bytes, digest + "0", "untrusted", "hash_mismatch", digest},
        {"missing file", dir / "absent.dll", digest, "missing", "file_missing", std::nullopt},
        {"missing parent folder", dir / "absent" / "core.dll", digest, "missing", "file_missing", std::nullopt},
        {"a file as a folder on the path", bytes / "core.dll", digest, "missing", "file_missing", std::nullopt},
        {"a folder", dir / "folder.dll", digest, "unreadable", "read_failed", std::nullopt},
        {"a symbolic link", dir / "link.dll", digest, "unreadable", "read_failed", std::nullopt},
        {"a FIFO without a writer (never waited on)", dir / "fifo.dll", digest, "unreadable", "read_failed", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto detail = update::check_component_file_state(c.path, "原生核心", "bridge/native/core.dll", c.expected);
        EXPECT_EQ(detail.state, c.state) << c.name;
        EXPECT_EQ(detail.reason, c.reason) << c.name;
        EXPECT_EQ(detail.actual_sha256, c.actual) << c.name;
        EXPECT_EQ(detail.confirmed, c.state == "verified") << c.name;
        EXPECT_EQ(detail.component, "原生核心");
        EXPECT_EQ(detail.file, "bridge/native/core.dll");
        EXPECT_EQ(detail.expected_sha256, c.expected);
        EXPECT_FALSE(detail.context_sha256);
        EXPECT_FALSE(detail.official_version);
    }
}

TEST(ComponentFileCheck, OpenErrorsByKind) {
    test::ScratchDir dir;
    const auto file = dir.write("core.dll", "x");
    const std::vector<std::pair<int, std::string>> cases{
        {EACCES, "access_denied_or_in_use"}, {EPERM, "access_denied_or_in_use"}, {EBUSY, "read_failed"}, {EIO, "read_failed"}};
    for (const auto& [error, reason] : cases) {
        update::ScopedComponentCheckHooks hooks({[error](const std::filesystem::path&) { return error; }, nullptr});
        const auto detail = update::check_component_file_state(file, "c", "f", base::bytes_sha256_hex("x"));
        EXPECT_EQ(detail.state, "unreadable") << error;
        EXPECT_EQ(detail.reason, reason) << error;
        EXPECT_FALSE(detail.confirmed);
        EXPECT_FALSE(detail.actual_sha256);
    }
}

// A file rewritten between the read and the second look counts as updating, even when its final
// bytes are the expected ones.
TEST(ComponentFileCheck, RewrittenDuringTheReadIsUpdating) {
    test::ScratchDir dir;
    const auto file = dir.write("core.dll", "old bytes");
    const std::string final_digest = base::bytes_sha256_hex("new bytes, longer");
    update::ScopedComponentCheckHooks hooks(
        {nullptr, [](const std::filesystem::path& path) { test::ScratchDir::write_at(path, "new bytes, longer"); }});
    const auto detail = update::check_component_file_state(file, "c", "f", final_digest);
    EXPECT_EQ(detail.state, "updating");
    EXPECT_EQ(detail.reason, "file_changed_during_read");
    EXPECT_EQ(detail.actual_sha256, base::bytes_sha256_hex("old bytes"));
    EXPECT_FALSE(detail.confirmed);
}

}  // namespace
}  // namespace vantorel
