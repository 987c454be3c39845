/*
 * Tests the whole similar-image search, from a query picture given as a path or data URL to a
 * ranked list of library records. SearchLibrary sets up a temporary library with a tiny model and
 * one-colour previews; tests add records to the shared or workspace database, run a search and
 * inspect both the result and the stored embeddings. Hooks passed into a search count model runs
 * or pause it at a chosen candidate, which makes caching and cancellation observable. Searches
 * share one lock and one cancel flag for the whole process, so several tests depend on the order
 * in which these are set and released.
 */
#include "search/similar_image_search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/base64_text.hpp"
#include "library/store/library_database.hpp"
#include "preview/files/image_library.hpp"
#include "search/embedding_cache.hpp"
#include "search/register_commands.hpp"
#include "search/visual_search_model.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;
using Colour = std::array<std::uint8_t, 3>;

constexpr Colour red{220, 30, 30};
constexpr Colour green{30, 200, 40};
constexpr Colour blue{20, 40, 230};

fs::path fixture_model() { return fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx"; }

// A sandboxed library with the tiny model installed (or not) and a folder of preview pictures.
class SearchLibrary {
public:
    // The model configuration is replaced even when no model file is copied, so a library without
    // a model differs from the normal one just by the missing file.
    explicit SearchLibrary(bool with_model = true) : config_(model_config()) {
        if (with_model) {
            fs::create_directories(sandbox_.config().config_dir() / "models");
            fs::copy_file(fixture_model(), sandbox_.config().config_dir() / "models" / "clip-vit-b32-vision.onnx");
        }
        fs::create_directories(pictures());
    }

    fs::path pictures() const { return sandbox_.library_root() / "pictures"; }

    // An 8 × 8 PNG of one colour.
    fs::path picture(const std::string& name, Colour colour) const {
        const fs::path file = pictures() / (name + ".png");
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 64; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
        auto library = preview::image_library();
        if (!library) throw std::runtime_error(library.error());
        // Throws instead of using a gtest assertion, because the fatal ones can only be used in
        // functions that return void.
        if (auto written = (*library)->write_file(file, "png", 8, 8, 3, pixels.data(), ""); !written)
            throw std::runtime_error(written.error());
        return file;
    }

    static LocalResourceFile record(std::string id, std::string category, const fs::path& preview) {
        LocalResourceFile r;
        r.resource_id = std::move(id);
        r.title = r.resource_id;
        r.category = std::move(category);
        // A shared resource may only show its own file or previews beside it named after it.
        r.file_path = preview.empty() ? "/library/" + r.resource_id : preview.string();
        r.preview_path = preview.string();
        return r;
    }

    // Writes the records into the library that holds their category.
    void add(const std::vector<LocalResourceFile>& records, bool shared) const {
        test::write_records(shared ? sandbox_.make_shared() : sandbox_.make_workspace("blender"), records,
                            {.one_transaction = true, .invalidate_caches = true});
    }

    // Opens the database anew for each count, so it sees what a finished search has stored on
    // disk. The query has to yield at least one row, as count(*) does even for an empty table.
    std::int64_t count(bool shared, const std::string& sql) const {
        auto db = library::open_resource_database(shared ? sandbox_.shared_dir() : sandbox_.active_dir());
        EXPECT_TRUE(db) << db.error();
        auto statement = library::SqliteStatement::prepare(db->get(), sql);
        EXPECT_TRUE(statement) << statement.error();
        EXPECT_EQ(statement->step(), SQLITE_ROW);
        return sqlite3_column_int64(statement->get(), 0);
    }

private:
    static VisualSearchModelConfig model_config() {
        VisualSearchModelConfig config;
        // Takes the expected size from the fixture itself, so that the tiny file installed by the
        // constructor matches it.
        config.expected_size = fs::file_size(fixture_model());
        return config;
    }
    test::LibrarySandbox sandbox_;
    // Declared after the sandbox, so it is destroyed first and the model configuration is restored
    // while the sandbox still exists.
    ScopedVisualSearchModelConfig config_;
};

// Texture records of the given ids sharing one preview.
std::vector<LocalResourceFile> textures(std::initializer_list<const char*> ids, const fs::path& preview) {
    std::vector<LocalResourceFile> records;
    for (const char* id : ids) records.push_back(SearchLibrary::record(id, "贴图", preview));
    return records;
}

// The header comes without its comma, as in "data:image/png;base64"; the comma and the encoded
// file are added here.
std::string data_url(const std::string& header, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return header + "," + base::encode_base64(std::string(std::istreambuf_iterator<char>(in), {}));
}

struct Counters {
    int sessions = 0;
    int runs = 0;
    // The hooks keep a pointer to this object, so it must outlive the search they are passed to.
    SimilarImageSearchHooks hooks() {
        SimilarImageSearchHooks h;
        h.on_session_created = [this] { ++sessions; };
        h.on_model_run = [this] { ++runs; };
        return h;
    }
};

// Keeps the order of the matches, so a test can compare the ranking as well as the members.
std::vector<std::string> ids(const std::vector<VisualSearchMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.file.resource_id);
    return out;
}

