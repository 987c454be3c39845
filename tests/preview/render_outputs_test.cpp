/*
 * Follows rendered pictures from their names to their final place. The first tests fix the cache
 * paths, the temporary names and the choice of source file; the next one decides whether a queued
 * source is still the one that was queued. The picture tests write small PNG files, whiten them or
 * make thumbnails, and read the pixels back. The last ones replace a thumbnail and preview as a
 * pair and check that a failure brings the previous pair back. Each test works in its own scratch
 * folder or sandbox.
 */
#include "preview/render_outputs.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/render_sources.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ScratchDir;

// The file name is the SHA-256 of the trimmed id, so characters that a file name cannot hold do no
// harm, and " id " shares its pictures with "id". The thumbnail is a .jpg, while the preview takes
// the requested extension.
TEST(RenderPreviewPaths, TrimmedIdInTheWorkspaceRenderCache) {
    test::LibrarySandbox sandbox("max");
    const auto pair = render_preview_paths(" id ", "png");
    EXPECT_EQ(pair, render_preview_paths("id", "png"));
    const auto folder = sandbox.library_root() / "vantorel" / "max" / "temp" / "render-previews";
    const std::string key = base::bytes_sha256_hex("id");
    EXPECT_EQ(pair.thumbnail, folder / (key + "-thumb.jpg"));
    EXPECT_EQ(pair.preview, folder / (key + "-preview.png"));
}

// Paths are trimmed and an empty blend path falls back to the file path. Kinds are compared
// exactly: neither "Model" nor " material" counts as renderable.
TEST(RenderSources, BlendPathFirstAndRenderableKinds) {
    LocalResourceFile record;
    record.file_path = " /lib/a.zip ";
    EXPECT_EQ(resource_blend_or_file_path(record), fs::path("/lib/a.zip"));
    record.blend_path = " /lib/a.blend ";
    EXPECT_EQ(resource_blend_or_file_path(record), fs::path("/lib/a.blend"));
    for (const char* kind : {"model", "material", "geometry_node"}) EXPECT_TRUE(is_renderable_asset_type(kind));
    for (const char* kind : {"Model", " material", "hdr", ""}) EXPECT_FALSE(is_renderable_asset_type(kind));
}

// Rebuilds the tag independently of the tested code: id, kind, then the nanoseconds as 16 bytes
// with the lowest first, hashed and cut to 12 hex digits. For 1 ns the bytes are 01 followed by
// fifteen zeros. The upper eight bytes are zero here because the value comes from 64 bits.
std::string expected_tag(std::string_view id, std::string_view kind, std::uint64_t nanos) {
    std::string input = std::string(id) + std::string(kind);
    auto value = static_cast<unsigned __int128>(nanos);
    for (int i = 0; i < 16; ++i, value >>= 8) input.push_back(static_cast<char>(static_cast<unsigned char>(value)));
    return base::bytes_sha256_hex(input).substr(0, 12);
}

TEST(RenderingTempPath, NamedByStemHashAndExtension) {
    const std::uint64_t nanos = 1'700'000'000'123'456'789ull;
    // The clock's own tick may differ from a nanosecond, hence the cast. The expected tag matches
    // only where that tick keeps all the digits of the value.
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
    const std::string tag = expected_tag("abc", "preview", nanos);
    // The temporary file is hidden by its leading dot and stays in the folder of its target, so a
    // later rename does not cross file systems. The id is trimmed before it is hashed.
    EXPECT_EQ(rendering_temp_path("/out/chair-preview.png", " abc ", "preview", now),
              fs::path("/out/.chair-preview.rendering-" + tag + ".png"));
    // Without an extension the name gets ".jpg".
    EXPECT_EQ(rendering_temp_path("/out/chair", "abc", "preview", now),
              fs::path("/out/.chair.rendering-" + tag + ".jpg"));
    // Here the extension is a dot and a space, which counts as none, so the stem "chair" gets
    // ".jpg" as well.
    EXPECT_EQ(rendering_temp_path("/out/chair. ", "abc", "preview", now),
              fs::path("/out/.chair.rendering-" + tag + ".jpg"));
    // A target without a file name takes the kind as its stem.
    EXPECT_EQ(rendering_temp_path("/out/", "abc", "thumbnail", now),
              fs::path("/out/.thumbnail.rendering-" + expected_tag("abc", "thumbnail", nanos) + ".jpg"));
    // Before 1970 the time adds no bytes.
    const auto early = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(rendering_temp_path("/o/a.jpg", "abc", "preview", early),
              fs::path("/o/.a.rendering-" + base::bytes_sha256_hex("abcpreview").substr(0, 12) + ".jpg"));
}

