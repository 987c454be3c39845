#include "base/file_io.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vantorel::base {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Only regular files are read, within the caller's limit, and nothing blocks on a FIFO.
TEST(ReadRegularFile, RegularFilesWithinTheLimitOnly) {
    ScratchDir dir;
    const auto file = dir.write("a.txt", "12345");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(file, dir / "link");

    struct Case {
        const char* name;
        fs::path path;
        std::size_t limit;
        std::optional<std::string> text;
        std::errc error;
    };
    const Case cases[] = {
        {"exactly the limit", file, 5, "12345", {}},
        {"below the limit", file, 64, "12345", {}},
        {"a link to a regular file", dir / "link", 5, "12345", {}},
        {"one byte over the limit", file, 4, std::nullopt, std::errc::file_too_large},
        {"a folder", dir / "folder", 64, std::nullopt, std::errc::is_a_directory},
        {"a FIFO without a writer", dir / "fifo", 64, std::nullopt, std::errc::invalid_argument},
        {"a link to /dev/zero", dir / "zero", 64, std::nullopt, std::errc::invalid_argument},
        {"nothing there", dir / "absent", 64, std::nullopt, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        const auto read = read_regular_file(c.path, c.limit);
        if (c.text) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(*read, *c.text) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), c.error) << c.name;
        }
    }
    // The unlimited reader keeps the same checks.
    EXPECT_EQ(read_file_bytes(dir / "fifo").error(), std::errc::invalid_argument);
    EXPECT_EQ(read_file_bytes(file), "12345");
}

}  // namespace
}  // namespace vantorel::base
