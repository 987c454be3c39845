/*
 * Checks ensure_texture_previews from the ids it accepts to the records it stores and answers. The
 * fixture writes real resource files with chosen write times, saves their records in a sandboxed
 * library and replaces both preview generators with fakes that log each call and return paths
 * without making images. A test therefore reads three results: the answered records, the logged
 * calls and the records stored afterwards. The local preview queue, the bulk operation flag and
 * the cache usage notes are shared by the whole process, so the fixture resets them around each
 * test. Records must be saved and the fakes installed before the call under test.
 */
#include "preview/texture_previews.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bulk_operation.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/preview_cache_use.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"

namespace {

using vantorel::test::queue_lock;

namespace fs = std::filesystem;
using namespace vantorel;
using preview::PreviewPathTexts;
using vantorel::test::save_records_by_library;

// One call of a preview generator, as the fakes saw it.
struct GeneratorCall {
    std::string generator;  // "generate" or "decode"
    // Tests that fill in a call by hand set this to the record's file path, as it depends on the
    // files the fixture wrote.
    fs::path path;
    std::string kind;  // generate only
    bool beside_file = false;
    bool thumbnail_only = false;  // decode only
    // Whole call lists can be compared at once, so an additional call or a wrong flag fails the
    // test as well as a missing one.
    bool operator==(const GeneratorCall&) const = default;
};

using Answer = std::function<std::expected<PreviewPathTexts, std::string>(const fs::path&, bool thumbnail_only)>;

// The side-file pair of a file ("<stem>.preview-thumb.jpg", "<stem>.preview.jpg"), which the
// library keeps as the resource's own files.
PreviewPathTexts side_pair(const fs::path& file) {
    // The stem drops just the last extension: "t0.png" gives "t0.preview-thumb.jpg" and
    // "t0.preview.jpg" in the same folder. Two files in one folder that differ only by extension
    // would share a pair.
    const auto stem = file.stem().string();
    return {(file.parent_path() / (stem + ".preview-thumb.jpg")).string(),
            (file.parent_path() / (stem + ".preview.jpg")).string()};
}

// Keeps the order of the records, because the tests check the order of the answer too.
std::vector<std::string> preview_ids(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.resource_id);
    return ids;
}

// Fixture with a sandboxed "blender" workspace and a shared library. Tests set answer_ to change
// what the fake generators return and read calls_ to see what was asked of them.
class TexturePreviews : public ::testing::Test {
protected:
    TexturePreviews() {
        sandbox_.make_workspace("blender");
        sandbox_.make_shared();
        reset_process_state();
        // The base lies an hour back so that offsets of 60 seconds either way stay in the past,
        // well clear of the time at which the test runs.
        base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
    }
    // Tasks, flags or usage notes left by this test would otherwise change the outcome of the next
    // one in the same process.
    ~TexturePreviews() override { reset_process_state(); }

    // Also called between the cases of a table, where the constructor does not run again.
    static void reset_process_state() {
        *preview::local_preview_queue().lock_ignoring_poison() = {};
        base::library_bulk_operation_active() = false;
        // The usage notes are cleared only if their lock can be taken; otherwise they are left
        // alone.
        if (auto usage = preview::preview_cache_usage_cache().lock()) (*usage)->last_used.clear();
    }

    fs::path files_dir() { return sandbox_.config().root() / "files"; }

    // Writes a file whose last write lies `offset` seconds after the test's base time.
    fs::path write_file(const fs::path& path, int offset = 0) {
        test::ConfigSandbox::write(path, "bytes of " + path.filename().string());
        // Writing the file stamps it with the current time, so the chosen time has to be set
        // afterwards.
        set_time(path, offset);
        return path;
    }
    void set_time(const fs::path& path, int offset) { fs::last_write_time(path, base_ + std::chrono::seconds(offset)); }