TEST(SimilarImageSearch, VisualSearchKinds) {
    for (const char* kind : {"hdr", "model", "texture"}) EXPECT_TRUE(is_visual_search_kind(kind)) << kind;
    // The comparison is exact: "Texture" with a capital is refused although "texture" is accepted.
    for (const char* kind : {"material", "audio", "image", "Texture", ""}) EXPECT_FALSE(is_visual_search_kind(kind)) << kind;
}

TEST(SimilarImageSearch, RefusalsComeInOrder) {
    {
        SearchLibrary without_model(false);
        // Several things are wrong at once here, and the message shows which check comes first:
        // the category before the model, then the model before the query image. The block ends
        // before the next library is made, so the two sandboxes do not overlap.
        EXPECT_EQ(run_similar_image_search("材质", "", "").error(),
                  "以图搜图目前仅支持贴图、HDRI 和模型预览，材质暂不支持");
        EXPECT_EQ(run_similar_image_search("贴图", "", "").error(), "智能搜图 AI 组件尚未下载，请确认下载后再搜索");
    }
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    struct Case {
        const char* name;
        std::string data;
        const char* message;
    };
    // Each entry breaks one part of the data URL: the comma, the image type, the base64 marker, or
    // the encoded text, where a line break and missing padding are both refused. The blank path
    // passed below counts as no path, so the data is what gets examined.
    const std::vector<Case> cases = {
        {"no comma", "data:image/png;base64", "选择的图片数据无效"},
        {"not an image", "data:text/plain;base64,aGVsbG8=", "请选择 PNG、JPG、WebP 等图片文件"},
        {"not base64", "data:image/png,aGVsbG8=", "请选择 PNG、JPG、WebP 等图片文件"},
        {"line break", "data:image/png;base64,aGVs\nbG8=", "读取选择的图片失败"},
        {"no padding", "data:image/png;base64,aGVsbG8", "读取选择的图片失败"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_similar_image_search("贴图", c.data, "  ").error(), c.message) << c.name;

    // Records, but none with an existing preview: no model session is made.
    lib.add({SearchLibrary::record("gone", "贴图", lib.pictures() / "gone.png"),
             SearchLibrary::record("blank", "贴图", "  ")},
            true);
    Counters counters;
    EXPECT_EQ(search_similar_images("贴图", "", red_png.string(), counters.hooks()).error(),
              "当前分类没有可用于以图搜图的预览图");
    EXPECT_EQ(counters.sessions, 0);
}

TEST(SimilarImageSearch, QueryImageSourcesAndCandidates) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    auto render_missing = SearchLibrary::record("render-missing", "模型", red_png);
    // A render preview that does not exist drops the record, even though its ordinary preview does
    // exist; there is no falling back from one to the other.
    render_missing.render_preview_path = (lib.pictures() / "missing.png").string();
    auto thumbnail_only = SearchLibrary::record("thumbnail-only", "模型", "");
    // A thumbnail serves when there is no preview, and blanks around its path are trimmed.
    thumbnail_only.thumbnail_path = " " + red_png.string() + " ";
    auto material = SearchLibrary::record("material-kind", "模型", red_png);
    // The asset type excludes this record although its category matches. The record with a
    // trailing blank in its category is left out too, as categories are compared untrimmed.
    material.asset_type = "material";
    lib.add({SearchLibrary::record("red", "模型", red_png), render_missing, thumbnail_only, material,
             SearchLibrary::record("untrimmed-category", "模型 ", red_png)},
            false);

    const std::string png_url = data_url("data:image/png;base64", red_png);
    struct Case {
        const char* name;
        std::string data;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"the path wins over bad data", "nonsense", "  " + red_png.string() + "\t"},
        {"a path of blanks uses the data", png_url, " \t "},
        {"the data alone", png_url, ""},
    };
    for (const auto& c : cases) {
        const auto found = run_similar_image_search("模型", c.data, c.path);
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        auto found_ids = ids(*found);
        // Both matches show the same picture and therefore score the same, so they are sorted here
        // to keep the test independent of how ties are ordered.
        std::sort(found_ids.begin(), found_ids.end());
        EXPECT_EQ(found_ids, (std::vector<std::string>{"red", "thumbnail-only"})) << c.name;
    }
    EXPECT_FALSE(run_similar_image_search("模型", "", (lib.pictures() / "missing.png").string()));
}

