/*
 * Exercises the duplicate check on throwaway libraries: records go into a sandboxed database, the
 * check runs either as the registered command or by a direct call with hooks, and its report and
 * progress events are compared with expected ones. The look-alike tests draw pictures from cells
 * whose hash bits are known, so the distance between two of them can be chosen exactly. For a
 * large mixed library the expectation comes from a second, sequential version of the check's
 * steps, and a plain resize does the same for the hash samples. The cancel flag outlives a single
 * check, so tests that call the check directly clear it first.
 */
#include "search/duplicate_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"
#include "records/json_codec.hpp"
#include "search/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;

// A picture of 9 × 8 cells of 8 × 8 pixels each. Every row reads
// [t0, 128, 255, 0, 255, 0, 255, 128, t8]: the bits of columns 1 to 6 never change, bit 0 of a row
// is set when its t0 is 255 and bit 7 when its t8 is 0, so each flipped end cell flips one bit.
struct Cells {
    std::array<bool, 8> left{};   // t0 = 255 in these rows
    std::array<bool, 8> right{};  // t8 = 0 in these rows
};

// Returns a copy of `cells` with the given rows switched on, so calls nest: flip_left({2},
// flip_right({1, 5})) flips bit 0 of row 2 and bit 7 of rows 1 and 5, three bits away from a
// default Cells. Rows must be 0 to 7, as they index the arrays directly.
Cells flip_left(std::initializer_list<int> rows, Cells cells = {}) {
    for (int r : rows) cells.left[static_cast<std::size_t>(r)] = true;
    return cells;
}
// The counterpart for the last column. Left and right flips touch different bits, so the distance
// between two cell pictures is the number of left rows that differ plus the number of right rows
// that differ.
Cells flip_right(std::initializer_list<int> rows, Cells cells = {}) {
    for (int r : rows) cells.right[static_cast<std::size_t>(r)] = true;
    return cells;
}

// A sandboxed library with a folder of files and pictures, and the commands of this folder.
class DuplicateLibrary {
public:
    // The folder is created in the body because files() asks the sandbox for its root, and the
    // sandbox is complete only once the members are built.
    DuplicateLibrary() : runner_(register_commands) { fs::create_directories(files()); }

    // Files and pictures share this one folder, so a name used twice within a test names the same
    // path.
    fs::path files() const { return sandbox_.library_root() / "files"; }

    // Writes `content` byte for byte and returns the path. The tests choose the content's length
    // with care, because the check first groups files by length and hashes only those that share
    // one.
    fs::path file(const std::string& name, const std::string& content) const {
        const fs::path path = files() / name;
        test::ConfigSandbox::write(path, content);
        return path;
    }

    // Cells `width` pixels wide: families of pictures of other widths never group.
    fs::path cells_picture(const std::string& name, const Cells& cells, int width = 8) const {
        // The cell height stays at 8 pixels whatever the width, so `width` alone sets the aspect
        // ratio: 8 gives 72 × 64 (1.125) and 12 gives 108 × 64 (1.6875). Pictures with equal cells
        // but different widths are kept apart by that ratio.
        constexpr int side = 8;
        std::vector<std::uint8_t> pixels;
        for (int y = 0; y < 8 * side; ++y) {
            const auto row = static_cast<std::size_t>(y / side);
            for (int x = 0; x < 9 * width; ++x) {
                const int col = x / width;
                // One value per cell column. In the default row 0, 128, 255, 0, 255, 0, 255, 128,
                // 255 the values fall after columns 2, 4 and 6, which sets those bits. Turning the
                // first value to 255 adds a fall after column 0, turning the last to 0 adds one
                // after column 7.
                const std::array<std::uint8_t, 9> values = {
                    static_cast<std::uint8_t>(cells.left[row] ? 255 : 0), 128, 255, 0, 255, 0, 255, 128,
                    static_cast<std::uint8_t>(cells.right[row] ? 0 : 255)};
                const std::uint8_t v = values[static_cast<std::size_t>(col)];
                // The same value goes to all three channels, so the picture is pure grey and its
                // brightness steps are the steps of `values`.
                pixels.insert(pixels.end(), {v, v, v});
            }
        }
        return write_picture(name, 9 * width, 8 * side, pixels);
    }

    // A picture of one grey level.
    fs::path plain_picture(const std::string& name, int width, int height, std::uint8_t level = 90) const {
        // Without any brightness step the pixels hold nothing that tells two such pictures apart,
        // which leaves the aspect ratio as the only difference between them.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 3), level);
        return write_picture(name, width, height, pixels);
    }

    // The title equals the id and the creation time defaults to 1, so records made without further
    // changes tie on time and fall back to title order within an exact group. Tests overwrite the
    // other fields afterwards.
    static LocalResourceFile record(const std::string& id, const std::string& category, const fs::path& file,
                                    std::uint64_t created_at = 1) {
        LocalResourceFile r;
        r.resource_id = id;
        r.title = id;
        r.category = category;
        r.file_path = file.string();
        r.created_at = created_at;
        return r;
    }

    // Writes to the shared library or to the workspace's own one. Which of the two the check reads
    // depends on the category, so a record in the wrong library stays unseen. Caches are
    // invalidated so that a following check sees the new rows.
    void add(const std::vector<LocalResourceFile>& records, bool shared) const {
        test::write_records(shared ? sandbox_.make_shared() : sandbox_.make_workspace("blender"), records,
                            {.one_transaction = true, .invalidate_caches = true});
    }

    // Reads the rows back from the database itself, past the check, so that a test can compare
    // them before and after a run.
    std::vector<LocalResourceFile> stored(bool shared) const {
        auto db = library::open_resource_database(shared ? sandbox_.shared_dir() : sandbox_.active_dir());
        EXPECT_TRUE(db) << db.error();
        auto records = library::read_all_resource_records(db->get());
        EXPECT_TRUE(records) << records.error();
        return *records;
    }

    // Goes through the registered command with its JSON arguments and returns the raw answer,
    // which the tests of refused checks compare as a whole.
    platform::Answer check(const std::string& category, const std::string& subcategory, bool all) const {
        return runner_.call("find_duplicate_local_resources",
                            {{"category", category}, {"subcategory", subcategory}, {"all", all}});
    }

    // For checks that must succeed. On failure it records the error text and returns an empty
    // object, so a later at() on the report throws instead of comparing made-up values.
    nlohmann::json checked(const std::string& category, const std::string& subcategory = "", bool all = false) const {
        const auto answer = check(category, subcategory, all);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json::object();
    }

    // Collects the payloads of all progress events the shell has seen so far, in order. Events of
    // earlier checks on the same library stay in the list, so a test that runs several checks has
    // to cut off the older ones itself.
    std::vector<DuplicateCheckProgress> progress() const {
        std::vector<DuplicateCheckProgress> out;
        for (const auto& event : runner_.shell()->events()) {
            if (event.name != duplicate_check_progress_event) continue;
            auto payload = json::from_text<DuplicateCheckProgress>(event.payload);
            EXPECT_TRUE(payload) << payload.error();
            if (payload) out.push_back(*payload);
        }
        return out;
    }

