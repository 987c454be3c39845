/*
 * Checks the on-disk preview cache: how its files are listed as pairs, how a pair's last use is
 * worked out, which pairs are evicted, and when enforcement runs. The fixture builds a library in
 * a sandbox and replaces the free-space query, so a test sets disk pressure by changing one
 * number. A typical test writes files with chosen times and sizes, enforces the limits and looks
 * at what is left on disk. The usage record outlives a single test, so it is reset before and
 * after each fixture test.
 */
#include "preview/preview_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "extensions/disk_space.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/preview_cache_use.hpp"
#include "support/library_sandbox.hpp"
#include "support/preview_cache_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using preview::PreviewCacheEntry;
using test::CachePair;
using test::pair_exists;
using test::write_cache_file;
using test::write_cache_pair;

constexpr std::int64_t day = 86'400;

// Signed, so that tests can subtract days from it and hand the result on as a file time.
std::int64_t now_seconds() { return static_cast<std::int64_t>(base::unix_time_seconds()); }

// A library sandbox whose settings name `profile`, a free-space answer chosen by the test and an
// empty usage record.
class PreviewCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // The record is shared by the whole process; uses noted by an earlier test would otherwise
        // change which pair counts as oldest here.
        test::reset_preview_cache_usage();
        set_profile("standard");
    }
    void TearDown() override { test::reset_preview_cache_usage(); }

    // Writes the whole settings file anew, root included, because the profile alone would leave
    // the cache code without the sandbox's library root.
    void set_profile(const std::string& profile) {
        ManagerSettings settings;
        settings.root_directory = sandbox_.library_root().string();
        settings.preview_cache_profile = profile;
        test::ConfigSandbox::write(sandbox_.config().config_dir() / "settings.json",
                                   serialize_manager_settings_pretty(settings));
    }
    // Only names the folder and does not create it; the nearest-ancestor test depends on it being
    // absent.
    fs::path temp() const { return sandbox_.shared_dir() / "temp"; }
    fs::path folder(const char* name) const { return temp() / name; }

    // Unless a test says otherwise, the disk has room for everything.
    std::optional<std::uint64_t> free_bytes_ = std::uint64_t{1} << 50;
    // Declared before the free-space override, so the override is taken down first, while the
    // members its lambda reads through this still exist.
    test::LibrarySandbox sandbox_;
    // The lambda reads free_bytes_ at the time of each call, so a test may change the number after
    // setup and the next enforcement sees it.
    extensions::ScopedFreeDiskSpaceForTest free_space_{[this](const fs::path&) { return free_bytes_; }};
};

// ---- listing --------------------------------------------------------------------------------

