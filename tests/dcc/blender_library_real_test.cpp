// The job script on Debian's Blender 3.4, over the asset library that the CTest fixture makes
// (tests/fixtures/dcc/make_blender_library.py): a material and an object marked as assets, with
// catalogs, tags and stored previews.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_library_job.hpp"
#include "dcc/dcc_states.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;

constexpr const char* materials_catalog = "1b2c3d4e-0000-4000-8000-000000000001";
constexpr const char* models_catalog = "1b2c3d4e-0000-4000-8000-000000000002";

class RealBlenderLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fixture = std::getenv("VANTOREL_BLENDER_LIBRARY_FIXTURE");
        if (fixture == nullptr || !fs::exists(fixture)) GTEST_SKIP() << "the Blender library fixture was not made";
        fs::copy(fs::path(fixture).parent_path(), dir_ / "lib", fs::copy_options::recursive);
        BlenderSearchPlaces places;
        places.program_search_path = "/usr/bin";  // Debian's blender, version 3.4 from /usr/share/blender
        set_blender_search_places(places);
        (void)cached_blender_installations(true);
        BlenderLibraryJobSeams seams;
        seams.started = [starts = starts_](int) { ++*starts; };
        set_blender_library_job_seams_for_test(seams);
    }
    void TearDown() override {
        set_blender_library_job_seams_for_test(std::nullopt);
        set_blender_search_places(std::nullopt);
        (void)cached_blender_installations(true);
    }

    test::ConfigSandbox sandbox_;
    ScratchDir dir_;
    fs::path blend_ = dir_ / "lib" / "assets.blend";
    std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RealBlenderLibrary, ScanListsTheAssetsAndKeepsThemInTheIndex) {
    const fs::path workspace = base::active_workspace_dir();
    const auto scan = scan_blend_library_assets(blend_, "material");
    ASSERT_TRUE(scan.has_value()) << scan.error();
    EXPECT_EQ(*starts_, 1);
    EXPECT_EQ(scan->version, "3.4.1");
    ASSERT_EQ(scan->assets.size(), 1u);
    const auto& brick = scan->assets[0];
    EXPECT_EQ(brick.name, "Brick Wall");
    EXPECT_EQ(brick.kind, "materials");
    EXPECT_EQ(brick.catalog, "Library/Materials");
    EXPECT_EQ(brick.catalog_id, materials_catalog);
    EXPECT_EQ(brick.tags, (std::vector<std::string>{"brick", "wall"}));
    EXPECT_EQ(brick.dependencies, (std::vector<std::string>{(dir_ / "lib" / "brick.png").string()}));
    const fs::path index_dir = *blender_asset_index_dir(workspace, blend_);
    EXPECT_EQ(fs::path(brick.preview).parent_path(), index_dir / "previews");
    EXPECT_EQ(ScratchDir::read(brick.preview).substr(1, 3), "PNG");
    EXPECT_TRUE(fs::exists(index_dir / "material.json"));

    // Unchanged: from the index, even while another job holds the lock.
    {
        std::latch held(1);
        std::latch done(1);
        std::jthread holder([&] {
            auto lock = blender_library_job_lock().lock();
            held.count_down();
            done.wait();
        });
        held.wait();
        const auto again = scan_blend_library_assets(blend_, "material");
        done.count_down();
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->assets, scan->assets);
        EXPECT_EQ(*starts_, 1);
    }

    // A second asset type: a second file in the same folder.
    const auto models = scan_blend_library_assets(blend_, "model");
    ASSERT_TRUE(models.has_value()) << models.error();
    ASSERT_EQ(models->assets.size(), 1u);
    EXPECT_EQ(models->assets[0].name, "Crate");
    EXPECT_EQ(models->assets[0].kind, "objects");
    EXPECT_EQ(models->assets[0].catalog_id, models_catalog);
    EXPECT_TRUE(fs::exists(index_dir / "model.json"));
    EXPECT_TRUE(fs::exists(index_dir / "material.json"));

    // Touched: Blender runs again into a new index folder; the old one stays.
    fs::last_write_time(blend_, fs::last_write_time(blend_) + std::chrono::seconds(1));
    const fs::path touched_dir = *blender_asset_index_dir(workspace, blend_);
    EXPECT_NE(touched_dir, index_dir);
    const auto rescanned = scan_blend_library_assets(blend_, "material");
    ASSERT_TRUE(rescanned.has_value()) << rescanned.error();
    EXPECT_EQ(*starts_, 3);
    EXPECT_TRUE(fs::exists(touched_dir / "material.json"));
    EXPECT_TRUE(fs::exists(index_dir / "material.json"));
}