    const test::CommandRunner& runner() const { return runner_; }
    // For tests that call find_duplicate_resources directly, which is how they pass hooks. The
    // events of such a call arrive at the same shell and show up in progress().
    platform::AppHandle& app() const { return *runner_.shell(); }

private:
    // Takes tightly packed RGB bytes, width × height × 3 of them. Only the exact extension ".jpg"
    // selects JPEG, so a name such as "thumb-t.PNG" is written as PNG.
    fs::path write_picture(const std::string& name, int width, int height,
                           const std::vector<std::uint8_t>& pixels) const {
        const fs::path path = files() / name;
        auto images = preview::image_library();
        // Throws rather than recording an expectation: without its picture a test has nothing to
        // check, and the helper must return a path.
        if (!images) throw std::runtime_error(images.error());
        const std::string format = path.extension() == ".jpg" ? "jpeg" : "png";
        if (auto written = (*images)->write_file(path, format, width, height, 3, pixels.data(), ""); !written)
            throw std::runtime_error(written.error());
        return path;
    }

    // Declared before the runner, so it is built first and destroyed last. The library folders
    // therefore exist for the whole life of the shell that works on them.
    test::LibrarySandbox sandbox_;
    test::CommandRunner runner_;
};

// Each group as its ids, the representative first.
std::vector<std::vector<std::string>> group_ids(const nlohmann::json& report) {
    // Keeps the report's order of groups and of duplicates within a group, for tests where that
    // order is part of the expectation.
    std::vector<std::vector<std::string>> groups;
    for (const auto& group : report.at("groups")) {
        std::vector<std::string> ids{group.at("representative").at("resourceId").get<std::string>()};
        for (const auto& duplicate : group.at("duplicates")) ids.push_back(duplicate.at("file").at("resourceId"));
        groups.push_back(std::move(ids));
    }
    return groups;
}

// Drops the order between groups but keeps the order inside them. Used where several groups tie in
// the final sort, so that only the representative and the order of its duplicates are pinned down.
std::set<std::vector<std::string>> group_set(const nlohmann::json& report) {
    const auto groups = group_ids(report);
    return {groups.begin(), groups.end()};
}

// Counts the bits in which the two hashes differ and ignores the aspect ratios. When a picture
// cannot be fingerprinted it returns -1, which no real distance equals, so the caller's comparison
// fails as well.
int distance(const fs::path& a, const fs::path& b) {
    const auto fa = image_fingerprint(a);
    const auto fb = image_fingerprint(b);
    EXPECT_TRUE(fa && fb);
    return fa && fb ? std::popcount(fa->hash ^ fb->hash) : -1;
}

// Pins down the bit layout: 9 values per row give 8 comparisons, and the comparison at row r,
// column c sets bit r × 8 + c when the left value is greater than the right one.
TEST(DuplicateCheckHash, DifferenceHashBitsAndAspectRatio) {
    std::uint8_t grey[72] = {};
    // Row 0 falls from left to right: every bit of the row is set; row 7 column 3 > column 4 only.
    for (int c = 0; c < 9; ++c) grey[c] = static_cast<std::uint8_t>(200 - c * 10);
    // Value 7 × 9 + 3 = 66 is now 50 and its right neighbour is 0, so bit 7 × 8 + 3 = 59 is set.
    // The neighbour on the left is 0, and 0 > 50 is false, so bit 58 stays clear.
    grey[7 * 9 + 3] = 50;
    EXPECT_EQ(difference_hash_of_grey(grey), std::uint64_t{0xFF} | (std::uint64_t{1} << 59));
    std::uint8_t flat[72] = {};
    EXPECT_EQ(difference_hash_of_grey(flat), 0u);  // equal values set no bit

    // A side of zero counts as 1, which keeps the division defined: (0, 4) gives 1/4 and (4, 0)
    // gives 4/1.
    EXPECT_FLOAT_EQ(image_aspect_ratio(400, 300), 400.0f / 300.0f);
    EXPECT_FLOAT_EQ(image_aspect_ratio(0, 4), 0.25f);
    EXPECT_FLOAT_EQ(image_aspect_ratio(4, 0), 4.0f);
}

// Proves that the cell pictures work as a measuring tool: after encoding, decoding and resizing,
// the distance is exactly the number of flipped cells. The grouping tests rely on this.
TEST(DuplicateCheckHash, RelatedPicturesGiveRelatedHashes) {
    DuplicateLibrary lib;
    const auto base = lib.cells_picture("base.png", {});
    EXPECT_EQ(distance(base, lib.cells_picture("same.png", {})), 0);
    EXPECT_EQ(distance(base, lib.cells_picture("two.png", flip_right({1, 5}))), 2);
    EXPECT_EQ(distance(base, lib.cells_picture("seven.png", flip_right({0, 1, 2, 3, 4, 5, 6}))), 7);
    EXPECT_EQ(distance(base, lib.cells_picture("left.png", flip_left({0, 3}))), 2);
    // An undecodable file yields an error and no hash, so it cannot match anything by accident.
    EXPECT_FALSE(image_fingerprint(lib.file("broken.png", "not a picture")));
}

// Pictures for the decode comparison: generated ones of several kinds and sizes, and real ones
// of Debian's packages when they are installed (assimp's test-model JPEGs; the game textures of
// extremetuxracer-data, encoded as JPEG here).
std::vector<fs::path> jpeg_fixture(const fs::path& dir) {
    auto images = preview::image_library();
    if (!images) throw std::runtime_error(images.error());
    std::vector<fs::path> pictures;
    // Encodes as JPEG and appends to `pictures`, so the returned list also holds the textures that
    // add_real converts.
    const auto write = [&](const std::string& name, int width, int height, const std::vector<std::uint8_t>& rgb) {
        const fs::path path = dir / (name + ".jpg");
        if (auto written = (*images)->write_file(path, "jpeg", width, height, 3, rgb.data(), ""); !written)
            throw std::runtime_error(written.error());
        pictures.push_back(path);
    };
    // A fixed seed gives the same noise bytes on every run.
    std::mt19937 random(11);
    // Sizes from 2048 × 2048 down to 97 × 65. The last two have odd sides, which do not divide
    // evenly into 9 columns and 8 rows.
    for (const auto& [width, height] : {std::pair{2048, 2048}, std::pair{1000, 700}, std::pair{333, 251},
                                        std::pair{97, 65}}) {
        const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
        std::vector<std::uint8_t> photo(size), gradient(size), noise(size), stripes(size);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Offset of one channel of one pixel in interleaved RGB. It is computed in
                    // size_t because the largest buffer holds 2048 × 2048 × 3 = 12,582,912 bytes.
                    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c);
                    // Smooth waves whose frequency differs per channel, broken into 37 × 53 pixel
                    // patches that alternate between full strength and inverted half strength. The
                    // result stays within 128 ± 100, that is 28 to 228, so the cast cannot
                    // overflow.
                    photo[i] = static_cast<std::uint8_t>(
                        128 + 100 * std::sin(0.02 * x * (c + 1) + 0.03 * y) * ((x / 37 + y / 53) % 2 ? 1 : -0.5));
                    gradient[i] = static_cast<std::uint8_t>((x * 255 / width + y * 64 / height + c * 7) % 256);
                    noise[i] = static_cast<std::uint8_t>(random() % 256);
                    stripes[i] = static_cast<std::uint8_t>(((x / 5 + y / 9) % 3) * 100 + c * 20);
                }
        const std::string size_name = std::to_string(width) + "x" + std::to_string(height);
        write("photo-" + size_name, width, height, photo);
        write("gradient-" + size_name, width, height, gradient);
        write("noise-" + size_name, width, height, noise);
        write("stripes-" + size_name, width, height, stripes);
    }
    std::size_t real = 0;
    const auto add_real = [&](const fs::path& root, const std::string& extension, std::size_t most) {
        std::error_code error;
        // A package that is not installed simply adds nothing; the error code overload keeps a
        // missing folder from throwing.
        if (!fs::is_directory(root, error)) return;
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root, error))
            if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
        // Directory iteration has no defined order, so sorting makes the first `most` files the
        // same ones on each run.
        std::sort(found.begin(), found.end());
        for (std::size_t i = 0; i < found.size() && i < most; ++i) {
            if (extension == ".jpg") {
                pictures.push_back(found[i]);
            } else {
                auto opened = preview::open_image_file(found[i]);
                // Files that cannot be opened or read are passed over without being counted. The
                // number in the name is the index in the sorted list, so it can have gaps.
                if (!opened) continue;
                const auto format = opened->reader->format();
                std::vector<std::uint8_t> rgb(static_cast<std::size_t>(format.width) *
                                              static_cast<std::size_t>(format.height) * 3);
                if (!opened->reader->read_u8(3, rgb.data())) continue;
                write("real-" + std::to_string(i), format.width, format.height, rgb);
            }
            ++real;
        }
    };
    add_real("/usr/share/assimp/models", ".jpg", 20);
    add_real("/usr/share/games/etr/terrains", ".png", 20);
    // Shows in the log how much the run covered, since the number of real pictures depends on the
    // machine.
    std::printf("[ jpeg fixture ] %zu generated and %zu real pictures\n", pictures.size() - real, real);
    return pictures;
}

