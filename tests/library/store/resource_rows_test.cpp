/*
 * Exercises how resource records are written to, read from and deleted out of the SQLite tables of
 * a library, and how a record is classed as a plug-in or as shared. Most write tests open a
 * database in a scratch folder, upsert a record, then compare the typed columns with the JSON copy
 * kept in data_json, because the two are allowed to differ. The read and delete tests build a
 * workspace library and a shared library in a sandbox, since lookups try the workspace first and
 * deletion covers both. Failures are provoked with SQL triggers, hand-inserted rows, or a plain
 * file sitting where the records folder belongs.
 */
#include "library/store/resource_rows.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_records.hpp"
#include "records/json_codec.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::query_column;
using vantorel::test::query_rows;
using vantorel::test::query_value;
using vantorel::test::ScratchDir;
using vantorel::test::write_records;

using Rows = std::vector<std::vector<std::string>>;

// A failed open is recorded with EXPECT because ASSERT needs a function returning void. The caller
// then gets an empty handle and the test carries on, so later failures in the same test may just
// follow from this one.
ResourceDatabase open_rows_or_fail(const fs::path& library) {
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : ResourceDatabase();
}

// Reads the record back through the JSON codec, so it shows what data_json holds and not what the
// columns hold. The id is pasted into the SQL as it is and must not contain a single quote. If
// parsing fails, the test is marked failed and a default record is returned.
LocalResourceFile stored_row_record(sqlite3* db, const std::string& id) {
    auto record = vantorel::json::from_text<LocalResourceFile>(
        query_value(db, "SELECT data_json FROM resource_files WHERE resource_id = '" + id + "'"));
    EXPECT_TRUE(record) << record.error();
    return record ? *record : LocalResourceFile{};
}

// Expected rows are matched to this list by position, so a column added or moved here needs the
// same change in the literal row of EveryColumnComesFromItsField.
constexpr const char* all_columns_in_parameter_order =
    "SELECT resource_id, category, subcategory, asset_type, favorite, updated_at, created_at, downloaded_at, "
    "file_size, file_path, title, slug, file_type, datablock, renderer, is_directory, data_json, section "
    "FROM resource_files";

// Gives the fields distinct values, so that two swapped bindings would show up as a wrong column.
// The update time is the exception: it comes from the third argument, here 44, and not from the
// record.
TEST(ResourceRowWrite, EveryColumnComesFromItsField) {
    ScratchDir dir;
    auto db = open_rows_or_fail(dir / "library");
    LocalResourceFile record = make_record("r1", "模型", "model");
    record.subcategory = "家具";
    record.favorite = true;
    record.created_at = 11;
    record.downloaded_at = 22;
    record.file_size = 33;
    record.file_path = "/x/r1.zip";
    record.title = "Chair";
    record.slug = "chair";
    record.file_type = "ZIP";
    record.datablock = "ChairBlock";
    record.renderer = " 场景 ";
    ASSERT_TRUE(upsert_resource_file_row(db.get(), record, 44));

    // The stored JSON is taken after the renderer and section have been worked out, so the
    // expected text must be built from a copy with both set. Serialising the original record would
    // leave the spaces around the renderer and miss the section.
    LocalResourceFile derived = record;
    derived.renderer = "场景";  // the trimmed renderer of a non-material record
    derived.section = "场景";   // derived after the renderer
    const std::string data_json = vantorel::json::to_compact(derived);
    EXPECT_EQ(query_rows(db.get(), all_columns_in_parameter_order),
              (Rows{{"r1", "模型", "家具", "model", "1", "44", "11", "22", "33", "/x/r1.zip", "Chair", "chair", "ZIP",
                     "ChairBlock", "场景", "0", data_json, "场景"}}));
    // Compact output puts no space after a colon. The check works because none of the values in
    // this record contains a colon followed by a space.
    EXPECT_EQ(data_json.find(": "), std::string::npos);

    // A material's renderer is its canonical id, and its section the renderer family.
    LocalResourceFile material = make_record("m1", "材质", "material");
    material.renderer = "Corona Physical";
    ASSERT_TRUE(upsert_resource_file_row(db.get(), material, 1));
    EXPECT_EQ(query_rows(db.get(), "SELECT renderer, section FROM resource_files WHERE resource_id = 'm1'"),
              (Rows{{"corona-physical", "corona"}}));
    const auto stored = stored_row_record(db.get(), "m1");
    EXPECT_EQ(stored.renderer, "corona-physical");
    EXPECT_EQ(stored.section, "corona");
    EXPECT_EQ(material.renderer, "Corona Physical");  // the caller's record is not changed
}