TEST_F(PreviewCacheTest, ListingTakesPairNamesOnlyOncePerFolderInFolderOrder) {
    // Written in the reverse of the expected listing order, HDR then texture then video, so
    // creation order cannot make the test pass.
    write_cache_pair(folder("video-previews"), "v", 100);
    write_cache_file(folder("texture-previews") / "abc-thumb.jpg", 7, 200);
    // Five bytes for each of the two files, which is why the entry below is expected to count 10.
    write_cache_pair(folder("hdr-previews"), "h", 300, 5);
    // The first three names match neither the thumbnail nor the preview pattern and give no entry;
    // the last two end in -thumb.jpg and do.
    for (const char* stray : {"notes.txt", "x-preview.png", "y-thumb.jpeg", "z.preview-thumb.jpg", "-thumb.jpg"})
        write_cache_file(folder("hdr-previews") / stray, 1, 1);
    // The byte 0xff is not valid UTF-8, and a file with such a name is left out. That makes three
    // HDR entries, one texture and one video: five.
    write_cache_file(folder("hdr-previews") / std::string("bad\xff-thumb.jpg"), 1, 1);

    const auto entries = preview::list_preview_cache_entries(temp(), {});
    ASSERT_EQ(entries.size(), 5u);
    // Within a folder the order is the folder's own.
    std::set<fs::path> hdr;
    // Collected into a set because only the grouping by folder is fixed; the first three entries
    // must be the HDR ones in whatever order.
    for (int i = 0; i < 3; ++i) hdr.insert(entries[i].thumbnail);
    // "z.preview" is a key of its own, and so is the empty key of "-thumb.jpg".
    EXPECT_EQ(hdr, (std::set<fs::path>{folder("hdr-previews") / "h-thumb.jpg", folder("hdr-previews") / "-thumb.jpg",
                                       folder("hdr-previews") / "z.preview-thumb.jpg"}));
    const auto h = std::ranges::find(entries, folder("hdr-previews") / "h-thumb.jpg", &PreviewCacheEntry::thumbnail);
    EXPECT_EQ(*h, (PreviewCacheEntry{folder("hdr-previews") / "h-thumb.jpg", folder("hdr-previews") / "h-preview.jpg",
                                     10, 300}));
    // Only a thumbnail: the preview is missing and counts nothing; the time is the thumbnail's.
    EXPECT_EQ(entries[3], (PreviewCacheEntry{folder("texture-previews") / "abc-thumb.jpg",
                                             folder("texture-previews") / "abc-preview.jpg", 7, 200}));
    EXPECT_EQ(entries[4].preview, folder("video-previews") / "v-preview.jpg");
}

TEST_F(PreviewCacheTest, LastUseIsTheLaterRecordedUseElseThePreviewTime) {
    // With records of 40 and 30 the answer is 40, though both file times, 1000 and 5000, are
    // later: a record replaces file times instead of competing with them.
    const CachePair noted = write_cache_pair(folder("texture-previews"), "noted", 1000);
    write_cache_file(noted.thumbnail, 1, 5000);  // the thumbnail's time plays no part with a record
    const CachePair thumb_only = write_cache_pair(folder("hdr-previews"), "old", -5);
    // Gives the two files different times, -5 and 1000, so the expected 1000 can only come from
    // the preview.
    write_cache_file(thumb_only.preview, 1, 1000);
    const auto entries = preview::list_preview_cache_entries(
        temp(), {{noted.thumbnail.string(), 40}, {noted.preview.string(), 30}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].last_used, 1000u);
    EXPECT_EQ(entries[1].last_used, 40u);

    // With the preview gone the thumbnail's -5 is used, and it must be clamped: as an unsigned
    // number it would turn huge and make the pair look newest.
    fs::remove(thumb_only.preview);  // before 1970 counts 0
    EXPECT_EQ(preview::list_preview_cache_entries(temp(), {})[0].last_used, 0u);
}

TEST_F(PreviewCacheTest, AvailableBytesComeFromTheNearestExistingAncestor) {
    std::vector<fs::path> asked;
    // Takes over from the fixture's answer while in scope and records each path it is asked about.
    extensions::ScopedFreeDiskSpaceForTest seam([&](const fs::path& path) -> std::optional<std::uint64_t> {
        asked.push_back(path);
        return 42;
    });
    // Only the root is made; the folders below it stay missing, so the search must climb from
    // temp() to here. The single recorded path shows that missing folders are not queried.
    fs::create_directories(sandbox_.library_root());
    EXPECT_EQ(preview::preview_cache_available_disk_bytes(temp()), 42u);
    EXPECT_EQ(asked, std::vector<fs::path>{sandbox_.library_root()});
}