// Compares each fingerprint with a hash computed here from the full decode, then shows with the
// same pictures that a reduced decode would not do.
TEST(DuplicateCheckHash, AJpegIsHashedFromItsWholeDecode) {
    test::ScratchDir dir;
    std::size_t changed_by_scaling = 0;
    const auto pictures = jpeg_fixture(dir.root());
    for (const auto& picture : pictures) {
        const auto fingerprint = image_fingerprint(picture);
        ASSERT_TRUE(fingerprint) << picture;
        // A requested size of 1,048,576 is far above the sides of the generated pictures, so the
        // decoder has no reason to reduce them and returns the whole picture.
        auto whole = preview::decode_jpeg_scaled(picture, 1u << 20);
        ASSERT_TRUE(whole) << whole.error();
        const auto width = static_cast<int>(whole->size.width);
        const auto height = static_cast<int>(whole->size.height);
        EXPECT_EQ(fingerprint->hash, difference_hash_of_pixels(width, height, 3, whole->pixels.data())) << picture;
        EXPECT_EQ(fingerprint->ratio, image_aspect_ratio(width, height)) << picture;
        // libjpeg's reduced scale that still leaves 9 × 8 pixels would give other bits.
        const auto smallest = std::max<std::uint32_t>(std::max(whole->size.width, whole->size.height) / 8, 9);
        if (auto scaled = preview::decode_jpeg_scaled(picture, smallest);
            scaled && scaled->size.width >= 9 && scaled->size.height >= 8 && scaled->size.width < whole->size.width &&
            difference_hash_of_pixels(static_cast<int>(scaled->size.width), static_cast<int>(scaled->size.height), 3,
                                      scaled->pixels.data()) != fingerprint->hash)
            ++changed_by_scaling;
    }
    // Why no picture is decoded at a reduced scale: it changes the hash of many of them.
    EXPECT_GT(changed_by_scaling, pictures.size() / 4);
}

// Eleven records in five length groups, four of which hold files with equal content. Covers the
// order inside a group: creation time first, then title.
TEST(DuplicateCheck, ExactGroupsByContent) {
    DuplicateLibrary lib;
    const auto same_a = lib.file("copy-a.bin", "same content");
    const auto same_b = lib.file("copy-b.bin", "same content");
    auto newer = DuplicateLibrary::record("a-newer", "模型", same_a, 20);
    // The two copies get clearly different previews. They must still form one group with score
    // 1.0, because equal content decides before pictures are looked at.
    newer.preview_path = lib.plain_picture("newer.png", 40, 40, 10).string();
    auto older = DuplicateLibrary::record("b-older", "模型", same_b, 10);
    older.preview_path = lib.cells_picture("older.png", {}).string();

    const auto triple = lib.file("t1.bin", "triple!!");
    // Creation times 3, 1 and 2 for t1, t2 and t3, so the group must read t2, t3, t1 whatever the
    // order of the records.
    auto t1 = DuplicateLibrary::record("t1", "模型", triple, 3);
    auto t2 = DuplicateLibrary::record("t2", "模型", lib.file("t2.bin", "triple!!"), 1);
    auto t3 = DuplicateLibrary::record("t3", "模型", lib.file("t3.bin", "triple!!"), 2);

    // One file named twice; equal creation times order by title bytes, a prefix first.
    const auto shared_file = lib.file("one.bin", "one file, two records");
    auto longer = DuplicateLibrary::record("one-1", "模型", shared_file, 5);
    longer.title = "prefix";
    auto prefix = DuplicateLibrary::record("one-2", "模型", shared_file, 5);
    prefix.title = "pre";

    // A negative stored creation time compares as a huge unsigned value.
    const auto signed_file = lib.file("neg.bin", "negative time");
    // -5 becomes 18,446,744,073,709,551,611 as an unsigned 64-bit value, so n-1 counts as newer
    // than n-2 with its 7 and ends up as the duplicate.
    auto negative = DuplicateLibrary::record("n-1", "模型", signed_file, static_cast<std::uint64_t>(-5));
    auto positive = DuplicateLibrary::record("n-2", "模型", lib.file("pos.bin", "negative time"), 7);

    // Equal length, other content.
    auto x = DuplicateLibrary::record("x", "模型", lib.file("x.bin", "abcdefghijklmnopqrstu-1"));
    auto y = DuplicateLibrary::record("y", "模型", lib.file("y.bin", "abcdefghijklmnopqrstu-2"));
    lib.add({newer, older, t1, t2, t3, longer, prefix, negative, positive, x, y}, false);

    const auto report = lib.checked("模型");
    EXPECT_EQ(report.at("scanned"), 11);
    EXPECT_EQ(report.at("skipped"), 0);
    const auto groups = group_ids(report);
    ASSERT_EQ(groups.size(), 4u);
    // The triple is the one group with two duplicates, so it must lead. The other three tie with
    // one duplicate at score 1.0 and are compared as a set.
    EXPECT_EQ(groups.front(), (std::vector<std::string>{"t2", "t3", "t1"}));
    EXPECT_EQ(group_set(report), (std::set<std::vector<std::string>>{{"t2", "t3", "t1"},
                                                                     {"b-older", "a-newer"},
                                                                     {"one-2", "one-1"},
                                                                     {"n-2", "n-1"}}));
    for (const auto& group : report.at("groups"))
        for (const auto& duplicate : group.at("duplicates")) EXPECT_EQ(duplicate.at("score"), 1.0);

    // Every record of a length group with two or more is taken up, x and y included.
    std::multiset<std::string> titles;
    for (const auto& p : lib.progress()) titles.insert(p.title);
    EXPECT_EQ(titles, (std::multiset<std::string>{"a-newer", "b-older", "t1", "t2", "t3", "prefix", "pre", "n-1",
                                                  "n-2", "x", "y"}));
}