    LocalResourceFile texture(const std::string& id, const std::string& name = "") {
        LocalResourceFile record = test::make_record(id, "贴图", "texture");
        // The file is written at offset 0, the time against which the side files' offsets are
        // measured. It has to exist, since records without a file are left out of the answer.
        record.file_path = write_file(files_dir() / (name.empty() ? id + ".png" : name)).string();
        record.import_mode = "managed";
        return record;
    }
    LocalResourceFile hdr(const std::string& id) {
        LocalResourceFile record = test::make_record(id, "HDR", "hdr");
        record.file_path = write_file(files_dir() / (id + ".hdr")).string();
        record.import_mode = "managed";
        return record;
    }

    // Gives the record its side-file pair, written `thumbnail_offset` / `preview_offset` seconds
    // after the base (none: the field stays empty and no file is written).
    void with_side_pair(LocalResourceFile& record, std::optional<int> thumbnail_offset,
                        std::optional<int> preview_offset) {
        // The pair is derived from file_path, so the record needs its file before this is called.
        const PreviewPathTexts pair = side_pair(record.file_path);
        // The record gets a path only together with a written file. An offset of 60 makes that
        // file a minute newer than the resource, and -60 a minute older.
        if (thumbnail_offset) record.thumbnail_path = write_file(pair.thumbnail, *thumbnail_offset).string();
        if (preview_offset) record.preview_path = write_file(pair.preview, *preview_offset).string();
    }

    // Fakes for both generators that record their calls and answer through `answer` (by default
    // the side-file pair, without the preview for a thumbnail-only decode).
    preview::PreviewGeneratorFakes recording_fakes() {
        preview::PreviewGeneratorFakes fakes;
        // The call is logged before the answer is computed, so a generation that fails is counted
        // as well. Both fakes capture this and must be uninstalled before the fixture goes; the
        // scoped object in each test body sees to that.
        fakes.generate = [this](const fs::path& path, std::string_view kind, bool beside) {
            calls_.push_back({"generate", path, std::string(kind), beside, false});
            // This generator has no thumbnail-only flag, so the default answer is always the full
            // pair.
            return answer_for(path, false);
        };
        fakes.decode = [this](const fs::path& path, bool beside, bool thumbnail_only) {
            calls_.push_back({"decode", path, "", beside, thumbnail_only});
            return answer_for(path, thumbnail_only);
        };
        return fakes;
    }
    std::expected<PreviewPathTexts, std::string> answer_for(const fs::path& path, bool thumbnail_only) {
        // A test's own answer replaces the default completely, including the removal of the
        // preview for thumbnail-only calls.
        if (answer_) return answer_(path, thumbnail_only);
        PreviewPathTexts pair = side_pair(path);
        if (thumbnail_only) pair.preview.clear();
        return pair;
    }

    // Paths in call order, for tests that care about which files were processed and not about the
    // flags.
    std::vector<fs::path> generated_paths() const {
        std::vector<fs::path> paths;
        for (const auto& call : calls_) paths.push_back(call.path);
        return paths;
    }

    // Declared first and so destroyed last, after the members that refer to its files.
    test::LibrarySandbox sandbox_{"blender"};
    fs::file_time_type base_;
    std::vector<GeneratorCall> calls_;
    Answer answer_;
};

TEST_F(TexturePreviews, HandlesAtMostEightDistinctIdsAndIgnoresOtherResources) {
    std::vector<LocalResourceFile> records;
    // Two more textures than the limit of eight, so that the cut-off shows.
    for (int i = 0; i < 10; ++i) records.push_back(texture("t" + std::to_string(i)));
    LocalResourceFile model = test::make_record("model");
    model.file_path = write_file(files_dir() / "model.zip").string();
    LocalResourceFile material = test::make_record("material", "材质", "material");
    material.file_path = write_file(files_dir() / "material.mat").string();
    // The file is written and then removed, which leaves a stored record that points to nothing.
    LocalResourceFile gone = texture("gone");
    fs::remove(gone.file_path);
    records.insert(records.end(), {model, material, gone});
    save_records_by_library(records);
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());

    // Blank and repeated ids do not count; an id is used as given (" t0" names no record).
    auto answered = preview::ensure_texture_previews(
        {"", "t0", " ", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t1", "t7", "t8", "t9"}, false);
    ASSERT_TRUE(answered) << answered.error();
    // The blanks and the second "t0" and "t1" are skipped, so t0 to t7 fill the eight places and
    // t8 and t9 are dropped. Had repeats counted, the list would have ended before t7.
    EXPECT_EQ(preview_ids(*answered), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
    ASSERT_EQ(calls_.size(), 8u);
    EXPECT_EQ(calls_.back().path, fs::path(records[7].file_path));

    // Models, materials, unknown ids and records whose file is gone are left out silently.
    calls_.clear();
    // Five ids stay below the limit, so an empty answer can only come from the ids being left out.
    answered = preview::ensure_texture_previews({"model", "material", "unknown", "gone", " t0"}, false);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->empty());
    EXPECT_TRUE(calls_.empty());

    // A request with nothing but blank ids is a success with an empty answer, not an error.
    answered = preview::ensure_texture_previews({" ", ""}, true);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->empty());
}