TEST(ResourceRowWrite, TagsAreTrimmedAndDistinctWhileDataJsonKeepsThem) {
    ScratchDir dir;
    auto db = open_rows_or_fail(dir / "library");
    auto record = make_record("t1");
    // " a" and "a" become the same tag once trimmed, the empty tag is dropped and "b " becomes
    // "b", so four entries yield two tag rows. The JSON copy still returns all four, unchanged and
    // in order.
    record.tags = {" a", "a", "", "b "};
    ASSERT_TRUE(upsert_resource_file_row(db.get(), record, 1));
    EXPECT_EQ(query_column(db.get(), "SELECT tag FROM resource_tags WHERE resource_id = 't1' ORDER BY tag"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stored_row_record(db.get(), "t1").tags, (std::vector<std::string>{" a", "a", "", "b "}));
}

TEST(ResourceRowWrite, LargeUnsignedValuesAreClampedInColumnsOnly) {
    ScratchDir dir;
    auto db = open_rows_or_fail(dir / "library");
    auto record = make_record("big");
    // SQLite integers are signed 64-bit, so the largest column value is 9223372036854775807. The
    // file size is the unsigned maximum, while the download time is just one above the signed
    // limit, which tests the boundary itself.
    record.file_size = 18446744073709551615ull;
    record.downloaded_at = 9223372036854775808ull;
    ASSERT_TRUE(upsert_resource_file_row(db.get(), record, 18446744073709551615ull));
    EXPECT_EQ(query_rows(db.get(), "SELECT file_size, downloaded_at, updated_at FROM resource_files"),
              (Rows{{"9223372036854775807", "9223372036854775807", "9223372036854775807"}}));
    // The JSON copy is not clamped, so the full unsigned values survive a round trip through it
    // even though sorting or filtering by column sees the limit.
    const auto stored = stored_row_record(db.get(), "big");
    EXPECT_EQ(stored.file_size, 18446744073709551615ull);
    EXPECT_EQ(stored.downloaded_at, 9223372036854775808ull);
}

TEST(ResourceRowWrite, DirectoryRecordsAreTheirAssetFolder) {
    ScratchDir dir;
    fs::create_directories(dir / "asset");
    const std::string slashes = (dir / "asset").string();
    std::string backslashes = slashes;
    std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
    // A record counts as a directory when its file path and asset directory name the same place,
    // whichever slash each one uses. A blank asset directory, an empty file path, a different
    // folder, or a file inside the asset folder all give false.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {slashes, backslashes, true},
        {backslashes, slashes, true},
        {slashes, "  ", false},
        {"", slashes, false},
        {slashes, (dir / "other").string(), false},
        {(dir / "asset/file.blend").string(), slashes, false},
    };
    auto db = open_rows_or_fail(dir / "library");
    int n = 0;
    for (const auto& [file_path, asset_directory, expected] : cases) {
        // The counter gives each case its own id, d0 to d5, so the column query below reads the
        // row of the current case and not one left by an earlier case.
        auto record = make_record("d" + std::to_string(n++));
        record.file_path = file_path;
        record.asset_directory = asset_directory;
        EXPECT_EQ(is_directory_record(record), expected) << file_path << " | " << asset_directory;
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record, 1));
        EXPECT_EQ(query_value(db.get(), "SELECT is_directory FROM resource_files WHERE resource_id = '" +
                                            record.resource_id + "'"),
                  expected ? "1" : "0");
    }
}