// Uses the shared library to pin down which records count as skipped, what a progress event
// carries, and that blanks around a subcategory are ignored both in the record and in the
// argument.
TEST(DuplicateCheck, SkippedRecordsAndProgressPayloads) {
    DuplicateLibrary lib;
    const auto preview = lib.cells_picture("look.png", {});
    // Shared records may only show previews beside their own file, named after its stem.
    const auto file_a = lib.file("wood-a.jpg", "");  // empty file
    fs::copy_file(preview, lib.files() / "wood-a.preview.png");
    const auto file_b = lib.file("wood-b.bin", "bytes of b");
    fs::copy_file(preview, lib.files() / "wood-b.preview.png");

    auto empty_file = DuplicateLibrary::record("empty-file", "贴图", file_a);
    empty_file.preview_path = (lib.files() / "wood-a.preview.png").string();
    empty_file.subcategory = " 木纹 ";
    auto seen = DuplicateLibrary::record("seen", "贴图", file_b);
    seen.preview_path = (lib.files() / "wood-b.preview.png").string();
    seen.subcategory = "木纹";
    // This record and the next two have no usable file: a blank path, a path to nothing and a
    // folder. Together with the empty file they make up the four skipped ones.
    auto no_path = DuplicateLibrary::record("no-path", "贴图", "  ");
    no_path.subcategory = "木纹";
    auto missing = DuplicateLibrary::record("missing", "贴图", lib.files() / "gone.bin");
    missing.subcategory = "木纹";
    auto folder = DuplicateLibrary::record("folder", "贴图", lib.files());
    folder.subcategory = "木纹";
    auto p1 = DuplicateLibrary::record("p1", "贴图", lib.file("p1.bin", "12345"));
    p1.subcategory = "木纹";
    auto p2 = DuplicateLibrary::record("p2", "贴图", lib.file("p2.bin", "12345"));
    p2.subcategory = "木纹";
    // Another subcategory and a file of the same length: not examined.
    auto other = DuplicateLibrary::record("other", "贴图", lib.file("o.bin", "12345"));
    other.subcategory = "石材";
    lib.add({empty_file, seen, no_path, missing, folder, p1, p2, other}, true);

    const auto before = lib.stored(true);
    const auto report = lib.checked("贴图", " 木纹 ");
    // Eight records are stored and seven have the wanted subcategory. Skipped records are still
    // part of the scanned number.
    EXPECT_EQ(report.at("scanned"), 7);
    EXPECT_EQ(report.at("skipped"), 4);
    // The empty file's record still groups with "seen" through its preview.
    EXPECT_EQ(group_set(report), (std::set<std::vector<std::string>>{{"p1", "p2"}, {"empty-file", "seen"}}));

    const auto progress = lib.progress();
    // Only p1 and p2 share a length. "seen" is the single file with 10 bytes, so it is not hashed
    // and raises no event.
    ASSERT_EQ(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // `current` counts hashed files from 0 while `total` is the number of scanned records, so
        // here the last event says 1 of 7 and the events do not run up to the total.
        EXPECT_EQ(progress[i].current, i);
        EXPECT_EQ(progress[i].total, 7u);
        EXPECT_EQ(progress[i].title, i == 0 ? "p1" : "p2");
        EXPECT_EQ(progress[i].subcategory, "木纹");
        EXPECT_EQ(progress[i].category, "贴图");
        EXPECT_FALSE(progress[i].all);
    }
    EXPECT_EQ(lib.stored(true), before);  // the check writes nothing
}

// Three equal files, one of them removed after the lengths were taken but before it is read. The
// other two must still group, and the lost one must not be added to `skipped`.
TEST(DuplicateCheck, AFileThatVanishesBeforeHashingDropsOutSilently) {
    DuplicateLibrary lib;
    const auto a = lib.file("a.bin", "abc");
    const auto b = lib.file("b.bin", "abc");
    const auto c = lib.file("c.bin", "abc");
    lib.add({DuplicateLibrary::record("a", "模型", a), DuplicateLibrary::record("b", "模型", b),
             DuplicateLibrary::record("c", "模型", c)},
            false);
    DuplicateCheckHooks hooks;
    // The hook receives the same running number that the progress events carry, so 1 is the second
    // file, which is b.
    hooks.before_hash_record = [&](std::uint64_t current) {
        if (current == 1) fs::remove(b);
    };
    // A direct call does not go through the command, so the test clears the flag that an earlier
    // cancelled check in the same process may have left set.
    duplicate_check_cancel_flag().store(false);
    const auto report = find_duplicate_resources(lib.app(), "模型", "", false, hooks);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->skipped, 0u);
    ASSERT_EQ(report->groups.size(), 1u);
    EXPECT_EQ(report->groups[0].representative.resource_id, "a");
    ASSERT_EQ(report->groups[0].duplicates.size(), 1u);
    EXPECT_EQ(report->groups[0].duplicates[0].file.resource_id, "c");
    // The vanished file still counted in the progress.
    const auto progress = lib.progress();
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back().current, 2u);
}

// Twelve records, most without a file of their own, that cover the distance limit, the aspect
// ratio, the exclusions and the order in which a record's picture paths are tried.
TEST(DuplicateCheck, LookAlikeGroups) {
    DuplicateLibrary lib;
    auto with_preview = [&](const std::string& id, const fs::path& picture, std::uint64_t created = 1) {
        auto r = DuplicateLibrary::record(id, "材质", "", created);
        r.preview_path = picture.string();
        return r;
    };
    // Two bits apart: one group, the duplicate scored 1 − 2/64.
    auto two_a = with_preview("two-a", lib.cells_picture("two-a.png", flip_left({2})), 9);
    auto two_b = with_preview("two-b", lib.cells_picture("two-b.png", flip_left({2}, flip_right({1, 5}))), 3);
    // Seven bits apart: none.
    auto seven_a = with_preview("seven-a", lib.cells_picture("seven-a.png", {}, 12));
    auto seven_b = with_preview("seven-b", lib.cells_picture("seven-b.png", flip_right({0, 1, 2, 3, 4, 5, 6}), 12));
    // Same picture content, other orientation.
    auto wide = with_preview("wide", lib.plain_picture("wide.png", 400, 300));
    auto tall = with_preview("tall", lib.plain_picture("tall.png", 300, 400));
    // Too large, audio, or only pictures of other extensions: never looked at.
    auto huge = with_preview("huge", lib.cells_picture("huge.png", flip_left({7})));
    // One byte above 512 MiB (536,870,912).
    huge.file_size = 536'870'913;
    auto audio = with_preview("audio", lib.cells_picture("audio.png", flip_left({7})));
    audio.asset_type = "audio";
    // The pixels are those of a valid PNG; only the extension .exr keeps the picture out.
    const auto exr_named = lib.cells_picture("odd.png", flip_left({7}));
    fs::copy_file(exr_named, lib.files() / "odd.exr");
    auto odd = with_preview("odd", lib.files() / "odd.exr");
    // The thumbnail comes first: its picture groups; the preview would not.
    auto thumb = with_preview("thumb", lib.plain_picture("thumb-p.png", 300, 400));
    thumb.thumbnail_path = lib.cells_picture("thumb-t.PNG", flip_left({0, 1, 2}), 16).string();
    auto thumb_twin = with_preview("thumb-twin", lib.cells_picture("thumb-twin.png", flip_left({0, 1, 2}), 16));
    // A file path that is a picture serves when no preview does.
    auto file_only = DuplicateLibrary::record("wide-file", "材质", lib.plain_picture("wide2.png", 800, 600));
    lib.add({two_a, two_b, seven_a, seven_b, wide, tall, huge, audio, odd, thumb, thumb_twin, file_only}, false);

    const auto report = lib.checked("材质");
    // Every record except wide-file was made with an empty file path. Skipping concerns the file
    // only, so these records can still be grouped by picture.
    EXPECT_EQ(report.at("skipped"), 11);
    EXPECT_EQ(group_set(report), (std::set<std::vector<std::string>>{
                                     {"two-a", "two-b"}, {"thumb", "thumb-twin"}, {"wide", "wide-file"}}));
    for (const auto& group : report.at("groups")) {
        if (group.at("representative").at("resourceId") == "two-a") {
            // 62 of 64 bits agree, and 62/64 = 0.96875 is exact in binary, so comparing for
            // equality is sound.
            EXPECT_EQ(group.at("duplicates")[0].at("score"), 0.96875);
        }
    }
}