// Which stored pairs count as current, and which generator makes the others.
TEST_F(TexturePreviews, DecidesFromFreshnessKindAndThumbnailOnly) {
    // One stored state of a resource, the request made for it and the generator call expected, if
    // any.
    struct Case {
        std::string name;
        std::string kind;         // "texture", "video" (a texture that is a video file) or "hdr"
        std::string thumbnail;    // "none", "file" (the resource file itself), "fresh", "stale"
        std::string preview;      // "none", "fresh", "stale"
        bool linked = false;
        bool thumbnail_only = false;
        std::optional<GeneratorCall> call;  // path filled in below; none: answered as stored
        bool answered_without_preview = false;
    };
    // A thumbnail path that is the resource file itself does not count as a thumbnail, even though
    // it exists. For a thumbnail-only request a texture needs just a current thumbnail, while an
    // HDR still needs a current preview as well. Linked resources ask for no files beside the
    // original, so beside_file is false. Images go to "decode"; HDR and video files go to
    // "generate", and ".MP4" has to be recognised in upper case.
    const std::vector<Case> cases{
        {"thumbnail is the file", "texture", "file", "fresh", false, false, GeneratorCall{"decode", {}, "", true, false}},
        {"thumbnail older than the file", "texture", "stale", "fresh", false, false,
         GeneratorCall{"decode", {}, "", true, false}},
        {"both current", "texture", "fresh", "fresh", false, false, std::nullopt},
        {"thumbnail only, no preview", "texture", "fresh", "none", false, true, std::nullopt, true},
        {"thumbnail only, stale preview", "texture", "fresh", "stale", false, true, std::nullopt, true},
        {"no preview", "texture", "fresh", "none", false, false, GeneratorCall{"decode", {}, "", true, false}},
        {"linked texture, thumbnail only", "texture", "none", "none", true, true,
         GeneratorCall{"decode", {}, "", false, true}},
        {"hdr, stale preview, thumbnail only", "hdr", "fresh", "stale", false, true,
         GeneratorCall{"generate", {}, "hdr", true, false}},
        {"linked hdr", "hdr", "none", "none", true, false, GeneratorCall{"generate", {}, "hdr", false, false}},
        {"video texture", "video", "none", "none", false, true, GeneratorCall{"generate", {}, "texture", true, false}},
    };
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one library and one folder, so each needs an id and file name of its
        // own.
        const std::string id = "r" + std::to_string(n++);
        LocalResourceFile record = c.kind == "hdr" ? hdr(id) : texture(id, c.kind == "video" ? id + ".MP4" : "");
        // The spaces around the word must not matter: the linked cases still expect beside_file to
        // be false.
        if (c.linked) record.import_mode = " link ";
        // "none" and "file" both give no offset, so no thumbnail is written for them. The "file"
        // case gets its path after the side files are set up.
        const auto offset = [](const std::string& state) -> std::optional<int> {
            if (state == "fresh") return 60;
            if (state == "stale") return -60;
            return std::nullopt;
        };
        with_side_pair(record, offset(c.thumbnail), offset(c.preview));
        if (c.thumbnail == "file") record.thumbnail_path = record.file_path;
        save_records_by_library({record});
        calls_.clear();

        auto answered = preview::ensure_texture_previews({id}, c.thumbnail_only);
        ASSERT_TRUE(answered) << answered.error();
        ASSERT_EQ(answered->size(), 1u);
        const auto stored = library::find_resource_record(id);
        ASSERT_TRUE(stored) << stored.error();
        if (!c.call) {
            EXPECT_TRUE(calls_.empty());
            LocalResourceFile expected = record;
            // The answer leaves out a preview that is not current, but the stored record keeps its
            // path. With a stale preview the two therefore differ: the answer has an empty
            // preview_path and the library still has the old one.
            if (c.answered_without_preview) expected.preview_path.clear();
            EXPECT_EQ(answered->front(), expected);
            EXPECT_EQ(*stored, record);  // nothing is stored for an answer as it was
            continue;
        }
        GeneratorCall expected_call = *c.call;
        // The table cannot name the path, as the file is created inside the loop.
        expected_call.path = record.file_path;
        // Comparing with a list of one also proves that the other generator was not called.
        ASSERT_EQ(calls_, std::vector<GeneratorCall>{expected_call});
        const PreviewPathTexts made = side_pair(record.file_path);
        EXPECT_EQ(answered->front().thumbnail_path, made.thumbnail);
        EXPECT_EQ(stored->thumbnail_path, made.thumbnail);
        // The thumbnail-only decode returns no preview, and this record had none stored before.
        if (expected_call.thumbnail_only) {
            EXPECT_EQ(stored->preview_path, "");  // nothing current to keep
        } else {
            EXPECT_EQ(stored->preview_path, made.preview);
        }
    }
}