// Sets access and modification time to a whole second. It returns void because ASSERT macros need
// that, and a failed assertion leaves this helper, not the calling test.
void set_modified(const fs::path& file, long seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

TEST(FileModifiedUnixSeconds, WholeSecondsAndZero) {
    ScratchDir dir;
    const auto file = dir.write("a.blend", "x");
    // The extra 900,000 microseconds would give 1'600'000'001 if the time were rounded; the
    // expected value shows that the fraction is cut off.
    const timeval times[2] = {{1'600'000'000, 900'000}, {1'600'000'000, 900'000}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    EXPECT_EQ(file_modified_unix_seconds(file), 1'600'000'000u);
    // Times before 1970 and missing files both give 0, so a 0 does not tell them apart.
    set_modified(file, -100);
    EXPECT_EQ(file_modified_unix_seconds(file), 0u);
    EXPECT_EQ(file_modified_unix_seconds(dir / "missing"), 0u);
}

// Each row starts from an item and a record that agree with the file on disk, changes one aspect
// and states the expected answer. The baseline must match in size, time, renderer and datablock,
// or a row would fail for a reason other than its own.
TEST(CheckQueuedSourceUnchanged, ComparesWhatWasQueued) {
    ScratchDir dir;
    const auto file = dir.write("models/chair.blend", "12345");
    set_modified(file, 1'600'000'000);
    // Gives the same file a second path, for the row whose path text differs while its target does
    // not.
    fs::create_symlink(dir / "models", dir / "link");
    const std::string missing = "渲染资源文件不存在或已被移动，请重新加入渲染队列";
    const std::string changed = "资源在等待渲染期间发生变化，请重新加入渲染队列";

    const auto base_item = [&] {
        ResourceRenderQueueItem item;
        item.resource_id = "chair";
        item.title = "Chair";
        item.asset_type = "model";
        item.source_path = file.string();
        item.source_size = 5;
        item.source_modified_at = 1'600'000'000;
        item.renderer = "V-Ray";
        item.datablock = "Chair";
        return item;
    };
    const auto base_record = [&] {
        LocalResourceFile record;
        record.resource_id = "chair";
        record.title = "Chair";
        record.asset_type = "model";
        record.file_path = file.string();
        record.renderer = "V-Ray";
        record.datablock = "Chair";
        return record;
    };
    // `change` is a plain function pointer, so the lambdas cannot capture anything; that is why
    // the folder is handed to them as an argument.
    struct Case {
        const char* name;
        void (*change)(ResourceRenderQueueItem&, LocalResourceFile&, const ScratchDir&);
        std::string answer;  // empty: success
    };
    const Case cases[] = {
        {"unchanged", [](auto&, auto&, const auto&) {}, ""},
        {"no source path, missing file",
         [](auto& item, auto& record, const auto& d) {
             // An item without a source path is accepted although the record's file is missing:
             // there is nothing to compare with.
             item.source_path = "  ";
             record.file_path = (d / "missing.blend").string();
         },
         ""},
        {"missing file", [](auto&, auto& record, const auto& d) { record.file_path = (d / "gone.blend").string(); },
         missing},
        {"new modification time", [](auto& item, auto&, const auto&) { item.source_modified_at += 1; }, changed},
        {"other size", [](auto& item, auto&, const auto&) { item.source_size = 6; }, changed},
        {"other renderer", [](auto&, auto& record, const auto&) { record.renderer = "Corona"; }, changed},
        {"other datablock", [](auto&, auto& record, const auto&) { record.datablock = "Table"; }, changed},
        {"renderer with spaces", [](auto& item, auto&, const auto&) { item.renderer = " V-Ray "; }, ""},
        {"material title", [](auto& item, auto& record, const auto&) {
             // The title matters for an item of kind "material" but not for a model.
             item.asset_type = "material";
             record.title = "Other";
         },
         changed},
        {"model title", [](auto&, auto& record, const auto&) { record.title = "Other"; }, ""},
        {"spaced material title", [](auto& item, auto& record, const auto&) {
             // The kind is compared untrimmed, so " material" is not a material and the title is
             // ignored. The record is still a "model" in this row, so a mere difference in kind is
             // no change either.
             item.asset_type = " material";
             record.title = "Other";
         },
         ""},
        {"blend path compared", [](auto&, auto& record, const auto& d) { record.blend_path = (d / "other").string(); },
         missing},
        {"blend path matches", [](auto& item, auto& record, const auto&) {
             // Once a blend path is set it is the path compared, so the unrelated file path does
             // no harm.
             record.blend_path = item.source_path;
             record.file_path = "/elsewhere.zip";
         },
         ""},
        {"through a link",
         [](auto& item, auto&, const auto& d) { item.source_path = (d / "link" / "chair.blend").string(); }, ""},
        {"another file", [](auto& item, auto&, const auto& d) { item.source_path = (d / "link").string(); }, changed},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row keep one row's changes out of the next.
        auto item = base_item();
        auto record = base_record();
        c.change(item, record, dir);
        const auto answer = check_queued_source_unchanged(item, record);
        EXPECT_EQ(answer ? std::string() : answer.error(), c.answer) << c.name;
    }
    // The same bytes written again: a new modification time.
    ScratchDir::write_at(file, "12345");
    // The size is still 5 bytes, so the time is the only sign of the rewrite. Setting it by hand
    // keeps the result independent of how fast the test runs.
    set_modified(file, 1'600'000'009);
    EXPECT_EQ(check_queued_source_unchanged(base_item(), base_record()).error(), changed);
}

// ---- pictures ---------------------------------------------------------------------------------

struct Rgba {
    int width = 0;
    int height = 0;
    // Row by row from the top, four bytes for each pixel: red, green, blue, alpha.
    std::vector<std::uint8_t> pixels;
};

// Writes PNG data whatever the extension of `path` says. The callers use that to put a PNG under a
// .jpg name.
void write_rgba_png(const fs::path& path, const Rgba& image) {
    auto library = image_library();
    ASSERT_TRUE(library) << library.error();
    auto png = (*library)->encode_png(image.width, image.height, 4, image.pixels.data());
    ASSERT_TRUE(png) << png.error();
    ScratchDir::write_at(path, std::string(png->begin(), png->end()));
}

// The pixels as stored, `channels` of them.
std::vector<std::uint8_t> read_pixels(const fs::path& path, int channels, int& width, int& height) {
    const std::string bytes = ScratchDir::read(path);
    auto library = image_library().value();
    // The signature decides, not the extension, because a file named preview.jpg may hold a PNG.
    // `bytes` is declared before the reader and so outlives it.
    auto reader = bytes.starts_with("\x89PNG")
                      ? library->open_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
                      : library->open_file(path);
    EXPECT_TRUE(reader) << reader.error();
    // On this path `width` and `height` keep the caller's values.
    if (!reader) return {};
    width = (*reader)->format().width;
    height = (*reader)->format().height;
    EXPECT_EQ((*reader)->format().channels, channels);
    // The cast comes first so that the product is computed in size_t and not in int.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    EXPECT_TRUE((*reader)->read_u8(channels, pixels.data()));
    return pixels;
}

// Each channel becomes colour times alpha plus white times the rest. The clear pixel turns to 255;
// black with alpha 128 gives 255 - 128 = 127; the opaque 200 stays. Alpha is 255 afterwards, and
// the file holds PNG data even under its .jpg name.
TEST(WhitenPreviewBackground, CompositesOverWhiteAndSavesPng) {
    ScratchDir dir;
    const auto path = dir / "preview.jpg";
    write_rgba_png(path, {3, 1, {0, 0, 0, 0, 0, 0, 0, 128, 200, 200, 200, 255}});
    ASSERT_TRUE(whiten_preview_background(path));
    EXPECT_TRUE(ScratchDir::read(path).starts_with("\x89PNG\r\n\x1a\n"));
    int width = 0, height = 0;
    const auto pixels = read_pixels(path, 4, width, height);
    ASSERT_EQ(width, 3);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 127, 127, 127, 255, 200, 200, 200, 255}));

    EXPECT_FALSE(whiten_preview_background(dir / "missing.png"));
}

// The tolerance of 8 allows for the loss of JPEG compression.
void expect_near(const std::uint8_t* pixel, std::array<int, 3> colour, const std::string& where) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], colour[c], 8) << where << " channel " << c;
}

