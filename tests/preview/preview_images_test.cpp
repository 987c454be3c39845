#include "preview/preview_images.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preview/image_library.hpp"
#include "preview/preview_paths.hpp"
#include "preview/resource_own_files.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// A library root inside the scratch folder, named by the sandbox's settings.
void use_root(const ConfigSandbox& sandbox, const ScratchDir& dir) {
    ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                         "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
}

void write_png(const fs::path& file, int width, int height) {
    fs::create_directories(file.parent_path());
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    auto images = image_library();
    ASSERT_TRUE(images) << images.error();
    auto written = (*images)->write_file(file, "png", width, height, 3, pixels.data(), "");
    ASSERT_TRUE(written) << written.error();
}

PixelSize image_size(const std::string& file) {
    auto images = image_library();
    if (!images) return {};
    auto in = (*images)->open_file(file);
    if (!in) return {};
    return {static_cast<std::uint32_t>((*in)->format().width), static_cast<std::uint32_t>((*in)->format().height)};
}

TEST(PreviewImages, FitPreviewSize) {
    EXPECT_EQ(fit_preview_size(4000, 3000, 1280), (PixelSize{1280, 960}));
    EXPECT_EQ(fit_preview_size(1280, 960, 320), (PixelSize{320, 240}));
    EXPECT_EQ(fit_preview_size(1, 5000, 1280), (PixelSize{1, 1280}));
    EXPECT_EQ(fit_preview_size(320, 200, 320), (PixelSize{320, 200}));
    EXPECT_EQ(fit_preview_size(10, 10, 320), (PixelSize{10, 10}));
    EXPECT_EQ(fit_preview_size(3, 2000, 320), (PixelSize{1, 320}));  // 0.48 rounds up to the minimum 1
}

TEST(PreviewImages, ImageBranchWritesBesideOrIntoTheCache) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto wood = dir / "textures/wood.diffuse.png";
    write_png(wood, 2000, 500);

    // Kept beside the file.
    const auto beside = decode_image_for_preview(wood, true, false);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_EQ(beside->thumbnail, (dir / "textures/wood.diffuse.preview-thumb.jpg").string());
    EXPECT_EQ(beside->preview, (dir / "textures/wood.diffuse.preview.jpg").string());
    EXPECT_EQ(image_size(beside->thumbnail), (PixelSize{320, 80}));
    EXPECT_EQ(image_size(beside->preview), (PixelSize{1280, 320}));
    // A current pair is answered as it is.
    const auto written_at = fs::last_write_time(beside->preview);
    EXPECT_EQ(decode_image_for_preview(wood, true, false), beside);
    EXPECT_EQ(fs::last_write_time(beside->preview), written_at);

    // A linked file keeps its previews in the shared cache; thumbnail-only writes no preview.
    const auto linked = dir / "outside/rock.png";
    write_png(linked, 100, 50);
    const auto cache = texture_preview_cache_paths(linked);
    EXPECT_EQ(cache.thumbnail.parent_path(), dir / "vantorel/shared/temp/texture-previews");
    const auto thumb_only = decode_image_for_preview(linked, false, true);
    ASSERT_TRUE(thumb_only.has_value()) << thumb_only.error();
    EXPECT_EQ(*thumb_only, (PreviewPathTexts{cache.thumbnail.string(), ""}));
    EXPECT_FALSE(fs::exists(cache.preview));
    EXPECT_EQ(image_size(thumb_only->thumbnail), (PixelSize{100, 50}));
    EXPECT_FALSE(fs::exists(dir / "outside/rock.preview-thumb.jpg"));

    // A read-only resource folder: the pair falls back to the cache.
    if (::geteuid() != 0) {
        const auto locked = dir / "locked/stone.png";
        write_png(locked, 40, 40);
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        const auto fallback = decode_image_for_preview(locked, true, false);
        fs::permissions(dir / "locked", fs::perms::owner_all);
        ASSERT_TRUE(fallback.has_value()) << fallback.error();
        EXPECT_EQ(fallback->thumbnail, texture_preview_cache_paths(locked).thumbnail.string());
    }
}

