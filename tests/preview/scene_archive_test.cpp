/*
 * Builds small ZIP files in a scratch folder and checks what unpack_scene_archive does with them:
 * which layouts it unpacks, and which message it answers for the others. A table drives the layout
 * rules through one archive per case, while separate tests alter the sizes written in the headers
 * and put obstacles in place of the target folder or the archive. The messages are compared in
 * full where the test knows the whole text, and by prefix where further detail follows. The target
 * folder must not exist before a call, so each attempt gets a path of its own.
 */
#include "preview/scene_archive.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preview/max_preview_scene.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using test::ZipEntry;

// The count covers templates plus HDR, so an archive passes this rule with 3 or 5 entries; the
// cases with 4 entries end here whatever their names are.
const std::string count_message =
    "3ds Max 高质量材质预览场景 ZIP 必须包含两个（Corona/V-Ray）或四个（Corona/V-Ray/FStorm/D5）模板加一个共享 HDR。";
const std::string unauthorised_file = "3ds Max 高质量材质预览场景 ZIP 包含未授权文件。";
const std::string traversal = "3ds Max 高质量材质预览场景 ZIP 包含路径穿越条目。";
const std::string size_mismatch = "3ds Max 高质量材质预览场景 ZIP 文件大小不一致。";
const std::string too_large = "3ds Max 高质量材质预览场景 ZIP 解压后超过安全大小限制。";