// Shows that a group is built around its first entry: members must be near that entry, not near
// each other, and nearness is not passed on from member to member.
TEST(DuplicateCheck, LookAlikeEntriesCompareWithTheFirstOnlyAndTheListIsCapped) {
    DuplicateLibrary lib;
    auto with_preview = [&](const std::string& id, const fs::path& picture) {
        auto r = DuplicateLibrary::record(id, "模型", "");
        r.preview_path = picture.string();
        return r;
    };
    // Star: a is 4 bits from b and from c, which are 8 apart. Chain (wider cells): d is 4 bits from
    // e, e 3 from f, d 7 from f.
    const auto star_b = flip_left({0, 1, 2, 3});
    const auto star_c = flip_right({0, 1, 2, 3});
    // From d, which has only right row 7 flipped, e adds left rows 4 to 7 (4 bits). f adds right
    // rows 4 to 6 on top, so it is 3 bits from e but 7 from d, and it stays alone although e is
    // near.
    const auto chain_e = flip_left({4, 5, 6, 7}, flip_right({7}));
    const auto chain_f = flip_left({4, 5, 6, 7}, flip_right({4, 5, 6, 7}));
    lib.add({with_preview("a", lib.cells_picture("a.png", {})), with_preview("b", lib.cells_picture("b.png", star_b)),
             with_preview("c", lib.cells_picture("c.png", star_c)),
             with_preview("d", lib.cells_picture("d.png", flip_right({7}), 12)),
             with_preview("e", lib.cells_picture("e.png", chain_e, 12)),
             with_preview("f", lib.cells_picture("f.png", chain_f, 12))},
            false);
    // Confirms the distances in the encoded pictures before the grouping is judged, so a faulty
    // picture is not mistaken for a grouping error.
    ASSERT_EQ(distance(lib.files() / "d.png", lib.files() / "e.png"), 4);
    ASSERT_EQ(distance(lib.files() / "d.png", lib.files() / "f.png"), 7);
    ASSERT_EQ(distance(lib.files() / "b.png", lib.files() / "c.png"), 8);

    const auto report = lib.checked("模型");
    EXPECT_EQ(group_set(report), (std::set<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e"}}));
    EXPECT_EQ(group_ids(report).front(), (std::vector<std::string>{"a", "b", "c"}));

    // With the hash list held to two entries, only a and b are looked at.
    DuplicateCheckHooks hooks;
    // The cap counts entries in record order, so c is not reached and the group a, b, c shrinks to
    // a, b without an error.
    hooks.max_hashed_images = 2;
    duplicate_check_cancel_flag().store(false);
    const auto capped = find_duplicate_resources(lib.app(), "模型", "", false, hooks);
    ASSERT_TRUE(capped) << capped.error();
    ASSERT_EQ(capped->groups.size(), 1u);
    EXPECT_EQ(capped->groups[0].representative.resource_id, "a");
    ASSERT_EQ(capped->groups[0].duplicates.size(), 1u);
    EXPECT_EQ(capped->groups[0].duplicates[0].file.resource_id, "b");
}

// Feeds hand-made groups straight into the sort, with two pairs of complete ties to show that
// their input order is kept.
TEST(DuplicateCheck, GroupsSortByDuplicateCountThenFirstScoreStably) {
    auto group = [](const std::string& id, std::vector<float> scores) {
        DuplicateGroup g;
        g.representative.resource_id = id;
        for (float s : scores) g.duplicates.push_back({LocalResourceFile{}, s});
        return g;
    };
    std::vector<DuplicateGroup> groups = {group("one-low", {0.9f}), group("one-high", {1.0f}),
                                          group("two", {0.92f, 1.0f}), group("one-low-2", {0.9f}),
                                          group("one-high-2", {1.0f})};
    sort_duplicate_groups(groups);
    std::vector<std::string> order;
    for (const auto& g : groups) order.push_back(g.representative.resource_id);
    // "two" leads by its number of duplicates although its first score, 0.92, is below the 1.0 of
    // others. Among groups with one duplicate the higher score comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"two", "one-high", "one-high-2", "one-low", "one-low-2"}));
}

// Covers which library a category is read from, the refusal of an unsupported category, and what
// `all` overrides.
TEST(DuplicateCheck, CategoriesAndLibraries) {
    DuplicateLibrary lib;
    const auto texture_a = lib.file("tex-a.bin", "texture");
    const auto texture_b = lib.file("tex-b.bin", "texture");
    const auto model_a = lib.file("model-a.bin", "model!");
    const auto model_b = lib.file("model-b.bin", "model!");
    // Textures live in the shared library, models in the workspace's; a model row in the shared
    // library and a texture row in the workspace's are not read.
    lib.add({DuplicateLibrary::record("t-a", "贴图", texture_a), DuplicateLibrary::record("t-b", "贴图", texture_b),
             DuplicateLibrary::record("stray-model", "模型", model_a)},
            true);
    lib.add({DuplicateLibrary::record("m-a", "模型", model_a), DuplicateLibrary::record("m-b", "模型", model_b),
             DuplicateLibrary::record("stray-texture", "贴图", texture_a),
             DuplicateLibrary::record("plugin", "插件", model_a)},
            false);

    EXPECT_EQ(lib.check("插件", "", false), platform::Answer::failure("查重目前支持贴图、音效、材质、模型和 HDR 资源"));
    // " HDRI " is accepted with its blanks and answers an empty report: a supported category
    // without records is a success, not an error.
    const auto hdri = lib.checked(" HDRI ");
    EXPECT_EQ(hdri, nlohmann::json::parse(R"({"groups":[],"scanned":0,"skipped":0})"));

    // With `all` set, neither the unsupported category nor the unknown subcategory restricts the
    // check. The subcategory is still repeated in the progress events, while each event names its
    // record's own category.
    const auto all = lib.checked("插件", "不存在", true);
    EXPECT_EQ(all.at("scanned"), 4);
    EXPECT_EQ(group_set(all), (std::set<std::vector<std::string>>{{"t-a", "t-b"}, {"m-a", "m-b"}}));
    std::vector<std::string> categories;
    for (const auto& p : lib.progress()) {
        EXPECT_TRUE(p.all);
        EXPECT_EQ(p.subcategory, "不存在");
        EXPECT_EQ(p.total, 4u);
        categories.push_back(p.category);
    }
    std::sort(categories.begin(), categories.end());
    EXPECT_EQ(categories, (std::vector<std::string>{"模型", "模型", "贴图", "贴图"}));
}

TEST(DuplicateCheck, RecordLimit) {
    DuplicateLibrary lib;
    std::vector<LocalResourceFile> records;
    // The records have no files, so the refusal comes from their number alone.
    for (int i = 0; i < 4'001; ++i) records.push_back(DuplicateLibrary::record("r" + std::to_string(i), "模型", ""));
    lib.add(records, false);
    EXPECT_EQ(lib.check("模型", "", false),
              platform::Answer::failure("当前分类资源较多（4001 个），为避免卡顿请先按子分类分批查重"));
    // The whole-library check counts over all its categories and has a message of its own, which
    // advises splitting by category rather than by subcategory.
    EXPECT_EQ(lib.check("", "", true),
              platform::Answer::failure("全库资源较多（4001 个），为避免卡顿请先按分类分批查重"));
    EXPECT_TRUE(lib.progress().empty());
}

// ---- the check as one loop over the records, one file after another ----------------------
//
// The oracle below follows the check's steps literally: every record of the library read and
// filtered by category here, every file hashed and every picture decoded in record order on the
// calling thread. The check must answer exactly what it answers, with the same progress events.

namespace one_by_one {

// Categories in the order a whole-library check walks them. The order matters, because it sets the
// record order, which in turn decides the order of progress events and the candidates for
// look-alike groups.
constexpr std::array<const char*, 5> main_categories = {"贴图", "音效", "材质", "模型", "HDR"};

// Record order here is the database's read order, filtered but not sorted. With `all` the
// categories follow one another and the subcategory is ignored.
std::vector<LocalResourceFile> records_of(std::string_view category, std::string_view subcategory, bool all) {
    std::vector<LocalResourceFile> records;
    // The category name chooses the library, and the folders come from the global configuration,
    // so this works only while a sandbox with that configuration is alive.
    const auto read = [](std::string_view name) {
        auto db = library::open_resource_database(library::is_shared_category(name) ? base::shared_library_dir()
                                                                                    : base::active_workspace_dir());
        EXPECT_TRUE(db) << db.error();
        auto all_records = library::read_all_resource_records(db->get());
        EXPECT_TRUE(all_records) << all_records.error();
        return *all_records;
    };
    if (all) {
        for (const char* name : main_categories)
            for (auto& r : read(name))
                if (r.category == name) records.push_back(r);
        return records;
    }
    // Blanks are trimmed from both sides of the comparison, and an empty subcategory means no
    // filter. The category itself is compared as given, so callers must pass it without blanks.
    const auto wanted = base::trim_unicode_whitespace(subcategory);
    for (auto& r : read(category))
        if (r.category == category && (wanted.empty() || base::trim_unicode_whitespace(r.subcategory) == wanted))
            records.push_back(r);
    return records;
}

// The file's length if it can take part in the content comparison. A blank path, a missing file,
// anything that is not a regular file and an empty file give no value, which the caller counts as
// skipped.
std::optional<std::uint64_t> usable_length(const std::string& file_path) {
    const std::string path(base::trim_unicode_whitespace(file_path));
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Returns the first of thumbnail, preview and file that is an existing regular file with an
// accepted extension. Whether it decodes is not tested here: a broken thumbnail takes the record
// out and the preview is not tried instead.
std::optional<std::string> picture_of(const LocalResourceFile& r) {
    static const std::set<std::string> extensions = {"jpeg", "webp", "tiff", "jpg", "png",
                                                     "bmp",  "gif",  "tif",  "tga", "dds"};
    for (const std::string* path : {&r.thumbnail_path, &r.preview_path, &r.file_path}) {
        const std::string trimmed(base::trim_unicode_whitespace(*path));
        struct stat info {};
        if (trimmed.empty() || ::stat(trimmed.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (extensions.contains(base::lowercase_extension(trimmed))) return trimmed;
    }
    return std::nullopt;
}

// What one run produces: the report and the events it would have raised, in order.
struct Answer {
    DuplicateCheckReport report;
    std::vector<DuplicateCheckProgress> progress;
};

// Groups by content first, then by picture among the records left over, and sorts at the end. It
// shares image_fingerprint, look_alike_groups and sort_duplicate_groups with the check, so it
// verifies the steps around those functions and not the functions themselves.
Answer check(std::string_view category, std::string_view subcategory, bool all) {
    Answer answer;
    const auto records = records_of(category, subcategory, all);
    answer.report.scanned = records.size();
    // An ordered map, so lengths are visited from the shortest up, and the members of a length
    // stay in record order. Both show in the order of the progress events.
    std::map<std::uint64_t, std::vector<std::size_t>> by_length;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (const auto length = usable_length(records[i].file_path))
            by_length[*length].push_back(i);
        else
            ++answer.report.skipped;
    }
    std::vector<bool> grouped(records.size(), false);
    std::uint64_t current = 0;
    for (const auto& [length, members] : by_length) {
        if (members.size() < 2) continue;
        std::map<std::string, std::vector<std::size_t>> by_digest;
        for (const std::size_t i : members) {
            // The event is recorded before the file is read, so a file that then fails to hash has
            // still been counted.
            answer.progress.push_back({current++, records.size(), records[i].title,
                                       std::string(base::trim_unicode_whitespace(subcategory)),
                                       all ? records[i].category : std::string(category), all});
            if (auto digest = base::file_sha256_hex(std::string(base::trim_unicode_whitespace(records[i].file_path))))
                by_digest[*digest].push_back(i);
        }
        for (auto& [digest, same] : by_digest) {
            if (same.size() < 2) continue;
            // Oldest first, with the creation time compared as unsigned and ties broken by title
            // bytes. The stable sort leaves records that tie on both in record order.
            std::stable_sort(same.begin(), same.end(), [&](std::size_t a, std::size_t b) {
                const auto ca = static_cast<std::uint64_t>(records[a].created_at);
                const auto cb = static_cast<std::uint64_t>(records[b].created_at);
                return ca != cb ? ca < cb : records[a].title < records[b].title;
            });
            DuplicateGroup group;
            group.representative = records[same.front()];
            for (std::size_t k = 1; k < same.size(); ++k) group.duplicates.push_back({records[same[k]], 1.0f});
            // Marks the representative as well as the duplicates, so no member of an exact group
            // can appear again in a look-alike group.
            for (const std::size_t i : same) grouped[i] = true;
            answer.report.groups.push_back(std::move(group));
        }
    }
    std::vector<LookAlikeCandidate> candidates;
    // The loop ends once the list is full, and only pictures that gave a fingerprint count towards
    // the limit.
    for (std::size_t i = 0; i < records.size() && candidates.size() < duplicate_check_max_hashed_images; ++i) {
        const auto& r = records[i];
        if (grouped[i] || r.file_size > duplicate_check_max_image_file_size || r.category == "音效" ||
            r.asset_type == "audio")
            continue;
        // A candidate carries its index into `records`, which is why look_alike_groups receives
        // both lists.
        if (const auto picture = picture_of(r))
            if (const auto fingerprint = image_fingerprint(*picture)) candidates.push_back({i, *fingerprint});
    }
    auto similar = look_alike_groups(records, candidates);
    std::move(similar.begin(), similar.end(), std::back_inserter(answer.report.groups));
    sort_duplicate_groups(answer.report.groups);
    return answer;
}

}  // namespace one_by_one

// A library with something of everything the check looks at: files of several lengths (some of
// several read blocks) with identical and different content, records sharing one file, missing
// and empty files, pictures that look alike in PNG and JPEG as thumbnails, previews or files,
// other categories, subcategories with blanks, audio, and creation times that tie.
void fill_mixed_library(DuplicateLibrary& lib) {
    std::mt19937 random(2024);
    // The same length and seed give the same bytes, which is how files with equal content are
    // made. The seed is separate from the generator above, so file contents do not shift its
    // sequence.
    const auto bytes = [&](std::size_t length, std::uint32_t seed) {
        std::mt19937 content(seed);
        std::string text(length, '\0');
        for (auto& c : text) c = static_cast<char>(content() % 256);
        return text;
    };
    // Four of these pass 64 KiB, and some end one byte after a round size: 65,537 is 64 KiB + 1
    // and 2,621,441 is 2.5 MiB + 1, so a last block with a single byte occurs.
    const std::array<std::size_t, 6> lengths = {17, 4'096, 65'537, 1'048'576, 2'621'441, 3'000'000};
    std::vector<LocalResourceFile> workspace;
    std::vector<LocalResourceFile> shared;
    const std::array<const char*, 4> subcategories = {"", "木纹", " 木纹 ", "石材"};
    for (int i = 0; i < 90; ++i) {
        // Two files are equal only when length and seed both agree, and the length repeats every 6
        // places while the shared seeds repeat every 9. Equal files therefore lie 18 places apart:
        // f0, f18, f36, f54 and f72 all hold the same 17 bytes from seed 0.
        const std::size_t length = lengths[static_cast<std::size_t>(i) % lengths.size()];
        // Every third file repeats the content of the one three places before it.
        const auto seed = static_cast<std::uint32_t>(i % 9 < 3 ? i % 9 : i);
        const std::string category = i % 5 == 0 ? "音效" : (i % 7 == 0 ? "材质" : "模型");
        // Creation times 0 to 3 collide often, and every fourth title is "same", so the title
        // order and the stable order are both put to use.
        auto r = DuplicateLibrary::record("f" + std::to_string(i), category,
                                          lib.file("f" + std::to_string(i) + ".bin", bytes(length, seed)),
                                          static_cast<std::uint64_t>(random() % 4));
        r.title = i % 4 == 0 ? "same" : "t" + std::to_string(i % 13);
        r.subcategory = subcategories[static_cast<std::size_t>(i) % subcategories.size()];
        if (i % 6 == 0) r.asset_type = "audio";
        workspace.push_back(r);
    }
    // Records that name one file, a missing file, an empty file and no file.
    for (int i = 0; i < 3; ++i)
        workspace.push_back(DuplicateLibrary::record("one-" + std::to_string(i), "模型", lib.files() / "f1.bin", 5));
    workspace.push_back(DuplicateLibrary::record("gone", "模型", lib.files() / "gone.bin"));
    workspace.push_back(DuplicateLibrary::record("empty", "模型", lib.file("empty.bin", "")));
    workspace.push_back(DuplicateLibrary::record("none", "模型", "  "));
    // Pictures: families of cells pictures a few bits apart, as thumbnails, previews or the file.
    for (int i = 0; i < 40; ++i) {
        Cells cells;
        for (int row = 0; row < 8; ++row) {
            cells.left[static_cast<std::size_t>(row)] = (random() % 4) == 0;
            cells.right[static_cast<std::size_t>(row)] = (random() % 5) == 0;
        }
        const std::string name = "p" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : ".png");
        // The width follows i % 4 and gives four aspect ratios, so look-alikes can only form
        // within one of these families.
        const auto picture = lib.cells_picture(name, cells, 8 + (i % 4) * 4);
        auto r = DuplicateLibrary::record("pic-" + std::to_string(i), i % 2 == 0 ? "模型" : "材质", "",
                                          static_cast<std::uint64_t>(random() % 3));
        if (i % 3 == 0)
            r.thumbnail_path = picture.string();
        else if (i % 3 == 1)
            r.preview_path = picture.string();
        else
            r.file_path = picture.string();
        // Must come after the assignments above. For pictures stored as preview or file it forces
        // the step past a missing thumbnail; for i = 0 and 24 it replaces the only picture path,
        // so those records have no picture at all.
        if (i % 8 == 0) r.thumbnail_path = (lib.files() / "missing-thumb.png").string();
        if (i % 11 == 0) r.file_size = duplicate_check_max_image_file_size + 1;
        r.subcategory = subcategories[static_cast<std::size_t>(i) % subcategories.size()];
        workspace.push_back(r);
    }
    // Textures in the shared library, beside their own files.
    for (int i = 0; i < 12; ++i) {
        const std::string stem = "tex" + std::to_string(i);
        // Twelve files with four different contents, three of each. The ones from seed 1 equal
        // f1.bin in the workspace (4,096 bytes, seed 1), so a check over everything forms a group
        // across both libraries.
        auto r = DuplicateLibrary::record(stem, "贴图", lib.file(stem + ".bin", bytes(4'096, static_cast<std::uint32_t>(i % 4))));
        fs::copy_file(lib.cells_picture(stem + "-source.png", flip_left({i % 8})), lib.files() / (stem + ".preview.png"));
        r.preview_path = (lib.files() / (stem + ".preview.png")).string();
        shared.push_back(r);
    }
    lib.add(workspace, false);
    lib.add(shared, true);
}

// Runs the check and the sequential version on the same library for several selections and
// requires the same report and the same events.
TEST(DuplicateCheck, AnswersWhatTheOneByOneCheckAnswers) {
    DuplicateLibrary lib;
    fill_mixed_library(lib);
    // Names are written without surrounding blanks, because the sequential version compares the
    // category as given.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"模型", "", false}, {"模型", "木纹", false}, {"材质", "", false},
        {"贴图", "", false}, {"音效", "", false},     {"", "", true}};
    std::size_t groups_seen = 0;
    for (const auto& [category, subcategory, all] : cases) {
        SCOPED_TRACE(category + " / " + subcategory + (all ? " / all" : ""));
        // The shell keeps the events of all cases, so the number seen before the run marks where
        // this case's events begin.
        const std::size_t events_before = lib.progress().size();
        duplicate_check_cancel_flag().store(false);
        const auto report = find_duplicate_resources(lib.app(), category, subcategory, all);
        ASSERT_TRUE(report) << report.error();
        const auto expected = one_by_one::check(category, subcategory, all);
        // Comparing the JSON text covers all serialized fields, including the order of groups and
        // duplicates.
        EXPECT_EQ(json::to_compact(*report), json::to_compact(expected.report));
        const auto progress = lib.progress();
        EXPECT_EQ(std::vector<DuplicateCheckProgress>(progress.begin() + static_cast<std::ptrdiff_t>(events_before),
                                                      progress.end()),
                  expected.progress);
        groups_seen += report->groups.size();
    }
    // Guards against an agreement that means nothing: two empty reports would be equal as well.
    EXPECT_GT(groups_seen, 10u);  // the fixture does form groups of both kinds
}

// Compares the samples behind the hash with a straightforward resize, bit for bit. Floating-point
// sums depend on the order of additions, so a faster version must add in the same order to pass.
TEST(DuplicateCheckHash, TheResizeSumsEverySourceRowFromTheTopDown) {
    // The resize as one output row at a time, each over its source rows, one value at a time.
    const auto one_row_at_a_time = [](int width, int height, int channels, const std::uint8_t* pixels) {
        // For each output position, the first source index and the normalized weights of a
        // triangle filter. Example for 64 to 8: the scale is 8, position 0 is centred at 4 and
        // reads source indexes 0 to 11, with the part below 0 cut off.
        const auto taps = [](int in, int out) {
            std::vector<std::pair<int, std::vector<float>>> result;
            const float scale = static_cast<float>(in) / static_cast<float>(out);
            // The radius is at least one source pixel, so enlarging, as from 4 to 9 columns, still
            // finds a source pixel to read.
            const float radius = std::max(scale, 1.0f);
            for (int o = 0; o < out; ++o) {
                const float centre = (static_cast<float>(o) + 0.5f) * scale;
                const int left = std::max(0, static_cast<int>(std::floor(centre - radius)));
                const int right = std::min(in, static_cast<int>(std::ceil(centre + radius)));
                std::vector<float> weights;
                float sum = 0.0f;
                for (int i = left; i < right; ++i) {
                    weights.push_back(std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) + 0.5f - centre) / radius)));
                    sum += weights.back();
                }
                // Dividing by the sum keeps the brightness at the edges, where part of the
                // triangle falls outside the picture.
                for (auto& w : weights) w /= sum;
                result.emplace_back(left, std::move(weights));
            }
            return result;
        };
        const auto rows = taps(height, 8);
        const auto columns = taps(width, 9);
        const auto stride = static_cast<std::size_t>(width * channels);
        // First pass: height to 8 rows at full width, with source rows added from the top down.
        // The second pass reduces these rows to 9 columns, so swapping the passes would round
        // differently.
        std::vector<float> tall(8 * stride, 0.0f);
        for (int o = 0; o < 8; ++o)
            for (std::size_t k = 0; k < rows[static_cast<std::size_t>(o)].second.size(); ++k)
                for (std::size_t x = 0; x < stride; ++x)
                    tall[static_cast<std::size_t>(o) * stride + x] +=
                        rows[static_cast<std::size_t>(o)].second[k] *
                        static_cast<float>(pixels[static_cast<std::size_t>(rows[static_cast<std::size_t>(o)].first +
                                                                           static_cast<int>(k)) * stride + x]);
        std::vector<float> small(static_cast<std::size_t>(72 * channels), 0.0f);
        for (int r = 0; r < 8; ++r)
            for (int o = 0; o < 9; ++o)
                for (std::size_t k = 0; k < columns[static_cast<std::size_t>(o)].second.size(); ++k)
                    for (int c = 0; c < channels; ++c)
                        small[static_cast<std::size_t>((r * 9 + o) * channels + c)] +=
                            columns[static_cast<std::size_t>(o)].second[k] *
                            tall[static_cast<std::size_t>(r) * stride +
                                 static_cast<std::size_t>((columns[static_cast<std::size_t>(o)].first + static_cast<int>(k)) *
                                                          channels + c)];
        return small;
    };
    std::mt19937 random(3);
    // 9 × 8 is already the target size, 4 × 3 is enlarged both ways, and 1,000 × 7 shrinks across
    // while it grows in height.
    for (const auto& [width, height] : {std::pair{9, 8}, std::pair{10, 9}, std::pair{17, 13}, std::pair{4, 3},
                                        std::pair{64, 48}, std::pair{333, 251}, std::pair{1'000, 7},
                                        std::pair{2'048, 40}}) {
        for (const int channels : {1, 3}) {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * channels));
            for (auto& p : pixels) p = static_cast<std::uint8_t>(random() % 256);
            const auto expected = one_row_at_a_time(width, height, channels, pixels.data());
            const auto samples = difference_hash_samples(width, height, channels, pixels.data());
            ASSERT_EQ(samples.size(), expected.size());
            for (std::size_t i = 0; i < samples.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(samples[i]), std::bit_cast<std::uint32_t>(expected[i]))
                    << width << " x " << height << " × " << channels << " sample " << i;
        }
    }
}

// Three length groups, visited shortest first: a pair, a triple, then another pair.
class CancelledCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<LocalResourceFile> records;
        for (const char* id : {"pair-1", "pair-2"}) records.push_back(record(id, "ab"));
        for (const char* id : {"triple-1", "triple-2", "triple-3"}) records.push_back(record(id, "abc"));
        for (const char* id : {"late-1", "late-2"}) records.push_back(record(id, "abcd"));
        records.push_back(DuplicateLibrary::record("no-file", "模型", ""));
        auto a = DuplicateLibrary::record("look-a", "模型", "");
        a.preview_path = lib_.cells_picture("look-a.png", {}).string();
        auto b = DuplicateLibrary::record("look-b", "模型", "");
        b.preview_path = lib_.cells_picture("look-b.png", {}).string();
        records.push_back(a);
        records.push_back(b);
        lib_.add(records, false);
    }

    // The id also serves as file name, and the content's length decides the length group.
    LocalResourceFile record(const std::string& id, const std::string& content) {
        return DuplicateLibrary::record(id, "模型", lib_.file(id, content));
    }

    // Keeps the report's order, since both cancel tests depend on seeing it unsorted.
    static std::vector<std::string> representatives(const DuplicateCheckReport& report) {
        std::vector<std::string> ids;
        for (const auto& g : report.groups) ids.push_back(g.representative.resource_id);
        return ids;
    }

    DuplicateLibrary lib_;
};

// A cancelled check succeeds with what it has. The test also makes sure that neither the records
// nor the files were changed on the way.
TEST_F(CancelledCheck, DuringHashingAnswersTheGroupsFoundSoFarUnsorted) {
    std::map<fs::path, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(lib_.files())) times[entry.path()] = entry.last_write_time();
    const auto before = lib_.stored(false);

    DuplicateCheckHooks hooks;
    hooks.before_hash_record = [](std::uint64_t current) {
        // Number 5 is late-1, the first file of the last length group. By then the pair and the
        // triple are complete, so exactly these two are reported and the look-alike phase does not
        // add a group.
        if (current == 5) duplicate_check_cancel_flag().store(true);
    };
    duplicate_check_cancel_flag().store(false);
    const auto report = find_duplicate_resources(lib_.app(), "模型", "", false, hooks);
    ASSERT_TRUE(report) << report.error();
    // Sorting would put triple-1 first because of its two duplicates. pair-1 in front shows that
    // the groups are still in the order they were found.
    EXPECT_EQ(representatives(*report), (std::vector<std::string>{"pair-1", "triple-1"}));
    EXPECT_EQ(report->scanned, 10u);
    // The number is complete despite the cancel, because unusable files are sorted out before the
    // first one is hashed.
    EXPECT_EQ(report->skipped, 3u);  // no file, and the two picture-only records

    EXPECT_EQ(lib_.stored(false), before);
    for (const auto& [path, time] : times) EXPECT_EQ(fs::last_write_time(path), time) << path;
}