// For a record in a shared category, a preview path is kept when it lies in the folder of the
// resource's file and is named after that file; otherwise it is stored empty. The model record is
// the control: it keeps the same foreign path.
TEST(ResourceRowWrite, SharedRecordsLoseForeignPreviewPaths) {
    LibrarySandbox sandbox;
    ScratchDir dir;
    auto db = open_rows_or_fail(dir / "library");
    const std::string foreign = (dir / "textures/other.preview.jpg").string();
    const std::string own_thumb = (dir / "hdr/sky.preview-thumb.jpg").string();

    auto hdr = make_record("sky", "HDR", "hdr");
    hdr.file_path = (dir / "hdr/sky.hdr").string();
    hdr.preview_path = foreign;
    hdr.thumbnail_path = own_thumb;
    // This path has the right folder but the wrong name: the file is sky.hdr and the preview
    // belongs to "other", so it is cleared.
    hdr.render_preview_path = (dir / "hdr/other.thumb.jpg").string();
    // The right name counts only in the folder of the resource's file.
    hdr.render_thumbnail_path = (dir / "elsewhere/sky.preview.jpg").string();
    auto model = make_record("chair", "模型", "model");
    model.file_path = (dir / "models/chair.zip").string();
    model.preview_path = foreign;
    ASSERT_TRUE(upsert_resource_file_row(db.get(), hdr, 1));
    ASSERT_TRUE(upsert_resource_file_row(db.get(), model, 1));

    const auto stored_hdr = stored_row_record(db.get(), "sky");
    EXPECT_EQ(stored_hdr.preview_path, "");
    EXPECT_EQ(stored_hdr.thumbnail_path, own_thumb);
    EXPECT_EQ(stored_hdr.render_preview_path, "");
    EXPECT_EQ(stored_hdr.render_thumbnail_path, "");
    EXPECT_EQ(stored_row_record(db.get(), "chair").preview_path, foreign);
    // The paths are cleared in the stored copy; the record passed in keeps its own.
    EXPECT_EQ(hdr.preview_path, foreign);
}

// The first record sets fields such as subcategory, favorite and datablock that the second leaves
// alone. A column missing from the update would therefore keep its old value and differ from a
// database that has only seen the second record.
TEST(ResourceRowWrite, ASecondWriteReplacesEveryColumnAndTag) {
    ScratchDir dir;
    auto first = make_record("same", "模型", "model");
    first.tags = {"x", "y"};
    first.favorite = true;
    first.subcategory = "old";
    first.renderer = "场景";
    first.datablock = "old";
    first.asset_directory = "/x/same.zip";
    auto second = make_record("same", "材质", "material");
    second.tags = {"z"};
    second.title = "New";
    second.slug = "new";
    second.file_type = "MAT";
    second.file_size = 99;
    second.file_path = "/y/same.mat";
    second.created_at = 5;
    second.downloaded_at = 6;
    second.renderer = "vray";

    auto twice = open_rows_or_fail(dir / "twice");
    ASSERT_TRUE(upsert_resource_file_row(twice.get(), first, 1));
    ASSERT_TRUE(upsert_resource_file_row(twice.get(), second, 2));
    auto once = open_rows_or_fail(dir / "once");
    // Uses the same update time, 2, as the second write above, otherwise the updated_at columns
    // would differ for a reason unrelated to replacement.
    ASSERT_TRUE(upsert_resource_file_row(once.get(), second, 2));

    EXPECT_EQ(query_rows(twice.get(), all_columns_in_parameter_order),
              query_rows(once.get(), all_columns_in_parameter_order));
    // There is no filter on the id, so this also proves that the old tags x and y are gone.
    EXPECT_EQ(query_column(twice.get(), "SELECT tag FROM resource_tags"), std::vector<std::string>{"z"});
}