// Both lists are taken by value, so the caller's entries stay as they were. The added entries come
// last, which keeps the base templates at the front of the archive.
std::vector<ZipEntry> with(std::vector<ZipEntry> entries, std::vector<ZipEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// 0100644 marks a regular file in the Unix mode bits. The HDR is left out so that a case can omit
// it, empty it or replace it.
std::vector<ZipEntry> base_templates() {
    return {{test::corona_template, "c", 0100644}, {test::vray_template, "v", 0100644}};
}

// Writes the archive beside the target folder, not inside it, since a target that already exists
// is refused.
std::expected<void, std::string> unpack(const test::ScratchDir& scratch, const std::vector<ZipEntry>& entries,
                                        const fs::path& temp) {
    const fs::path archive = scratch / "scene.zip";
    test::write_zip(archive, entries);
    return preview::unpack_scene_archive(archive, temp);
}

TEST(SceneArchive, LayoutTable) {
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string message;  // empty: unpacks
    };
    // Cases meant for a later rule keep to 3 or 5 entries, or the count message would hide the one
    // they test. "another EXR" has 2 + 3 = 5 entries and so reaches the name check; "other
    // directory" has 2 + 1 = 3. Mode 0120777 marks a symbolic link and 0010644 a named pipe. The
    // backslash name must be read as the same path as the HDR's, which makes it a duplicate, and
    // an HDR of zero bytes counts as missing.
    const std::vector<Case> cases = {
        {"two templates and the HDR", test::scene_entries(false), ""},
        {"four templates and the HDR", test::scene_entries(true), ""},
        {"no Unix modes", {{test::corona_template, "c"}, {test::vray_template, "v"}, {test::scene_hdr, "h"}}, ""},
        {"three templates", with(base_templates(), {{test::fstorm_template, "f"}, {test::scene_hdr, "h"}}),
         count_message},
        {"four templates without the HDR", with(base_templates(), {{test::fstorm_template, "f"}, {test::d5_template, "d"}}),
         count_message},
        // The optional assets directory entry breaks the count rule beside two templates, and
        // the template-set rule in every other layout of 3 or 5 entries.
        {"assets directory entry", with(test::scene_entries(false), {{"assets/", "", std::nullopt, true}}), count_message},
        {"assets directory entry with four entries more",
         with(base_templates(), {{test::fstorm_template, "f"}, {"assets/", "", std::nullopt, true}, {test::scene_hdr, "h"}}),
         "3ds Max 高质量材质预览场景 ZIP 模板组合无效：需要 Corona/V-Ray，或 Corona/V-Ray/FStorm/D5。"},
        {"another EXR", with(base_templates(), {{test::fstorm_template, "f"}, {test::d5_template, "d"}, {"assets/other.exr", "x"}}),
         unauthorised_file},
        {"climbing name", {{"../x.max", "x"}, {test::vray_template, "v"}, {test::scene_hdr, "h"}}, traversal},
        {"absolute name", {{"/corona-material-preview-template.max", "x"}, {test::vray_template, "v"}, {test::scene_hdr, "h"}},
         traversal},
        {"drive name", {{"C:/corona-material-preview-template.max", "x"}, {test::vray_template, "v"}, {test::scene_hdr, "h"}},
         traversal},
        {"symbolic link", {{test::corona_template, "/etc/passwd", 0120777}, {test::vray_template, "v"}, {test::scene_hdr, "h"}},
         "3ds Max 高质量材质预览场景 ZIP 包含符号链接，已停止安装。"},
        {"named pipe", {{test::corona_template, "c", 0010644}, {test::vray_template, "v"}, {test::scene_hdr, "h"}},
         unauthorised_file},
        {"other directory", with(base_templates(), {{"models/", "", std::nullopt, true}}),
         "3ds Max 高质量材质预览场景 ZIP 包含未授权目录。"},
        {"template below a folder", {{"x/" + test::corona_template, "c"}, {test::vray_template, "v"}, {test::scene_hdr, "h"}},
         unauthorised_file},
        {"HDR under both separators", {{test::corona_template, "c"}, {test::scene_hdr, "h"}, {"assets\\室内11.exr", "h"}},
         "3ds Max 高质量材质预览场景 ZIP 包含重复文件。"},
        {"Corona and FStorm", {{test::corona_template, "c"}, {test::fstorm_template, "f"}, {test::scene_hdr, "h"}},
         "3ds Max 高质量材质预览场景 ZIP 模板组合无效：需要 Corona/V-Ray，或 Corona/V-Ray/FStorm/D5。"},
        {"empty HDR", with(base_templates(), {{test::scene_hdr, ""}}),
         "3ds Max 高质量材质预览场景 ZIP 缺少 Corona/V-Ray 模板或共享 HDR。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder for each case keeps an earlier case's unpacked files from
        // triggering the check for an existing target.
        test::ScratchDir scratch;
        // Nothing here creates "parent", so the cases that unpack also need the missing parent
        // folders to be made.
        const fs::path temp = scratch / "parent" / ".v4-install-1";
        const auto result = unpack(scratch, c.entries, temp);
        if (c.message.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            for (const auto& e : c.entries) {
                std::string name = e.name;
                EXPECT_EQ(test::ScratchDir::read(temp / name), e.data) << name;
            }
            EXPECT_TRUE(preview::max_preview_scene_has_base_templates(temp));
        } else {
            ASSERT_FALSE(result.has_value());
            // Comparing the whole message shows which rule refused the archive, not just that one
            // did.
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

TEST(SceneArchive, DeclaredSizesLimitWhatIsWritten) {
    test::ScratchDir scratch;
    // Declared sizes above 128 MiB stop the unpacking before the entry is written.
    {
        const fs::path archive = scratch / "large.zip";
        auto entries = test::scene_entries(false);
        entries[0].deflate = true;
        test::write_zip(archive, entries);
        // 134,217,729 is 128 * 1024 * 1024 + 1, one byte over the limit. The header alone is
        // patched, so the refusal has to come from the declared size and not from the amount of
        // data.
        test::patch_declared_size(archive, test::corona_template, 134'217'729);
        const fs::path temp = scratch / "a" / ".v4-install-1";
        const auto result = preview::unpack_scene_archive(archive, temp);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), too_large);
        EXPECT_FALSE(fs::exists(temp / test::corona_template));
    }
    // An entry whose headers understate its data is cut off one block past its declared size.
    {
        const fs::path archive = scratch / "understated.zip";
        auto entries = test::scene_entries(false);
        // 4 MiB of zeros deflate to very little, yet unpack to far more than the 1000 bytes
        // declared below. A copy that ran to the end of the data would clearly exceed the bound
        // checked at the end of this block.
        entries[0].data = std::string(4 * 1024 * 1024, '\0');
        entries[0].deflate = true;
        test::write_zip(archive, entries);
        test::patch_declared_size(archive, test::corona_template, 1000);
        const fs::path temp = scratch / "b" / ".v4-install-1";
        const auto result = preview::unpack_scene_archive(archive, temp);
        ASSERT_FALSE(result.has_value());
        // The mismatch may be noticed by the size comparison or reported as a failed extraction,
        // so either message is accepted.
        EXPECT_TRUE(result.error() == size_mismatch ||
                    result.error().starts_with("解压 3ds Max 高质量材质预览场景文件失败："))
            << result.error();
        // The bound is 1000 + 131,072 = 132,072 bytes, the declared size plus one block of 128
        // KiB. This overload of file_size throws when the file is missing, so the partly written
        // file has to be there.
        EXPECT_LE(fs::file_size(temp / test::corona_template), 1000u + 131'072u);
    }
    // An entry whose headers overstate its data fails after the copy.
    {
        const fs::path archive = scratch / "overstated.zip";
        auto entries = test::scene_entries(false);
        entries[0].deflate = true;
        test::write_zip(archive, entries);
        test::patch_declared_size(archive, test::corona_template, 5000);
        const auto result = preview::unpack_scene_archive(archive, scratch / "c" / ".v4-install-1");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error() == size_mismatch ||
                    result.error().starts_with("解压 3ds Max 高质量材质预览场景文件失败："))
            << result.error();
    }
}

TEST(SceneArchive, FolderAndArchiveFailures) {
    test::ScratchDir scratch;
    // A leftover folder of the same name stops the unpacking before the archive is opened.
    const fs::path leftover = scratch / ".v4-install-1";
    fs::create_directories(leftover);
    // The archive does not exist either, so getting the folder message proves that the folder is
    // checked first.
    auto result = preview::unpack_scene_archive(scratch / "missing.zip", leftover);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "3ds Max 高质量材质预览场景临时目录已存在，已停止安装。");
    // A link of that name counts as there too.
    fs::create_directory_symlink(scratch.root(), scratch / ".v4-install-2");
    // The link points to a folder that exists, and the answer is the same as for a real folder.
    result = preview::unpack_scene_archive(scratch / "missing.zip", scratch / ".v4-install-2");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "3ds Max 高质量材质预览场景临时目录已存在，已停止安装。");

    // With a free target name the same missing archive now gives the opening error. Only the
    // prefix is compared, as the text after it is the detail of the failure.
    result = preview::unpack_scene_archive(scratch / "missing.zip", scratch / ".v4-install-3");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("打开 3ds Max 高质量材质预览场景压缩包失败：")) << result.error();

    // The file can be opened but holds no ZIP structure, which has to be told apart from an
    // archive that cannot be opened.
    const fs::path garbage = scratch.write("garbage.zip", std::string(4096, 'x'));
    result = preview::unpack_scene_archive(garbage, scratch / ".v4-install-4");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("3ds Max 高质量材质预览场景 ZIP 已损坏：")) << result.error();
}

}  // namespace