TEST_F(TexturePreviews, DropsFailedGenerationsSilently) {
    LocalResourceFile failing = texture("failing");
    LocalResourceFile no_thumbnail = texture("no-thumbnail");
    LocalResourceFile no_preview = hdr("no-preview");
    LocalResourceFile good = texture("good");
    save_records_by_library({failing, no_thumbnail, no_preview, good});
    // Covers an error, a pair without a thumbnail, a pair without a preview and a complete pair.
    // The request below wants both images, so just the last one is usable.
    answer_ = [&](const fs::path& path, bool) -> std::expected<PreviewPathTexts, std::string> {
        if (path == fs::path(failing.file_path)) return std::unexpected(std::string("图片文件不存在或已被移动"));
        if (path == fs::path(no_thumbnail.file_path)) return PreviewPathTexts{"", side_pair(path).preview};
        if (path == fs::path(no_preview.file_path)) return PreviewPathTexts{side_pair(path).thumbnail, ""};
        return side_pair(path);
    };
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());

    auto answered = preview::ensure_texture_previews({"failing", "no-thumbnail", "no-preview", "good"}, false);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(preview_ids(*answered), std::vector<std::string>{"good"});
    // Four calls show that a failure does not stop the resources after it.
    EXPECT_EQ(calls_.size(), 4u);
    // A failed generation must not leave half a pair in the library, so these records are compared
    // with what was saved at the start.
    for (const auto& record : {failing, no_thumbnail, no_preview}) EXPECT_EQ(library::find_resource_record(record.resource_id).value(), record);

    // Thumbnail-only: a missing preview is no failure.
    calls_.clear();
    // The fake still returns an empty preview for this HDR, but now the thumbnail alone is enough
    // for the record to be answered.
    answered = preview::ensure_texture_previews({"no-preview"}, true);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(preview_ids(*answered), std::vector<std::string>{"no-preview"});
}