// A thumbnail has no alpha, so clear areas show a checkerboard of 8-pixel squares. Whitening the
// preview first leaves nothing clear, and the same call then gives plain white.
TEST(WriteRenderThumbnail, CheckerboardBehindTransparencyAndWhiteAfterWhitening) {
    ScratchDir dir;
    // Left half opaque red, right half fully transparent.
    Rgba image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p = &image.pixels[(y * 64 + x) * 4];
            p[0] = 200, p[1] = 30, p[2] = 40, p[3] = 255;
        }
    }
    const auto preview = dir / "preview.png";
    write_rgba_png(preview, image);
    const auto thumbnail = dir / "thumb.jpg";
    ASSERT_TRUE(write_render_thumbnail(preview, thumbnail));
    int width = 0, height = 0;
    auto pixels = read_pixels(thumbnail, 3, width, height);
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 64);
    for (int sy = 0; sy < 8; ++sy) {
        for (int sx = 0; sx < 8; ++sx) {
            // Samples the centre of each square, away from the edges where JPEG mixes neighbouring
            // colours. Square 4,0 is pixel 36,4: the sum 4 is even, so the lighter colour is due;
            // square 5,0 has the darker one.
            const int x = sx * 8 + 4, y = sy * 8 + 4;
            const std::uint8_t* p = &pixels[(y * 64 + x) * 3];
            const std::string where = std::to_string(sx) + "," + std::to_string(sy);
            if (x < 32) expect_near(p, {200, 30, 40}, where);
            else if ((sx + sy) % 2 == 0) expect_near(p, {42, 45, 51}, where);
            else expect_near(p, {26, 28, 33}, where);
        }
    }

    // Whitening rewrites the preview in place, so the thumbnail must be made again afterwards to
    // show it.
    ASSERT_TRUE(whiten_preview_background(preview));
    ASSERT_TRUE(write_render_thumbnail(preview, thumbnail));
    pixels = read_pixels(thumbnail, 3, width, height);
    expect_near(&pixels[(36 * 64 + 12) * 3], {200, 30, 40}, "opaque");
    for (int y = 4; y < 64; y += 8) {
        for (int x = 36; x < 64; x += 8) expect_near(&pixels[(y * 64 + x) * 3], {255, 255, 255}, "white");
    }

    // A large preview is fitted to 320.
    write_rgba_png(preview, {640, 320, std::vector<std::uint8_t>(640 * 320 * 4, 255)});
    ASSERT_TRUE(write_render_thumbnail(preview, thumbnail));
    read_pixels(thumbnail, 3, width, height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 160);
    EXPECT_FALSE(write_render_thumbnail(dir / "missing.png", thumbnail));
}