TEST(PreviewImages, ImageBranchRefusals) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    fs::create_directories(dir / "folder.png");
    const auto big = dir / "big.png";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(300LL * 1024 * 1024 - 1);
        out.put('\0');
    }
    const auto junk = dir.write("junk.png", "not an image");

    EXPECT_EQ(decode_image_for_preview(dir / "missing.png", true, false).error(), "图片文件不存在或已被移动");
    EXPECT_EQ(decode_image_for_preview(dir / "folder.png", true, false).error(), "图片文件不存在或已被移动");
    EXPECT_EQ(decode_image_for_preview(big, true, false).error(), "图片文件大小超过安全原生预览限制（当前 300.0 MB）");
    EXPECT_FALSE(decode_image_for_preview(junk, true, false).has_value());
    EXPECT_FALSE(fs::exists(dir / "junk.preview-thumb.jpg"));

    EXPECT_EQ(generate_local_preview_image(junk, "model", true).error(), "这个资源类型不支持生成图片预览");

    // A poisoned decode lock (in a child process: the lock is process-wide).
    EXPECT_EXIT(
        {
            preview_image_decode_lock().poison_for_test();
            const auto busy = decode_image_for_preview(junk, true, false);
            std::_Exit(!busy && busy.error() == "图片预览繁忙，请稍后重试" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PreviewImages, DispatchAndTestSeam) {
    std::vector<std::string> decoded;
    const ScopedPreviewGeneratorFakes fakes({
        .generate = {},
        .decode = [&](const fs::path& path, bool beside, bool thumbnail_only)
            -> std::expected<PreviewPathTexts, std::string> {
            decoded.push_back(path.filename().string() + (beside ? " beside" : "") + (thumbnail_only ? " thumb" : ""));
            return PreviewPathTexts{"t", "p"};
        },
    });
    EXPECT_EQ(generate_local_preview_image("/x/wood.png", " Texture Map ", true), (PreviewPathTexts{"t", "p"}));
    EXPECT_EQ(generate_local_preview_image("/x/wood.png", "贴图", false), (PreviewPathTexts{"t", "p"}));
    // A video never takes the image branch, whatever its kind word says.
    EXPECT_FALSE(generate_local_preview_image("/x/clip.MP4", "texture", true).has_value());
    EXPECT_EQ(decoded, (std::vector<std::string>{"wood.png beside", "wood.png"}));
}

TEST(ResourceOwnFiles, OwnFilesAndSharedResources) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto file = dir.write("lib/oak.mat", "m");
    fs::create_directory_symlink(dir / "lib", dir / "alias");
    LocalResourceFile record;
    record.resource_id = " r-1 ";
    record.file_path = file.string();
    record.metadata_path = (dir / "lib/meta.json").string();

    const auto hdr_pair = hdr_preview_paths(file);
    const auto render_png = render_preview_paths("r-1", "png");
    const auto render_jpg = render_preview_paths("r-1", "jpg");
    EXPECT_EQ(render_png.thumbnail.parent_path(), dir / "vantorel/blender/temp/render-previews");
    EXPECT_EQ(render_png.thumbnail, render_jpg.thumbnail);
    EXPECT_EQ(render_preview_paths(" r-1\t", "png"), render_png);

    struct Case {
        fs::path path;
        bool own;
    };
    const Case cases[] = {
        {file, true},
        {dir / "alias/oak.mat", true},
        {dir / "lib/oak.preview.jpg", true},
        {dir / "lib/oak.preview.png", true},
        {dir / "lib/oak.preview-thumb.jpg", true},
        {dir / "lib/oak.thumb.jpg", true},
        {dir / "lib/oak.thumb.png", false},
        {dir / "other/oak.preview.jpg", false},
        {dir / "lib/meta.json", true},
        {dir / "lib/other.json", false},
        {hdr_pair.thumbnail, true},
        {hdr_pair.preview, true},
        {dir / "vantorel/shared/temp/hdr-previews/someone-else-thumb.jpg", false},
        {texture_preview_cache_paths(file).preview, true},
        {render_png.preview, true},
        {render_jpg.preview, true},
        {render_png.preview.parent_path() / "other-preview.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_resource_owned_file(record, c.path), c.own) << c.path;

    LocalResourceFile shared;
    for (const char* category : {"HDR", "HDRI", "贴图", "音效", "灵感"}) {
        shared.category = category;
        EXPECT_TRUE(is_shared_resource(shared)) << category;
    }
    shared.category = "模型";
    EXPECT_FALSE(is_shared_resource(shared));
    shared.asset_type = "environment";
    EXPECT_TRUE(is_shared_resource(shared));
    shared.asset_type = "";
    shared.category = " HDR";
    EXPECT_TRUE(is_shared_resource(shared));  // its kind still says hdr
    shared.category = "道具";
    EXPECT_FALSE(is_shared_resource(shared));
}

}  // namespace