// Uses no fixture, so no override is in place and the real file system answers.
TEST(FreeDiskSpace, AnswersTheVolumeAndNothingForAMissingPath) {
    const auto free = extensions::free_disk_space_bytes(fs::temp_directory_path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(extensions::free_disk_space_bytes("/no/such/folder/anywhere"));
}

// ---- eviction -------------------------------------------------------------------------------

TEST(PreviewCacheEviction, TakesOldestFirstStablyUntilBothLimitsHold) {
    auto entry = [](const char* name, std::uint64_t size, std::uint64_t last) {
        return PreviewCacheEntry{name, name, size, last};
    };
    // b and c tie as oldest, with b listed first and much larger, so the results show both the
    // stable order and the byte count.
    const std::vector<PreviewCacheEntry> entries{entry("a", 10, 5), entry("b", 50, 1), entry("c", 10, 1),
                                                 entry("d", 10, 9)};
    // Joins the one-letter names, so the string spells the order of eviction.
    auto names = [](const std::vector<PreviewCacheEntry>& taken) {
        std::string out;
        for (const auto& e : taken) out += e.thumbnail.string();
        return out;
    };
    auto status = make_preview_cache_status("standard", 80, 4, std::nullopt);
    EXPECT_EQ(names(preview::preview_cache_entries_to_evict(entries, status)), "");
    // Taking b, c and a brings 80 down to 30, 20 and then 10, which fits in 15, so d stays.
    status.effective_max_bytes = 15;
    EXPECT_EQ(names(preview::preview_cache_entries_to_evict(entries, status)), "bca");
    status.effective_max_bytes = 0;
    status.used_bytes = 30;  // the subtraction stops at 0, which fits
    EXPECT_EQ(names(preview::preview_cache_entries_to_evict(entries, status)), "b");
    status.effective_max_bytes = 1000;
    // The 30 used bytes fit easily now; four pairs against three allowed is what forces one out.
    status.max_pairs = 3;
    EXPECT_EQ(names(preview::preview_cache_entries_to_evict(entries, status)), "b");
}

TEST_F(PreviewCacheTest, OnePairOverTheStandardCountEvictsExactlyTheOldest) {
    // Ten days back keeps every file time in the past, since the offsets span only 3001 seconds.
    const std::int64_t base_time = now_seconds() - 10 * day;
    std::vector<CachePair> pairs;
    // 7919 and 3001 share no factor, so the remainders are all different and shuffled: i = 0 gives
    // 0, i = 1 gives 1917, i = 2 gives 833. Pair 0 is therefore the single oldest, and no tie can
    // decide the result.
    for (int i = 0; i < 3001; ++i)
        pairs.push_back(write_cache_pair(folder("texture-previews"), "p" + std::to_string(i), base_time + (i * 7919) % 3001));
    preview::enforce_preview_cache_limits(true);
    for (int i = 0; i < 3001; ++i) EXPECT_EQ(pair_exists(pairs[i]), i != 0) << i;
}

TEST_F(PreviewCacheTest, AmongEqualLastUsesTheFirstListedFolderGoes) {
    const std::int64_t when = now_seconds() - day;
    const CachePair video = write_cache_pair(folder("video-previews"), "v", when);
    // With one video and one HDR pair this makes 3001, one more than the 3000 that remain. All
    // times are equal, so listing order decides, and HDR comes first although it is written last.
    for (int i = 0; i < 2999; ++i) write_cache_pair(folder("texture-previews"), "t" + std::to_string(i), when);
    const CachePair hdr = write_cache_pair(folder("hdr-previews"), "h", when);
    preview::enforce_preview_cache_limits(true);
    EXPECT_FALSE(pair_exists(hdr));
    EXPECT_TRUE(pair_exists(video));
    EXPECT_EQ(preview::preview_cache_status().used_pairs, 3000u);
}

TEST_F(PreviewCacheTest, ARecentlyNotedOldPairOutlivesAnUntouchedNewerOneAndDeletedPathsLeaveTheRecord) {
    // Each pair takes 200 bytes, 400 together, against room for 300, so exactly one has to go. By
    // file times alone it would be this one.
    const CachePair week_old = write_cache_pair(folder("texture-previews"), "week", now_seconds() - 7 * day, 100);
    const CachePair yesterday = write_cache_pair(folder("hdr-previews"), "yesterday", now_seconds() - day, 100);
    preview::note_preview_cache_use({week_old.thumbnail.string(), week_old.preview.string()});
    {
        // The inner block releases the lock before enforcement, which needs the same record.
        auto usage = preview::preview_cache_usage_cache().lock();
        (*usage)->last_used[yesterday.preview.string()] = 1;  // noted long ago
    }
    // Room for one pair only: used + free - reserve = 300 bytes.
    free_bytes_ = preview_cache_safety_reserve_bytes - 100;
    preview::enforce_preview_cache_limits(true);
    EXPECT_TRUE(pair_exists(week_old));
    EXPECT_FALSE(pair_exists(yesterday));
    auto usage = preview::preview_cache_usage_cache().lock();
    // Evicting a pair also drops its paths from the record, so the record does not grow with files
    // that no longer exist.
    EXPECT_EQ((*usage)->last_used.count(yesterday.preview.string()), 0u);
    EXPECT_EQ((*usage)->last_used.count(week_old.preview.string()), 1u);
}

TEST_F(PreviewCacheTest, UnforcedEnforcementRunsAtMostOncePer300Seconds) {
    // The override reads this variable by reference, so adding to it moves the clock without any
    // waiting.
    auto now = std::chrono::steady_clock::now();
    preview::ScopedPreviewCacheClockForTest clock([&] { return now; });
    free_bytes_ = 0;  // every pair is over the limit
    const CachePair first = write_cache_pair(folder("hdr-previews"), "a", 10);
    preview::enforce_preview_cache_limits(false);
    EXPECT_FALSE(pair_exists(first));

    const CachePair second = write_cache_pair(folder("hdr-previews"), "b", 10);
    now += std::chrono::seconds(299);
    preview::enforce_preview_cache_limits(false);
    EXPECT_TRUE(pair_exists(second));
    preview::enforce_preview_cache_limits(true);
    EXPECT_FALSE(pair_exists(second));

    // The forced run restarted the interval.
    const CachePair third = write_cache_pair(folder("hdr-previews"), "c", 10);
    // This is 598 seconds after the first run but only 299 after the forced one; the pair
    // surviving shows which of the two the interval counts from.
    now += std::chrono::seconds(299);
    preview::enforce_preview_cache_limits(false);
    EXPECT_TRUE(pair_exists(third));
    now += std::chrono::seconds(1);
    preview::enforce_preview_cache_limits(false);
    EXPECT_FALSE(pair_exists(third));
}

TEST_F(PreviewCacheTest, APoisonedUsageLockStopsEnforcementAndNoting) {
    free_bytes_ = 0;
    const CachePair pair = write_cache_pair(folder("hdr-previews"), "a", 10);
    // The poisoning happens in a child process, so it cannot reach later tests. _Exit skips
    // destructors, which keeps the child from removing the sandbox it shares with the parent.
    EXPECT_EXIT(
        {
            preview::preview_cache_usage_cache().poison_for_test();
            preview::enforce_preview_cache_limits(true);
            preview::note_preview_cache_use({pair.thumbnail.string(), pair.preview.string()});
            const bool noted = !preview::preview_cache_usage_cache().lock_ignoring_poison()->last_used.empty();
            std::_Exit(pair_exists(pair) && !noted ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PreviewCacheTest, DeletionFailuresAreIgnoredAndThePairStaysListed) {
    free_bytes_ = 0;
    // A folder standing as the preview cannot be removed as a file.
    write_cache_file(folder("hdr-previews") / "stuck-thumb.jpg", 1, 10);
    // The inner folder matters: fs::remove does delete an empty folder, so without it the preview
    // would go after all.
    fs::create_directories(folder("hdr-previews") / "stuck-preview.jpg" / "inside");
    preview::enforce_preview_cache_limits(true);
    const auto entries = preview::list_preview_cache_entries(temp(), {});
    ASSERT_EQ(entries.size(), 1u);
    // The thumbnail was deleted although its partner could not be; the remaining folder with the
    // preview's name keeps the pair in the listing.
    EXPECT_FALSE(fs::exists(entries[0].thumbnail));
}

}  // namespace