// ---- replacing the finals ---------------------------------------------------------------------

struct InstallFixture {
    // Has to stay the first member: the paths below are initialised from it in declaration order.
    ScratchDir dir;
    fs::path temp_thumbnail = dir / ".t.rendering-1.jpg";
    fs::path temp_preview = dir / ".p.rendering-2.png";
    fs::path final_thumbnail = dir / "t.jpg";
    fs::path final_preview = dir / "p.png";

    // The new pair exists in every scenario; `previous` adds an old pair at the final paths. The
    // differing texts show later which file ended up where.
    InstallFixture(bool previous) {
        ScratchDir::write_at(temp_thumbnail, "new thumb");
        ScratchDir::write_at(temp_preview, "new preview");
        if (previous) {
            ScratchDir::write_at(final_thumbnail, "old thumb");
            ScratchDir::write_at(final_preview, "old preview");
        }
    }
    std::expected<void, std::string> install() const {
        return install_rendered_previews(temp_thumbnail, temp_preview, final_thumbnail, final_preview);
    }
    // A backup takes the name of its temporary file with the extension replaced, so
    // ".t.rendering-1.jpg" leads to ".t.rendering-1.backup".
    bool backups_left() const {
        return fs::exists(dir / ".t.rendering-1.backup") || fs::exists(dir / ".p.rendering-2.backup");
    }
};

