/*
 * Checks how preview files are named, placed and judged current. The state hash of a source file
 * forms the names of its cache pair, and a second pair can be named beside the source; the tests
 * compare the choice between the two. Currency is then decided by modification times alone, down
 * to the nanosecond, so the tests write real files in a scratch folder and set their times
 * explicitly.
 */
#include "preview/files/preview_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ScratchDir;

TEST(PreviewPaths, FileStateHash) {
    ScratchDir dir;
    const std::string missing = (dir / "missing.png").string();
    // With no file to read, the hash falls back to the SHA-256 of the path text alone, so a
    // missing source still gets a stable value.
    EXPECT_EQ(file_state_hash(missing), base::bytes_sha256_hex(missing));
    const auto file = dir.write("a.png", "abc");
    const auto before = file_state_hash(file);
    EXPECT_NE(before, base::bytes_sha256_hex(file.string()));
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(file_state_hash(file), before);
    // Only the last extension is cut: `wood.diffuse.png` keeps the stem `wood.diffuse`. The
    // extension argument shapes the main preview, while the thumbnail stays `.jpg`. A bare file
    // name has no folder to put a pair in and yields no result.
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
    // The first entry is the access time and the second the modification time. The access time is
    // the same in both calls, so going from 5 to 6 microseconds shows that the hash keeps
    // fractions of a second.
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

// Sets a file's modification time to whole seconds plus nanoseconds.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanos) {
    // Entry 0 is the access time, entry 1 the modification time. A failed ASSERT returns from this
    // helper only; the calling test runs on, already marked as failed.
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST(PreviewPairs, ChosenPairBesideTheFileOrInTheCache) {
    test::LibrarySandbox library;
    ScratchDir dir;
    const auto wood = dir.write("textures/wood.diffuse.png", "p");
    const auto sky = dir.write("hdri/sky.hdr", "h");
    const auto blank_stem = dir.write("hdri/ .hdr", "h");
    const auto cache_dir = library.library_root() / "vantorel/shared/temp/hdr-previews";

    struct Case {
        fs::path file;
        // Passing false selects the cache pair even where a pair beside the file could be named.
        bool beside;
        std::optional<PreviewPathPair> side;  // none: the cache pair
    };
    const Case cases[] = {
        {wood, true, PreviewPathPair{dir / "textures/wood.diffuse.preview-thumb.jpg",
                                     dir / "textures/wood.diffuse.preview.jpg"}},
        {sky, true, PreviewPathPair{dir / "hdri/sky.preview-thumb.jpg", dir / "hdri/sky.preview.jpg"}},
        {sky, false, std::nullopt},         // a linked resource
        {blank_stem, true, std::nullopt},   // its stem is a single space
        {"sky.hdr", true, std::nullopt},    // no folder
    };
    for (const auto& c : cases) {
        // The cache pair is computed for every row, since it is both checked here and handed in as
        // the fallback. The source must not change between these calls, or the recomputed hash
        // would no longer match the names.
        const PreviewPathPair cache = hdr_preview_paths(c.file);
        EXPECT_EQ(cache.thumbnail.parent_path(), cache_dir);
        EXPECT_EQ(cache.thumbnail.filename().string(), file_state_hash(c.file) + "-thumb.jpg");
        EXPECT_EQ(cache.preview.filename().string(), file_state_hash(c.file) + "-preview.jpg");
        EXPECT_EQ(choose_preview_output_paths(c.file, cache, c.beside), c.side.value_or(cache)) << c.file;
    }
    // The same `sky.hdr` goes through the video and texture functions, so the subfolder follows
    // the function called, not the file's extension.
    EXPECT_EQ(video_preview_paths(sky).thumbnail.parent_path(), cache_dir.parent_path() / "video-previews");
    EXPECT_EQ(texture_preview_cache_paths(sky).thumbnail.parent_path(), cache_dir.parent_path() / "texture-previews");

    // Editing the source gives it new cache names.
    const PreviewPathPair before = hdr_preview_paths(sky);
    // The temporary stream closes at the end of this statement, so the four added bytes are on
    // disk before the next hash. The changed length alone gives new names, even if the clock has
    // not visibly moved.
    std::ofstream(sky, std::ios::app) << "more";
    const PreviewPathPair after = hdr_preview_paths(sky);
    EXPECT_NE(after.thumbnail, before.thumbnail);
    EXPECT_NE(after.preview, before.preview);
}

TEST(PreviewPairs, CurrencyByModificationTimes) {
    ScratchDir dir;
    const auto source = dir.write("sky.hdr", "h");
    set_mtime(source, 1'700'000'000, 500);
    const PreviewPathPair pair{dir / "sky.preview-thumb.jpg", dir / "sky.preview.jpg"};
    const auto thumbnail_text = pair.thumbnail.string();
    const auto preview_text = pair.preview.string();

    struct Case {
        const char* name;
        std::optional<timespec> thumbnail;  // none: missing
        std::optional<timespec> preview;
        bool folder_at_preview;
        bool pair_current;
        // Expected result when the last argument is true: a current thumbnail is enough. `full` is
        // for false, where both files must be current.
        std::optional<PreviewPathTexts> thumbnail_only;
        std::optional<PreviewPathTexts> full;
    };
    const timespec equal{1'700'000'000, 500};
    // Its nanoseconds (0) are below the source's 500, so seconds must be compared first. `older`
    // is the opposite trap: same second, one nanosecond earlier, which a comparison in whole
    // seconds would take for equal.
    const timespec newer{1'700'000'001, 0};
    const timespec older{1'700'000'000, 499};
    const PreviewPathTexts both{thumbnail_text, preview_text};
    // An empty preview text marks a usable thumbnail without a current preview. When both are
    // current, the thumbnail-only request still returns both texts.
    const PreviewPathTexts thumbnail_alone{thumbnail_text, ""};
    const Case cases[] = {
        {"equal times", equal, equal, false, true, both, both},
        {"newer", newer, newer, false, true, both, both},
        {"preview older", equal, older, false, false, thumbnail_alone, std::nullopt},
        {"preview missing", newer, std::nullopt, false, false, thumbnail_alone, std::nullopt},
        {"folder at the preview", newer, std::nullopt, true, false, thumbnail_alone, std::nullopt},
        {"thumbnail older", older, newer, false, false, std::nullopt, std::nullopt},
        {"thumbnail missing", std::nullopt, newer, false, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Each row starts with neither path present; otherwise a file from the row before would
        // stand in for a missing one, and the folder row would block the next write.
        fs::remove_all(pair.thumbnail, ignored);
        fs::remove_all(pair.preview, ignored);
        if (c.thumbnail) {
            dir.write(pair.thumbnail.filename(), "t");
            // The time is set after writing, because the write itself stamps the file with the
            // present.
            set_mtime(pair.thumbnail, c.thumbnail->tv_sec, c.thumbnail->tv_nsec);
        }
        if (c.preview) {
            dir.write(pair.preview.filename(), "p");
            set_mtime(pair.preview, c.preview->tv_sec, c.preview->tv_nsec);
        }
        // The new folder carries the present time, later than the source's, so time alone would
        // accept it; it must be refused for not being a file.
        if (c.folder_at_preview) fs::create_directory(pair.preview);
        EXPECT_EQ(preview_pair_up_to_date(source, pair), c.pair_current) << c.name;
        EXPECT_EQ(fresh_cached_preview_paths(source, pair, true), c.thumbnail_only) << c.name;
        EXPECT_EQ(fresh_cached_preview_paths(source, pair, false), c.full) << c.name;
    }
    // A source whose time cannot be read is never matched.
    dir.write(pair.thumbnail.filename(), "t");
    // The last row left a newer preview and no thumbnail, so writing the thumbnail completes a
    // current pair. Asserting that first ties the next result to the missing source alone.
    ASSERT_TRUE(preview_pair_up_to_date(source, pair));
    EXPECT_FALSE(preview_pair_up_to_date(dir / "missing.hdr", pair));
}

}  // namespace