// The local preview worker keeps the resources it holds, unless it steps aside.
TEST_F(TexturePreviews, LeavesResourcesToTheLocalPreviewWorker) {
    // State of the worker and of the two queues for one case. generated_here tells whether the
    // call makes the preview of the held resource itself.
    struct Case {
        std::string name;
        std::string status;
        bool paused = false;
        bool bulk = false;
        bool render_queue_running = false;
        bool generated_here = false;
    };
    // A queued or rendering task reserves its resource. The reservation lapses once the task is
    // completed, and also while the worker is paused, a bulk operation is active or the render
    // queue is running, since the worker then makes no progress on it.
    const std::vector<Case> cases{
        {"queued", "queued", false, false, false, false},
        {"rendering", "rendering", false, false, false, false},
        {"completed task", "completed", false, false, false, true},
        {"worker paused", "queued", true, false, false, true},
        {"import running", "queued", false, true, false, true},
        {"render queue running", "rendering", false, false, true, true},
    };
    LocalResourceFile held = hdr("held");
    LocalResourceFile other = hdr("other");
    save_records_by_library({held, other});
    const fs::path queue_file = preview::render_queue_path_for_workspace("blender").value();
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_records_by_library({held, other});  // without previews again
        reset_process_state();
        {
            // The inner block releases the queue lock before the call under test, which has to
            // look at the same queue.
            auto queue = preview::local_preview_queue().lock_ignoring_poison();
            // Only "held" gets a task. "other" is requested in the same call and must be generated
            // in each case, whatever the worker does.
            queue->tasks.push_back({"held", held.file_path, "hdr", c.status, "", "", true});
            queue->paused = c.paused;
            queue->running = true;
        }
        base::library_bulk_operation_active() = c.bulk;
        ResourceRenderQueueStore render_queue;
        render_queue.running = c.render_queue_running;
        test::own_by_a_live_process(render_queue);
        // The store is written for each case, so a running flag from an earlier case cannot carry
        // over.
        ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), queue_file, render_queue));
        calls_.clear();

        auto answered = preview::ensure_texture_previews({"held", "other"}, false);
        ASSERT_TRUE(answered) << answered.error();
        if (c.generated_here) {
            EXPECT_EQ(preview_ids(*answered), (std::vector<std::string>{"held", "other"}));
            EXPECT_EQ(generated_paths(), (std::vector<fs::path>{held.file_path, other.file_path}));
        } else {
            // The held resource is missing from the answer, not returned with its old paths, and
            // the call as a whole still succeeds.
            EXPECT_EQ(preview_ids(*answered), std::vector<std::string>{"other"});
            EXPECT_EQ(generated_paths(), std::vector<fs::path>{other.file_path});
            EXPECT_EQ(library::find_resource_record("held").value(), held);
        }
    }
}

TEST_F(TexturePreviews, WriteBackSkipsRecordsWhoseFileChangedMeanwhile) {
    LocalResourceFile moved = texture("moved");
    LocalResourceFile kept = texture("kept");
    save_records_by_library({moved, kept});
    // Same id with a new path: this is the record that the write-back will find in place of the
    // one it started from.
    LocalResourceFile renamed = moved;
    renamed.file_path = (files_dir() / "renamed.png").string();
    answer_ = [&](const fs::path& path, bool) -> std::expected<PreviewPathTexts, std::string> {
        if (path == fs::path(moved.file_path)) {
            // Another command renames the resource while its preview is made.
            fs::rename(moved.file_path, renamed.file_path);
            // Runs inside the generator call, so the record changes after it was chosen for
            // generation and before its result is stored.
            EXPECT_TRUE(library::store_resource_records(sandbox_.shared_dir(), {renamed}));
        }
        return side_pair(path);
    };
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());

    auto answered = preview::ensure_texture_previews({"moved", "kept"}, false);
    ASSERT_TRUE(answered) << answered.error();
    // The preview for "moved.png" was made without error, but the record now names "renamed.png".
    // Storing the pair would attach the images of the old path, so the result is dropped.
    EXPECT_EQ(preview_ids(*answered), std::vector<std::string>{"kept"});
    // Comparing the whole record shows that the rename survived and that no preview paths were
    // added to it.
    EXPECT_EQ(library::find_resource_record("moved").value(), renamed);
    EXPECT_EQ(library::find_resource_record("kept").value().thumbnail_path, side_pair(kept.file_path).thumbnail);
}