// Thumbnail and preview are replaced together or not at all. Each block takes away one
// precondition, and a failure must leave the final paths as they were before the call.
TEST(InstallRenderedPreviews, ReplacesOrRestores) {
    {
        SCOPED_TRACE("no previous finals");
        InstallFixture f(false);
        ASSERT_TRUE(f.install());
        EXPECT_EQ(ScratchDir::read(f.final_thumbnail), "new thumb");
        EXPECT_EQ(ScratchDir::read(f.final_preview), "new preview");
        EXPECT_FALSE(f.backups_left());
        // Compares the whole folder, so a leftover temporary or backup file of any name would
        // fail.
        EXPECT_EQ(ScratchDir::names_in(f.dir.root()), (std::set<std::string>{"t.jpg", "p.png"}));
    }
    {
        SCOPED_TRACE("over previous finals");
        InstallFixture f(true);
        ASSERT_TRUE(f.install());
        EXPECT_EQ(ScratchDir::read(f.final_thumbnail), "new thumb");
        EXPECT_EQ(ScratchDir::read(f.final_preview), "new preview");
        EXPECT_FALSE(f.backups_left());
    }
    {
        SCOPED_TRACE("failing preview rename");
        InstallFixture f(true);
        // Without its temporary file the preview cannot be moved. The thumbnail could be, yet the
        // old one must be back afterwards.
        fs::remove(f.temp_preview);
        EXPECT_FALSE(f.install());
        EXPECT_EQ(ScratchDir::read(f.final_thumbnail), "old thumb");
        EXPECT_EQ(ScratchDir::read(f.final_preview), "old preview");
        EXPECT_FALSE(f.backups_left());
    }
    {
        SCOPED_TRACE("failing preview rename without previous finals");
        InstallFixture f(false);
        // With no old pair to restore, undoing means that no new thumbnail stays behind without
        // its preview.
        fs::remove(f.temp_preview);
        EXPECT_FALSE(f.install());
        EXPECT_FALSE(fs::exists(f.final_thumbnail));
        EXPECT_FALSE(fs::exists(f.final_preview));
    }
    {
        SCOPED_TRACE("failing thumbnail rename");
        InstallFixture f(true);
        fs::remove(f.temp_thumbnail);
        EXPECT_FALSE(f.install());
        EXPECT_EQ(ScratchDir::read(f.final_thumbnail), "old thumb");
        EXPECT_EQ(ScratchDir::read(f.final_preview), "old preview");
        // The new preview is still under its temporary name after the failure.
        EXPECT_EQ(ScratchDir::read(f.temp_preview), "new preview");
        EXPECT_FALSE(f.backups_left());
    }
}

// A missing backup must not cost the current file. An existing one replaces it and is used up by
// the move.
TEST(RestoreBackupFile, OnlyWhenTheBackupExists) {
    ScratchDir dir;
    const auto final_path = dir.write("final", "current");
    restore_backup_file(dir / "none.backup", final_path);
    EXPECT_EQ(ScratchDir::read(final_path), "current");
    const auto backup = dir.write("b.backup", "older");
    restore_backup_file(backup, final_path);
    EXPECT_EQ(ScratchDir::read(final_path), "older");
    EXPECT_FALSE(fs::exists(backup));
}

}  // namespace
