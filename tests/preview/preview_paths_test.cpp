#include "preview/preview_paths.hpp"

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ScratchDir;

TEST(PreviewPaths, FileStateHash) {
    ScratchDir dir;
    const std::string missing = (dir / "missing.png").string();
    EXPECT_EQ(file_state_hash(missing), base::bytes_sha256_hex(missing));
    const auto file = dir.write("a.png", "abc");
    const auto before = file_state_hash(file);
    EXPECT_NE(before, base::bytes_sha256_hex(file.string()));
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(file_state_hash(file), before);
    EXPECT_EQ(sidecar_preview_paths("/lib/wood.diffuse.png", "png"),
              (PreviewPathPair{"/lib/wood.diffuse.preview-thumb.jpg", "/lib/wood.diffuse.preview.png"}));
    EXPECT_EQ(sidecar_preview_paths("wood.png", "jpg"), std::nullopt);
}

TEST(FileStateHash, CoversTextLengthAndModificationTime) {
    ScratchDir dir;
    const auto missing = dir / "missing.png";
    EXPECT_EQ(preview::file_state_hash(missing), base::bytes_sha256_hex(missing.string()));

    const auto file = dir.write("a.png", "1234");
    const auto first = preview::file_state_hash(file);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, base::bytes_sha256_hex(file.string()));

    // Only the modification time changes.
    const timeval times[2] = {{1'000'000, 0}, {1'000'000, 5}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    const auto touched = preview::file_state_hash(file);
    EXPECT_NE(touched, first);
    const timeval later[2] = {{1'000'000, 0}, {1'000'000, 6}};  // one microsecond later
    ASSERT_EQ(::utimes(file.c_str(), later), 0);
    EXPECT_NE(preview::file_state_hash(file), touched);

    // Only the length changes (the time is put back).
    std::ofstream(file, std::ios::app) << "5";
    ASSERT_EQ(::utimes(file.c_str(), later), 0);
    EXPECT_NE(preview::file_state_hash(file), touched);
    EXPECT_EQ(preview::file_state_hash(file), preview::file_state_hash(file));
}

}  // namespace