// A thumbnail-only generation brings no preview: a stored preview that is still current stays,
// a stale one is dropped.
TEST_F(TexturePreviews, EmptyGeneratedPreviewKeepsOnlyACurrentStoredPreview) {
    LocalResourceFile current = texture("current");
    // The old thumbnail forces a new decode for both records; they differ only in the age of the
    // preview.
    with_side_pair(current, -60, 60);
    LocalResourceFile stale = texture("stale");
    with_side_pair(stale, -60, -60);
    save_records_by_library({current, stale});
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());

    auto answered = preview::ensure_texture_previews({"current", "stale"}, true);
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_EQ(preview_ids(*answered), (std::vector<std::string>{"current", "stale"}));
    // The path comes from the stored record, as the generator returned an empty one. An empty
    // result must not erase a preview that can still be used.
    EXPECT_EQ((*answered)[0].preview_path, current.preview_path);
    EXPECT_EQ((*answered)[1].preview_path, "");
    EXPECT_EQ(library::find_resource_record("current").value().preview_path, current.preview_path);
    EXPECT_EQ(library::find_resource_record("stale").value().preview_path, "");
}

// Current records first in id order, then the generated ones in the order they were made, each
// stored in its own library; every pair handed out is noted as used; the cache is trimmed once,
// unforced.
TEST_F(TexturePreviews, AnswersInOrderStoresByLibraryAndNotesCacheUse) {
    // Cache pairs of the shared preview cache are the records' own files too.
    auto with_cache_pair = [&](LocalResourceFile& record) {
        // These paths lie in the preview cache and not beside the file. At 60 seconds past the
        // base they are newer than the texture, so both records can be answered without a
        // generator call.
        const preview::PreviewPathPair pair = preview::texture_preview_cache_paths(record.file_path);
        record.thumbnail_path = write_file(pair.thumbnail, 60).string();
        record.preview_path = write_file(pair.preview, 60).string();
    };
    LocalResourceFile first_valid = texture("v1");
    with_cache_pair(first_valid);
    LocalResourceFile second_valid = texture("v2");
    with_cache_pair(second_valid);
    LocalResourceFile shared = texture("g-shared");
    LocalResourceFile workspace = texture("g-workspace");
    workspace.category = "材质";  // a texture filed under a workspace category lives in the workspace library
    save_records_by_library({first_valid, second_valid, shared, workspace});
    answer_ = [](const fs::path& path, bool) -> std::expected<PreviewPathTexts, std::string> {
        // The fake names the cache paths without writing the files, so what follows depends on the
        // returned paths alone.
        const preview::PreviewPathPair pair = preview::texture_preview_cache_paths(path);
        return PreviewPathTexts{pair.thumbnail.string(), pair.preview.string()};
    };
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
    std::vector<bool> enforced;
    preview::ScopedPreviewCacheEnforcementHook hook([&](bool force) { enforced.push_back(force); });

    // The request mixes the two groups: v2 and v1 are current and come first in the order asked
    // for, then g-shared and g-workspace follow as they were generated.
    auto answered = preview::ensure_texture_previews({"g-shared", "v2", "g-workspace", "v1"}, false);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(preview_ids(*answered), (std::vector<std::string>{"v2", "v1", "g-shared", "g-workspace"}));
    // One entry means one trim for the whole call, not one for each record, and false means that
    // it was not forced.
    EXPECT_EQ(enforced, std::vector<bool>{false});

    const preview::PreviewPathPair shared_pair = preview::texture_preview_cache_paths(shared.file_path);
    const preview::PreviewPathPair workspace_pair = preview::texture_preview_cache_paths(workspace.file_path);
    auto in_shared = library::read_resource_record(sandbox_.shared_dir(), "g-shared");
    ASSERT_TRUE(in_shared) << in_shared.error();
    EXPECT_EQ(in_shared->thumbnail_path, shared_pair.thumbnail.string());
    auto in_workspace = library::read_resource_record(sandbox_.active_dir(), "g-workspace");
    ASSERT_TRUE(in_workspace) << in_workspace.error();
    EXPECT_EQ(in_workspace->preview_path, workspace_pair.preview.string());
    // The record must not turn up in the shared library as well; a write-back that sent all
    // results to one library would fail here.
    EXPECT_FALSE(library::read_resource_record(sandbox_.shared_dir(), "g-workspace"));

    // The lock is released when the test body ends, before the fixture's destructor takes it again
    // to clear the notes.
    auto usage = preview::preview_cache_usage_cache().lock();
    ASSERT_TRUE(usage);
    std::vector<std::string> noted;
    for (const auto& [path, when] : (*usage)->last_used) noted.push_back(path);
    std::vector<std::string> expected{first_valid.thumbnail_path,         first_valid.preview_path,
                                      second_valid.thumbnail_path,        second_valid.preview_path,
                                      shared_pair.thumbnail.string(),     shared_pair.preview.string(),
                                      workspace_pair.thumbnail.string(),  workspace_pair.preview.string()};
    // Only the expected list is sorted, so the comparison relies on last_used being walked in
    // ascending path order. Four records with two paths each give eight notes, covering stored
    // pairs as well as new ones.
    std::ranges::sort(expected);
    EXPECT_EQ(noted, expected);
}