TEST(ResourceRowWrite, FailuresNameTheirStep) {
    // Each message is a prefix for the step that failed followed by SQLite's own text, here the
    // string given to RAISE. The last trigger lets "first" through and stops at "second", so the
    // failure comes partway through the tag inserts.
    const std::tuple<const char*, std::string> cases[] = {
        {"CREATE TRIGGER t BEFORE INSERT ON resource_files BEGIN SELECT RAISE(ABORT, 'no rows'); END;",
         "写入资源索引失败：no rows"},
        {"CREATE TRIGGER t BEFORE DELETE ON resource_tags BEGIN SELECT RAISE(ABORT, 'no delete'); END;",
         "更新资源标签失败：no delete"},
        {"CREATE TRIGGER t BEFORE INSERT ON resource_tags WHEN NEW.tag = 'second' BEGIN SELECT RAISE(ABORT, 'no "
         "tag'); END;",
         "写入资源标签失败：no tag"},
    };
    for (const auto& [trigger, message] : cases) {
        ScratchDir dir;
        auto db = open_rows_or_fail(dir / "library");
        auto record = make_record("f");
        record.tags = {"first", "second"};
        // This write must succeed before the trigger exists. A delete trigger fires per deleted
        // row, so without stored tags the second case would have nothing to abort.
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record, 1));
        ASSERT_EQ(exec_sql(db.get(), trigger), "");
        auto written = upsert_resource_file_row(db.get(), record, 2);
        ASSERT_FALSE(written) << trigger;
        EXPECT_EQ(written.error(), message);
    }
}

TEST(ResourceRowRead, UnknownAndUnreadableRows) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("ok")});
    {
        auto db = open_rows_or_fail(library);
        // The row goes in by plain SQL because an upsert would serialise a complete record. This
        // JSON has an id but lacks fields that the codec requires.
        ASSERT_EQ(exec_sql(db.get(), "INSERT INTO resource_files (resource_id, category, file_path, data_json) "
                                     "VALUES ('bad', '模型', '/b', '{\"resourceId\":\"bad\"}')"),
                  "");
    }
    EXPECT_EQ(read_resource_record(library, "ok")->title, "Title ok");
    EXPECT_EQ(read_resource_record(library, "missing").error(), "资源不存在或已被移动");
    EXPECT_EQ(read_resource_record(library, " ok").error(), "资源不存在或已被移动");  // the id is not trimmed
    // Parses the same text directly to obtain the codec's own message, so the expected error
    // follows the codec's wording instead of repeating it.
    const auto reader = vantorel::json::from_text<LocalResourceFile>("{\"resourceId\":\"bad\"}");
    ASSERT_FALSE(reader);
    EXPECT_EQ(read_resource_record(library, "bad").error(), "资源记录格式无效：" + reader.error());
}

TEST(ResourceRowRead, FindFallsBackToTheSharedLibrary) {
    LibrarySandbox sandbox;
    const auto shared = sandbox.make_shared();
    write_records(shared, {make_record("tex", "贴图", "texture")});
    // The workspace database cannot even be opened.
    vantorel::test::ConfigSandbox::write(sandbox.active_dir() / "records", "a file");

    // The failed open of the workspace database is not reported; the shared library answers
    // instead. An id that is in neither library gives the ordinary not-found message, even in this
    // state.
    auto found = find_resource_record("tex");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->category, "贴图");
    EXPECT_EQ(find_resource_record("nowhere").error(), "资源不存在或已被移动");

    // The workspace library answers first when it can.
    fs::remove(sandbox.active_dir() / "records");
    // Same id as in the shared library but another category, so the category tells which library
    // answered.
    auto in_workspace = make_record("tex", "模型", "model");
    write_records(sandbox.active_dir(), {in_workspace});
    EXPECT_EQ(find_resource_record("tex")->category, "模型");
}