TEST(SimilarImageSearch, UnreadablePreviewsGiveAnEmptyList) {
    SearchLibrary lib;
    const fs::path broken = lib.pictures() / "broken.png";
    // The file exists, so both records count as candidates and the search does not stop with the
    // error for missing previews. Decoding then fails for each, which skips the record without
    // failing the search.
    std::ofstream(broken) << "not a picture";
    lib.add({SearchLibrary::record("a", "模型", broken), SearchLibrary::record("b", "模型", broken)}, false);
    const auto found = run_similar_image_search("模型", "", lib.picture("q", red).string());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
}

TEST(SimilarImageSearch, RanksTheMatchingPreviewFirstAndUsesTheCache) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    const auto reddish_png = lib.picture("reddish", Colour{200, 45, 40});
    lib.add({SearchLibrary::record("blue", "模型", lib.picture("blue", blue)),
             SearchLibrary::record("reddish", "模型", reddish_png), SearchLibrary::record("red", "模型", red_png),
             SearchLibrary::record("green", "模型", lib.picture("green", green))},
            false);
    // The same category in the shared library is not searched for a model category.
    lib.add({SearchLibrary::record("shared-red", "模型", red_png)}, true);

    Counters first;
    const auto found = run_similar_image_search("模型", "", red_png.string(), first.hooks());
    ASSERT_TRUE(found) << found.error();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].file.resource_id, "red");
    // The query and this preview are the same file, so their unit vectors are equal and the score
    // is 1.
    EXPECT_FLOAT_EQ((*found)[0].score, 1.0f);
    for (std::size_t i = 0; i < found->size(); ++i) {
        // Matches below 0.9 must not be listed, so the result may hold fewer than the four
        // records.
        EXPECT_GE((*found)[i].score, 0.9f);
        if (i > 0) {
            EXPECT_GE((*found)[i - 1].score, (*found)[i].score);
        }
        EXPECT_NE((*found)[i].file.resource_id, "shared-red");
    }
    EXPECT_EQ(first.sessions, 1);
    EXPECT_EQ(first.runs, 5);  // the query and four previews

    Counters again;
    EXPECT_EQ(ids(run_similar_image_search("模型", "", red_png.string(), again.hooks()).value()), ids(*found));
    // The four previews now come from the stored embeddings, which leaves one run for the query.
    // The ranking must not change because of it.
    EXPECT_EQ(again.runs, 1);

    // Moves only the modification time; the pixels stay the same. That alone must make the stored
    // embedding stale, so the next search runs the model twice, for the query and for this
    // preview.
    fs::last_write_time(reddish_png, fs::last_write_time(reddish_png) + std::chrono::hours(1));
    Counters touched;
    ASSERT_TRUE(run_similar_image_search("模型", "", red_png.string(), touched.hooks()));
    EXPECT_EQ(touched.runs, 2);
    // Still one row per record after three searches: a renewed embedding replaces the old one.
    EXPECT_EQ(lib.count(false, "SELECT count(*) FROM visual_search_embeddings"), 4);
    EXPECT_EQ(lib.count(false, "SELECT count(*) FROM visual_search_vectors"), 4);
    EXPECT_EQ(lib.count(true, "SELECT count(*) FROM visual_search_embeddings"), 0);
}

TEST(SimilarImageSearch, TextureCategoriesSearchTheSharedLibrary) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    lib.add({SearchLibrary::record("shared", "贴图", red_png)}, true);
    lib.add({SearchLibrary::record("workspace", "贴图", red_png)}, false);
    // Both libraries hold a match, but a texture category is looked up in the shared one, the
    // reverse of the model category above.
    EXPECT_EQ(ids(run_similar_image_search("贴图", "", red_png.string()).value()), std::vector<std::string>{"shared"});
}

TEST(SimilarImageSearch, AtMost120Results) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    std::vector<LocalResourceFile> records;
    // The records share one preview, so all 300 reach the top score and only the limit can shorten
    // the list.
    for (int i = 0; i < 300; ++i) records.push_back(SearchLibrary::record("r" + std::to_string(i), "HDRI", red_png));
    lib.add(records, true);
    const auto found = run_similar_image_search("HDRI", "", red_png.string());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), 120u);
    for (const auto& match : *found) EXPECT_FLOAT_EQ(match.score, 1.0f);
    // The limit cuts the answer, not the work: embeddings for all 300 records are stored for later
    // searches.
    EXPECT_EQ(lib.count(true, "SELECT count(*) FROM visual_search_vectors"), 300);
}

