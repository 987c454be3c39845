/*
 * Builds a small tree in a scratch folder and checks that collect_extracted_files returns its
 * sorted files, or an error for too many bytes, a link, no files or a missing folder.
 */
#include "import/archives/extracted_files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(CollectExtractedFiles, SortedByComponentsWithoutLinks) {
    ScratchDir dir;
    dir.write("a-b", "1");
    dir.write("a/b", "22");
    dir.write("a/a/z", "");
    dir.write("B", "");
    const auto files = collect_extracted_files(dir.root());
    ASSERT_TRUE(files) << files.error();
    // As whole strings a-b would precede a/b, since '-' sorts before '/'; by component, a comes
    // before a-b.
    EXPECT_EQ(*files, (std::vector<fs::path>{dir / "B", dir / "a/a/z", dir / "a/b", dir / "a-b"}));

    {
        // The files hold 1 + 2 + 0 + 0 = 3 bytes, one over this ceiling.
        const ScopedExtractedBytesCeiling ceiling(2);
        EXPECT_EQ(collect_extracted_files(dir.root()), std::unexpected(std::string(extraction_too_large_message)));
    }
    fs::create_symlink("a-b", dir / "a/link");
    EXPECT_EQ(collect_extracted_files(dir.root()), std::unexpected(std::string(extraction_link_message)));

    ScratchDir empty;
    fs::create_directories(empty / "only/folders");
    EXPECT_EQ(collect_extracted_files(empty.root()), std::unexpected(std::string("压缩包中没有可转换的文件。")));
    EXPECT_TRUE(collect_extracted_files(empty / "missing").error().starts_with("读取解压目录失败："));
}

}  // namespace
}  // namespace vantorel::library