// Many ids at once answer what one id at a time answers: the workspace first, the shared library
// for the ids it lacks or cannot read, nothing for the ids neither holds.
TEST(ResourceRowRead, FindingManyIdsAnswersWhatFindingEachAnswers) {
    LibrarySandbox sandbox;
    const auto workspace = sandbox.make_workspace("blender");
    const auto shared = sandbox.make_shared();
    // "both" has a different category in each library, which reveals where an answer came from.
    // "unreadable" is sound in the shared library and broken in the workspace, where it is
    // inserted below.
    write_records(workspace, {make_record("both", "模型", "model"), make_record("workspace", "模型", "model")});
    write_records(shared, {make_record("both", "贴图", "texture"), make_record("shared", "贴图", "texture"),
                           make_record("unreadable", "贴图", "texture")});
    {
        auto db = open_rows_or_fail(workspace);
        ASSERT_EQ(exec_sql(db.get(), "INSERT INTO resource_files (resource_id, category, file_path, data_json) "
                                     "VALUES ('unreadable', '模型', '/b', '{\"resourceId\":\"unreadable\"}')"),
                  "");
    }
    const std::vector<std::string> ids = {"both", "workspace", "shared", "unreadable", "nowhere", " both"};
    const auto found = find_resource_records(ids);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto one = find_resource_record(id);
        const auto many = found.find(id);
        // Has to be an ASSERT, because the lines after it dereference the map entry when the
        // single lookup succeeded.
        ASSERT_EQ(many != found.end(), one.has_value());
        if (one) {
            EXPECT_EQ(many->second, *one);
        }
    }
    EXPECT_EQ(found.at("both").category, "模型");
    EXPECT_EQ(found.at("unreadable").category, "贴图");
    // Four of the six ids resolve: "nowhere" is in neither library, and " both" keeps its leading
    // space and so matches nothing.
    EXPECT_EQ(found.size(), 4u);
    EXPECT_TRUE(find_resource_records({}).empty());

    // A workspace database that cannot be opened leaves every id to the shared library.
    fs::remove_all(workspace / "records");
    vantorel::test::ConfigSandbox::write(workspace / "records", "a file");
    EXPECT_EQ(find_resource_records(ids).at("both").category, "贴图");
}

TEST(ResourceRowRead, JsonRowsAreOrderedById) {
    ScratchDir dir;
    const auto library = dir / "library";
    // Written as b, a, c, so the expected order a, b, c cannot be plain insertion order.
    write_records(library, {make_record("b"), make_record("a"), make_record("c")});
    auto rows = read_resource_json_rows(library);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].first, "a");
    EXPECT_EQ((*rows)[2].first, "c");
    auto db = open_rows_or_fail(library);
    // The second half of each pair is the data_json text exactly as stored, not a parsed and
    // rewritten version.
    EXPECT_EQ((*rows)[1].second, query_value(db.get(), "SELECT data_json FROM resource_files WHERE resource_id = 'b'"));

    // A database that cannot be opened is an error here, not an empty list, so callers can tell it
    // from an empty library.
    dir.write("blocked/records", "file");
    EXPECT_FALSE(read_resource_json_rows(dir / "blocked"));
}