TEST_F(CancelledCheck, DuringTheLookAlikePhaseAnswersTheExactGroupsUnsorted) {
    DuplicateCheckHooks hooks;
    // Sets the flag just before it is tested for a picture, after all hashing is done. All three
    // exact groups are therefore present, and look-a with look-b is missing.
    hooks.before_image_cancel_check = [](std::size_t) { duplicate_check_cancel_flag().store(true); };
    duplicate_check_cancel_flag().store(false);
    const auto report = find_duplicate_resources(lib_.app(), "模型", "", false, hooks);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(representatives(*report), (std::vector<std::string>{"pair-1", "triple-1", "late-1"}));
    EXPECT_EQ(report->skipped, 3u);
}

// Goes through the commands, where a cancel request left over from before must not stop the next
// check. The complete and sorted report, with the triple in front and the look-alikes included,
// shows that it ran to the end.
TEST_F(CancelledCheck, ACancelBeforeTheCheckHasNoEffect) {
    EXPECT_EQ(lib_.runner().call("cancel_duplicate_resource_check", nlohmann::json::object()),
              platform::Answer::success("null"));
    const auto report = lib_.checked("模型");
    EXPECT_EQ(group_ids(report).front(), (std::vector<std::string>{"triple-1", "triple-2", "triple-3"}));
    EXPECT_EQ(group_set(report), (std::set<std::vector<std::string>>{{"pair-1", "pair-2"},
                                                                     {"triple-1", "triple-2", "triple-3"},
                                                                     {"late-1", "late-2"},
                                                                     {"look-a", "look-b"}}));
}

}  // namespace
}  // namespace vantorel::search