TEST_F(TexturePreviews, AFailingStoreAnswersItsMessage) {
    LocalResourceFile record = texture("refused");
    // Saved before the triggers exist, as they would refuse this write too.
    save_records_by_library({record});
    {
        auto db = library::open_resource_database(sandbox_.shared_dir());
        ASSERT_TRUE(db) << db.error();
        // Both INSERT and UPDATE are refused, so the test does not depend on which statement the
        // store uses. The triggers are part of the database file and stay in force after this
        // connection is closed at the end of the block.
        ASSERT_EQ(test::exec_sql(db->get(),
                                 "CREATE TRIGGER refuse_update BEFORE UPDATE ON resource_files "
                                 "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
                                 "CREATE TRIGGER refuse_insert BEFORE INSERT ON resource_files "
                                 "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"),
                  "");
    }
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
    std::vector<bool> enforced;
    preview::ScopedPreviewCacheEnforcementHook hook([&](bool force) { enforced.push_back(force); });

    auto answered = preview::ensure_texture_previews({"refused"}, false);
    ASSERT_FALSE(answered);
    // The database's own text has to reach the caller, though other words may surround it.
    EXPECT_NE(answered.error().find("disk says no"), std::string::npos) << answered.error();
    // The cache is not trimmed when the results could not be stored.
    EXPECT_TRUE(enforced.empty());
    EXPECT_EQ(library::find_resource_record("refused").value(), record);
}

TEST_F(TexturePreviews, RefusesDuringARootMigrationWithoutReadingRecords) {
    // Has to happen before the migration lock is taken and before the observer starts counting, so
    // that this setup adds nothing to the count.
    save_records_by_library({texture("t")});
    preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
    int opened = 0;
    library::ScopedDatabaseOpenObserver observer([&](sqlite3*) { ++opened; });
    // Held until the end of the test, which stands for a migration running during the whole call.
    auto migration = library::library_migration_lock().try_lock();
    ASSERT_TRUE(migration);

    auto answered = preview::ensure_texture_previews({"t"}, false);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "资料目录正在迁移，请完成后重试。");
    // No database was opened, so the refusal comes before any record is looked up, and it does not
    // wait for the lock either.
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(TexturePreviews, PoisonedLibraryLockAtEitherLocking) {
    save_records_by_library({texture("t")});
    // The body runs in a child process, so the poisoned lock does not reach later tests. Failed
    // expectations in a child would not be reported here, which is why the checks are folded into
    // the exit code: 0 if they all hold, 1 if not. _Exit skips destructors, so the child does not
    // clean up the sandbox that the parent still uses.
    EXPECT_EXIT(
        {
            preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
            library::resource_library_lock().poison_for_test();
            auto answered = preview::ensure_texture_previews({"t"}, false);
            std::_Exit(!answered && answered.error() == "本地资源缓存正在更新" && calls_.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The lock breaks while the preview is made, between the check and the write-back.
    answer_ = [](const fs::path& path, bool) -> std::expected<PreviewPathTexts, std::string> {
        // Poisoned from inside the generator, so the first locking succeeds and the one for the
        // write-back fails.
        library::resource_library_lock().poison_for_test();
        return side_pair(path);
    };
    // The message is the same as before; the single logged call is what shows that the failure
    // came after generation and not ahead of it.
    EXPECT_EXIT(
        {
            preview::ScopedPreviewGeneratorFakes fakes(recording_fakes());
            auto answered = preview::ensure_texture_previews({"t"}, false);
            std::_Exit(!answered && answered.error() == "本地资源缓存正在更新" && calls_.size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