TEST(ResourceRowDelete, RemovesRowsTagsEmbeddingsAndVectorsInBothLibraries) {
    LibrarySandbox sandbox;
    const fs::path libraries[] = {sandbox.make_workspace("blender"), sandbox.make_shared()};
    for (const auto& library : libraries) {
        auto x = make_record("x");
        // Both records carry t1, so deleting by tag instead of by resource would also remove a row
        // of y and be caught.
        x.tags = {"t1", "t2"};
        auto y = make_record("y");
        y.tags = {"t1"};
        write_records(library, {x, y});
        auto db = open_rows_or_fail(library);
        for (const char* id : {"x", "y"}) {
            ASSERT_EQ(exec_sql(db.get(), std::string("INSERT INTO visual_search_embeddings VALUES ('") + id +
                                             "', '/p.jpg', 1, 2, 'm', x'00')"),
                      "");
            ASSERT_EQ(exec_sql(db.get(), std::string("INSERT INTO visual_search_vectors (resource_id, embedding, "
                                                     "category, model_version) VALUES ('") +
                                             id + "', '" + vantorel::test::vector_text(1) + "', '模型', 'm')"),
                      "");
        }
        // Fill both caches.
        EXPECT_EQ(load_library_resource_records(library).size(), 2u);
        // The counts are seeded by hand under both values of the key's flag, since the deletion
        // has to drop both. The lock is held by a local of the loop body and is released before
        // delete_resource_rows needs the same cache.
        auto counts = category_count_cache().lock();
        ASSERT_TRUE(counts);
        (**counts)[{resource_database_path(library).string(), false}] = {};
        (**counts)[{resource_database_path(library).string(), true}] = {};
    }

    // The call takes just an id and no library, and one call must clear the rows and cached
    // entries of both.
    ASSERT_TRUE(delete_resource_rows("x"));
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.string());
        auto db = open_rows_or_fail(library);
        for (const char* table : {"resource_files", "resource_tags", "visual_search_embeddings", "visual_search_vectors"})
            EXPECT_EQ(query_column(db.get(), std::string("SELECT DISTINCT resource_id FROM ") + table),
                      std::vector<std::string>{"y"})
                << table;
        const auto key = resource_database_path(library).string();
        EXPECT_FALSE(library::resource_record_cache().lock().value()->contains(key));
        auto counts = category_count_cache().lock();
        EXPECT_FALSE((*counts)->contains({key, false}));
        EXPECT_FALSE((*counts)->contains({key, true}));
    }
    // Deleting an id that neither library holds counts as success, so repeating a deletion is
    // harmless.
    EXPECT_TRUE(delete_resource_rows("never-there"));

    // A workspace library that cannot be opened stops the deletion before the shared one.
    fs::rename(libraries[0] / "records", libraries[0] / "records-moved");
    vantorel::test::ConfigSandbox::write(libraries[0] / "records", "a file");
    auto failed = delete_resource_rows("y");
    ASSERT_FALSE(failed);
    // The row for y is still in the shared library, which shows that the workspace is handled
    // first and that its failure ends the call early.
    auto shared_db = open_rows_or_fail(libraries[1]);
    EXPECT_EQ(query_column(shared_db.get(), "SELECT resource_id FROM resource_files"), std::vector<std::string>{"y"});
}

TEST(ResourcePredicates, PluginAndSharedLibraryRecords) {
    // The plug-in test trims both fields, ignores case in the asset type and wants whole words, so
    // "plugins" fails. For the shared test a category that is not blank decides alone: "hdr" is
    // refused although its type is also hdr. When the category is blank, as with "  " and
    // "environment", the asset type decides.
    const std::tuple<std::string, std::string, bool, bool> cases[] = {
        // category, assetType, is plug-in, belongs to the shared library
        {"模型", " PlugIn ", true, false},
        {" 插件 ", "model", true, false},
        {"插件s", "plugins", false, false},
        {" 贴图 ", "model", false, true},
        {"HDRI", "", false, true},
        {"hdr", "hdr", false, false},  // a category decides by its exact name
        {"", "HDR Texture", false, true},
        {"  ", "environment", false, true},
        {"", "material", false, false},
        {"灵感", "image", false, true},
    };
    for (const auto& [category, asset_type, plugin, shared] : cases) {
        auto record = make_record("p", category, asset_type);
        EXPECT_EQ(is_plugin_record(record), plugin) << category << " / " << asset_type;
        EXPECT_EQ(is_shared_library_resource(record), shared) << category << " / " << asset_type;
    }
    // Category names are trimmed but compared with case, so " 贴图 " matches while "Hdri" does not.
    // An empty name is not a shared category; the fallback to the asset type belongs to
    // is_shared_library_resource.
    for (const char* name : {"HDR", "HDRI", " 贴图 ", "音效", "灵感"}) EXPECT_TRUE(is_shared_category(name)) << name;
    for (const char* name : {"hdr", "Hdri", "模型", "贴图s", ""}) EXPECT_FALSE(is_shared_category(name)) << name;
}

}  // namespace