TEST_F(RealBlenderLibrary, TwelveFilesAreScannedInOneBlenderStart) {
    std::vector<BlendScanRequest> requests;
    for (int i = 0; i < 12; ++i) {
        const fs::path copy = dir_ / "lib" / "set" / ("kit-" + std::to_string(i) + ".blend");
        fs::create_directories(copy.parent_path());
        fs::copy_file(blend_, copy);
        requests.push_back({copy, "model"});
    }
    const fs::path broken = ScratchDir::write_at(dir_ / "lib" / "set" / "broken.blend", "BLENDER but nothing more");
    requests.insert(requests.begin() + 5, {broken, "model"});

    const auto answers = scan_blend_library_assets_together(requests);
    EXPECT_EQ(*starts_, 1);
    ASSERT_EQ(answers.size(), 13u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i == 5) {
            ASSERT_FALSE(answers[i].has_value());
            EXPECT_TRUE(answers[i].error().starts_with("处理 Blender 资产失败：")) << answers[i].error();
            continue;
        }
        ASSERT_TRUE(answers[i].has_value()) << i << ": " << answers[i].error();
        EXPECT_EQ(answers[i]->version, "3.4.1");
        ASSERT_EQ(answers[i]->assets.size(), 1u) << i;
        EXPECT_EQ(answers[i]->assets[0].name, "Crate");
        EXPECT_EQ(answers[i]->assets[0].catalog, "Library/Models");
    }
    // Each file's index was kept: one by one they answer without Blender, and alike.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i == 5) continue;
        const auto again = scan_blend_library_assets(requests[i].blend_file, "model");
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->assets, answers[i]->assets);
    }
    EXPECT_EQ(*starts_, 1);
    // A second scan together runs Blender only for the file without an index.
    const auto second = scan_blend_library_assets_together(requests);
    EXPECT_EQ(*starts_, 2);
    EXPECT_FALSE(second[5].has_value());
    EXPECT_EQ(second[0]->assets, answers[0]->assets);
}

TEST_F(RealBlenderLibrary, ReorganizeWritesTheAssetsIntoOneNewFile) {
    const fs::path output = dir_ / "out" / "new" / "library-001.blend";
    json items = json::array();
    items.push_back({{"resourceId", "r-brick"}, {"source", blend_.string()}, {"name", "Brick Wall"}, {"kind", "materials"}});
    items.push_back({{"resourceId", "r-crate"}, {"source", blend_.string()}, {"name", "Crate"}, {"kind", "objects"}});
    const json job = {{"libraryAction", "reorganize"}, {"groups", {{{"output", output.string()}, {"assets", items}}}}};
    const auto answer = run_blender_library_job(dir_ / "base", job, std::make_shared<std::atomic<bool>>(false),
                                                nullptr, "");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"outputs":[{"path":")" + output.string() + R"(","assets":[
        {"resourceId":"r-brick","name":"Brick Wall","catalogId":")" + materials_catalog + R"("},
        {"resourceId":"r-crate","name":"Crate","catalogId":")" + models_catalog + R"("}]}]})"));
    EXPECT_TRUE(fs::exists(output));
    const std::string catalogs = ScratchDir::read(output.parent_path() / "blender_assets.cats.txt");
    EXPECT_NE(catalogs.find(std::string(materials_catalog) + ":Library/Materials:"), std::string::npos);
    EXPECT_NE(catalogs.find(std::string(models_catalog) + ":Library/Models:"), std::string::npos);
}

}  // namespace