TEST(SimilarImageSearch, CancellationAndTheLock) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    lib.add(textures({"a", "b", "c"}, red_png), true);

    // A cancel while no search runs does not reach the next one.
    visual_image_search_cancel_flag().store(true);
    // Succeeds although the flag is already raised, so a search has to clear a leftover flag when
    // it begins.
    EXPECT_TRUE(run_similar_image_search("贴图", "", red_png.string()));
    // A fourth record is needed because the hook below waits for index 3, which is the fourth
    // candidate counted from 0.
    lib.add({SearchLibrary::record("d", "贴图", lib.picture("green", green))}, true);

    // The first search pauses at its fourth candidate; a second one queues for the lock; the
    // cancel reaches the first only.
    std::promise<void> paused;
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    SimilarImageSearchHooks pausing;
    // Runs on the thread of the first search. It reports that the pause is reached, then blocks
    // until the test fulfils resume, with the search lock still held.
    pausing.before_candidate = [&](std::size_t i) {
        if (i != 3) return;
        paused.set_value();
        resumed.wait();
    };
    auto first = std::async(std::launch::async, [&] { return run_similar_image_search("贴图", "", red_png.string(), pausing); });
    if (paused.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The search must be released before the test gives up; otherwise get() and the destructor
        // of the future would wait for it forever.
        resume.set_value();
        FAIL() << "the first search never reached its fourth candidate: " << first.get().error();
    }
    // A failed try_lock proves that the paused search holds the lock, so the second search below
    // has to queue.
    EXPECT_FALSE(visual_image_search_lock().try_lock());
    auto second = std::async(std::launch::async, [&] { return run_similar_image_search("贴图", "", red_png.string()); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The flag is raised before the first search is released, so it is certain to be set when that
    // search goes on. The second search was already waiting by then and must still finish, so the
    // cancel may not carry over to the next holder of the lock.
    visual_image_search_cancel_flag().store(true);
    resume.set_value();
    EXPECT_EQ(first.get().error(), "以图搜图已取消。");
    const auto queued = second.get();
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->size(), 3u);  // green is far from red
    // Three embeddings came from the uncancelled search at the start; the fourth is that of the
    // green record.
    EXPECT_EQ(lib.count(true, "SELECT count(*) FROM visual_search_embeddings"), 4);
}

TEST(SimilarImageSearch, CancelledLoopKeepsTheStoredEmbeddings) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    lib.add(textures({"a", "b", "c"}, red_png), true);
    SimilarImageSearchHooks cancelling;
    // The flag goes up just before the third candidate. The two finished ones must stay stored, in
    // both tables, so that repeating the search does not compute them again.
    cancelling.before_candidate = [](std::size_t i) {
        if (i == 2) visual_image_search_cancel_flag().store(true);
    };
    EXPECT_EQ(run_similar_image_search("贴图", "", red_png.string(), cancelling).error(), "以图搜图已取消。");
    EXPECT_EQ(lib.count(true, "SELECT count(*) FROM visual_search_embeddings"), 2);
    EXPECT_EQ(lib.count(true, "SELECT count(*) FROM visual_search_vectors"), 2);
}

TEST(SimilarImageSearch, APoisonedLockIsUsedAllTheSame) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    lib.add({SearchLibrary::record("a", "贴图", red_png)}, true);
    // An earlier failure that left the lock marked as poisoned must not block later searches; the
    // mark is ignored and the search runs normally.
    visual_image_search_lock().poison_for_test();
    EXPECT_EQ(ids(run_similar_image_search("贴图", "", red_png.string()).value()), std::vector<std::string>{"a"});
}

TEST(SimilarImageSearch, Commands) {
    SearchLibrary lib;
    const auto red_png = lib.picture("red", red);
    lib.add({SearchLibrary::record("a", "贴图", red_png)}, true);
    test::CommandRunner runner([](commands::CommandRegistry& registry) { register_commands(registry); });
    // Cancelling with no search running is still a success. It also leaves no trace, since the
    // search command further down completes.
    EXPECT_EQ(runner.call("cancel_visual_image_search", nlohmann::json::object()), platform::Answer::success("null"));
    // A missing argument is reported by name before any search starts; an empty image path, as in
    // the next call, is a valid value.
    EXPECT_EQ(runner.call("search_local_resource_images", {{"category", "贴图"}, {"queryImageData", ""}}),
              platform::Answer::failure("invalid args `queryImagePath` for command `search_local_resource_images`: "
                                        "command search_local_resource_images missing required key queryImagePath"));
    const auto answer = runner.call("search_local_resource_images",
                                    {{"category", "贴图"}, {"queryImageData", ""}, {"queryImagePath", red_png.string()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto json = nlohmann::json::parse(answer.text);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["file"]["resourceId"], "a");
    EXPECT_EQ(json[0]["score"], 1.0);
    // The refusal text of the search reaches the caller unchanged as the failure of the command.
    EXPECT_EQ(runner.call("search_local_resource_images",
                          {{"category", "材质"}, {"queryImageData", ""}, {"queryImagePath", ""}}),
              platform::Answer::failure("以图搜图目前仅支持贴图、HDRI 和模型预览，材质暂不支持"));
}

}  // namespace
}  // namespace vantorel::search
