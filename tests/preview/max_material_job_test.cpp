#include "preview/max_material_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/extraction_cache.hpp"
#include "platform/errno_text.hpp"
#include "preview/max_preview_scene.hpp"
#include "support/library_sandbox.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using preview::prepare_max_material_source;
using test::ScratchDir;
using test::ZipEntry;

const std::string folder_message = "材质目录中没有找到 asset.mat 或 .mat 材质库。";
const std::string plugin_message = "这个 Max 材质格式需要在对应插件的材质浏览器中加载，暂不支持自动渲染预览。";
const std::string too_large_message = "材质 ZIP 解压后超过 8 GB，已取消渲染。";
const std::string no_library_message = "材质 ZIP 中没有找到 asset.mat 或 .mat 材质库。";

LocalResourceFile material(const fs::path& path, std::string kind = "material") {
    LocalResourceFile record;
    record.title = "Wood";
    record.asset_type = std::move(kind);
    record.file_path = path.string();
    return record;
}

std::string answer(const std::expected<fs::path, std::string>& result) {
    return result ? "path:" + result->string() : "message:" + result.error();
}

// ---- material sources ---------------------------------------------------------------------------

TEST(MaxMaterialSource, FoldersFilesAndRefusals) {
    ScratchDir dir;
    dir.write("both/asset.mat", "a");
    dir.write("both/b.mat", "b");
    dir.write("deep/x/y/deep.mat", "d");
    dir.write("deep/notes.txt", "n");
    dir.write("none/readme.txt", "r");
    for (const char* name : {"wood.vrmat", "scan.VRSCENE", "doc.mtlx", "scene.max", "sub.sbsar"}) dir.write(name, "x");

    struct Case {
        LocalResourceFile record;
        std::string expected;
    };
    LocalResourceFile with_blend = material(dir / "none");
    with_blend.blend_path = "  " + (dir / "wood.vrmat").string() + " ";
    const std::vector<Case> cases{
        {material(dir / "wood.vrmat", "model"), "message:3ds Max 只支持为材质生成渲染预览。"},
        {material(dir / "both"), "path:" + (dir / "both/asset.mat").string()},
        {material(dir / "deep"), "path:" + (dir / "deep/x/y/deep.mat").string()},
        {material(dir / "none"), "message:" + folder_message},
        {with_blend, "path:" + (dir / "wood.vrmat").string()},
        {material(dir / "wood.vrmat"), "path:" + (dir / "wood.vrmat").string()},
        {material(dir / "scan.VRSCENE"), "path:" + (dir / "scan.VRSCENE").string()},
        {material(dir / "doc.mtlx"), "path:" + (dir / "doc.mtlx").string()},
        {material(dir / "scene.max"), "message:" + plugin_message},
        {material(dir / "sub.sbsar"), "message:" + plugin_message},
    };
    const auto before = ScratchDir::names_in(dir.root());
    for (const auto& c : cases) EXPECT_EQ(answer(prepare_max_material_source(c.record)), c.expected) << c.record.file_path;
    EXPECT_EQ(ScratchDir::names_in(dir.root()), before);  // nothing copied beside the sources
}

TEST(MaxMaterialSource, MaterialExtensionsAreTheEightLowerCaseOnes) {
    for (const char* ext : {"mat", "ass", "mdl", "mtlx", "vrmat", "vismat", "vrscan", "vrscene"})
        EXPECT_TRUE(preview::is_max_material_file_extension(ext)) << ext;
    for (const char* ext : {"MAT", "zip", "max", "sbsar", "", ".mat"})
        EXPECT_FALSE(preview::is_max_material_file_extension(ext)) << ext;
}

// ---- material ZIP archives ------------------------------------------------------------------------

std::string expected_entry_name(const fs::path& archive) {
    std::string key = base::canonical_slash_path(archive);
    struct stat info {};
    EXPECT_EQ(::stat(archive.c_str(), &info), 0);
    auto append = [&](unsigned __int128 value, int width) {
        for (int i = 0; i < width; ++i, value >>= 8) key.push_back(static_cast<char>(value & 0xff));
    };
    append(static_cast<std::uint64_t>(info.st_size), 8);
    append(static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<unsigned __int128>(info.st_mtim.tv_nsec),
           16);
    return base::bytes_sha256_hex(key).substr(0, 20);
}

class MaxMaterialZip : public ::testing::Test {
protected:
    test::LibrarySandbox sandbox{"max"};
    ScratchDir dir;

    fs::path cache_root() const { return base::workspace_temp_dir() / "max-open"; }

    fs::path archive(const std::vector<ZipEntry>& entries, const std::string& name = "pack.zip") {
        const fs::path path = dir / name;
        test::write_zip(path, entries);
        return path;
    }
};

TEST_F(MaxMaterialZip, ExtractsIntoTheCacheEntryAndReusesItUntilTheArchiveChanges) {
    const fs::path zip = archive({{"Wood/", "", std::nullopt, true}, {"Wood/asset.mat", "lib", std::nullopt, false, true},
                                  {"Wood/b.mat", "other"}});
    const fs::path entry = cache_root() / expected_entry_name(zip);
    EXPECT_EQ(dcc::max_open_cache_dir(zip), entry);

    const auto opens = preview::max_material_archive_opens();
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(answer(prepare_max_material_source(material(zip))), "path:" + (entry / "Wood/asset.mat").string());
    EXPECT_EQ(ScratchDir::read(entry / "Wood/asset.mat"), "lib");
    EXPECT_EQ(preview::max_material_archive_opens(), opens + 1);

    const std::string marker = ScratchDir::read(entry / ".last-used");
    ASSERT_FALSE(marker.empty());
    EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    EXPECT_GE(dcc::last_used_time(entry), static_cast<unsigned __int128>(since));
    EXPECT_EQ(std::to_string(static_cast<std::uint64_t>(dcc::last_used_time(entry))), marker);

    // Unchanged: the folder is reused without opening the archive.
    EXPECT_EQ(answer(prepare_max_material_source(material(zip))), "path:" + (entry / "Wood/asset.mat").string());
    EXPECT_EQ(preview::max_material_archive_opens(), opens + 1);

    // Touched: a new entry, unpacked again.
    fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(5));
    const fs::path touched = cache_root() / expected_entry_name(zip);
    ASSERT_NE(touched, entry);
    EXPECT_EQ(answer(prepare_max_material_source(material(zip))), "path:" + (touched / "Wood/asset.mat").string());
    EXPECT_EQ(preview::max_material_archive_opens(), opens + 2);
}

TEST_F(MaxMaterialZip, FailuresAnswerTheirMessageAndRemoveTheEntry) {
    struct Case {
        std::string label;
        fs::path zip;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"unsafe", archive({{"ok.mat", "m"}, {"../evil.mat", "e"}}, "unsafe.zip"),
                     "材质 ZIP 包含不安全路径。"});
    cases.push_back({"absolute", archive({{"/etc/evil.mat", "e"}}, "absolute.zip"), "材质 ZIP 包含不安全路径。"});
    cases.push_back({"no library", archive({{"tex/wood.png", "p"}, {"readme.txt", "r"}}, "nolib.zip"),
                     no_library_message});
    const fs::path garbage = dir.write("garbage.zip", "this is not a zip archive at all");
    cases.push_back({"garbage", garbage, "材质 ZIP 文件损坏：Not a zip archive"});

    // Three entries whose declared sizes add up past 8 GiB: stops at the third, before writing it.
    const fs::path declared = archive({{"a.mat", "aaaa", std::nullopt, false, true},
                                       {"b.bin", "bbbb", std::nullopt, false, true},
                                       {"c.bin", "cccc", std::nullopt, false, true}},
                                      "declared.zip");
    for (const char* name : {"a.mat", "b.bin", "c.bin"}) test::patch_declared_size(declared, name, 3'000'000'000u);
    cases.push_back({"declared", declared, too_large_message});

    // An entry whose headers understate its size is stopped as soon as it passes them.
    const fs::path understated = archive({{"asset.mat", std::string(300'000, 'x')}}, "understated.zip");
    test::patch_declared_size(understated, "asset.mat", 10);
    cases.push_back({"understated", understated, too_large_message});

    for (const auto& c : cases) {
        const fs::path entry = dcc::max_open_cache_dir(c.zip);
        EXPECT_EQ(answer(prepare_max_material_source(material(c.zip))), "message:" + c.expected) << c.label;
        EXPECT_FALSE(fs::exists(entry)) << c.label;
    }
    EXPECT_FALSE(fs::exists(dir.root().parent_path() / "evil.mat"));
    EXPECT_FALSE(fs::exists(cache_root() / "evil.mat"));

    // An archive that cannot be read at all answers the system's text alone.
    EXPECT_EQ(answer(prepare_max_material_source(material(dir / "missing.zip"))),
              "message:" + platform::errno_text(ENOENT));
}

TEST_F(MaxMaterialZip, EntriesBecomePlainFilesAndNeverWriteThroughALink) {
    // A link entry is unpacked as a plain file holding its target's name.
    const fs::path linked = archive({{"asset.mat", "m"}, {"link.mat", "/etc/passwd", 0120777}}, "linked.zip");
    const auto result = prepare_max_material_source(material(linked));
    ASSERT_TRUE(result) << result.error();
    const fs::path link_entry = result->parent_path() / "link.mat";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link_entry)));
    EXPECT_EQ(ScratchDir::read(link_entry), "/etc/passwd");

    // A link already standing in a half-filled entry is not followed: the entry would be placed
    // outside its folder, the outside file keeps its bytes and the entry is removed.
    const fs::path outside = dir.write("outside.txt", "untouched");
    const fs::path zip = archive({{"asset.mat", "m"}, {"readme.txt", "payload"}}, "planted.zip");
    const fs::path entry = dcc::max_open_cache_dir(zip);
    fs::create_directories(entry);
    fs::create_symlink(outside, entry / "readme.txt");
    EXPECT_EQ(answer(prepare_max_material_source(material(zip))), "message:材质 ZIP 包含不安全路径。");
    EXPECT_EQ(ScratchDir::read(outside), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
}

TEST_F(MaxMaterialZip, ASuccessfulExtractionTrimsTheCacheToFiveKeepingItsEntry) {
    // Five older entries marked as used in the future: the new one is the least recently used, and
    // still stays because it is in use.
    for (int i = 0; i < 5; ++i)
        ScratchDir::write_at(cache_root() / (std::string(19, 'a') + std::to_string(i)) / ".last-used",
                             "99999999999999999999" + std::to_string(i));
    const fs::path zip = archive({{"asset.mat", "m"}});
    const auto result = prepare_max_material_source(material(zip));
    ASSERT_TRUE(result) << result.error();
    const auto names = ScratchDir::names_in(cache_root());
    EXPECT_EQ(names.size(), 5u);
    EXPECT_TRUE(names.contains(expected_entry_name(zip)));
    EXPECT_FALSE(names.contains(std::string(19, 'a') + "0"));
}

TEST_F(MaxMaterialZip, APoisonedCacheLockRefuses) {
    const fs::path zip = archive({{"asset.mat", "m"}});
    EXPECT_EXIT(
        {
            dcc::extraction_cache_lock().poison_for_test();
            const auto result = prepare_max_material_source(material(zip));
            _exit(!result && result.error() == "材质解压缓存正在被其他任务使用，请稍后重试" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- render scripts -------------------------------------------------------------------------------

TEST(MaxPreviewScripts, TheSixteenBuiltInScriptsAreDistinctAndNonEmpty) {
    const auto names = preview::max_preview_script_names();
    EXPECT_EQ(names.front(), "corona-material-preview-runner.mse");
    EXPECT_EQ(names[5], "vray-material-preview-512.mse");
    EXPECT_EQ(names.back(), "d5-material-preview-2048.mse");
    std::set<std::string> contents;
    for (const auto& name : names) {
        EXPECT_FALSE(preview::embedded_max_preview_script(name).empty()) << name;
        contents.emplace(preview::embedded_max_preview_script(name));
    }
    EXPECT_EQ(contents.size(), 16u);
    EXPECT_TRUE(preview::embedded_max_preview_script("corona-material-preview-runner.ms").empty());
}

TEST(MaxPreviewScripts, InstallWritesChangedScriptsAndRemovesLegacyCopies) {
    ScratchDir scene;
    ASSERT_TRUE(preview::install_max_preview_scripts(scene.root()));
    const fs::path scripts = scene / "scripts";
    for (const auto& name : preview::max_preview_script_names())
        EXPECT_EQ(ScratchDir::read(scripts / name), preview::embedded_max_preview_script(name)) << name;
    EXPECT_EQ(ScratchDir::names_in(scripts).size(), 16u);

    const fs::path changed = scripts / "vray-material-preview-1024.mse";
    const fs::path same = scripts / "d5-material-preview-512.mse";
    ScratchDir::write_at(changed, "old bytes");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(same, old_time);
    ScratchDir::write_at(scripts / "corona-material-preview-runner.ms", "legacy");
    ScratchDir::write_at(scripts / "unrelated.ms", "kept");

    ASSERT_TRUE(preview::install_max_preview_scripts(scene.root()));
    EXPECT_EQ(ScratchDir::read(changed), preview::embedded_max_preview_script("vray-material-preview-1024.mse"));
    EXPECT_EQ(fs::last_write_time(same), old_time);
    EXPECT_FALSE(fs::exists(scripts / "corona-material-preview-runner.ms"));
    EXPECT_TRUE(fs::exists(scripts / "unrelated.ms"));
}

TEST(MaxPreviewScripts, InstallFailuresAnswerTheirText) {
    ScratchDir scene;
    const fs::path legacy = scene / "scripts" / "fstorm-material-preview-512.ms";
    fs::create_directories(legacy);
    const auto blocked = preview::install_max_preview_scripts(scene.root());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "无法移除旧材质预览脚本 " + legacy.string() + "：" + platform::errno_text(EISDIR));
    // It stopped before writing any script.
    EXPECT_FALSE(fs::exists(scene / "scripts" / "corona-material-preview-runner.mse"));

    ScratchDir other;
    other.write("scripts", "a file where the folder belongs");
    const auto not_folder = preview::install_max_preview_scripts(other.root());
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), platform::errno_text(ENOTDIR));
}

TEST(MaxPreviewScripts, ReadinessAndResolutionScripts) {
    ScratchDir scene;
    scene.write(std::string(preview::max_preview_renderers[1].template_name), "scene");
    scene.write("assets/室内11.exr", "hdr");
    ASSERT_TRUE(preview::install_max_preview_scripts(scene.root()));
    const fs::path scripts = scene / "scripts";

    struct Case {
        int resolution;
        const char* script;
        bool ready;
    };
    for (const auto& c : std::vector<Case>{{512, "vray-material-preview-512.mse", true},
                                           {1024, "vray-material-preview-1024.mse", true},
                                           {2048, "vray-material-preview-2048.mse", true},
                                           {768, "vray-material-preview-1024.mse", false}}) {
        EXPECT_EQ(preview::max_preview_resolution_script_path(scene.root(), 1, c.resolution), scripts / c.script);
        EXPECT_EQ(preview::max_preview_scripts_ready(scene.root(), 1, c.resolution), c.ready) << c.resolution;
    }
    EXPECT_FALSE(preview::max_preview_scripts_ready(scene.root(), 0, 1024));  // no Corona template

    ScratchDir::write_at(scripts / "vray-material-preview-2048.mse", "");
    EXPECT_FALSE(preview::max_preview_scripts_ready(scene.root(), 1, 2048));
    EXPECT_TRUE(preview::max_preview_scripts_ready(scene.root(), 1, 512));
    fs::remove(scripts / "vray-material-preview-runner.mse");
    EXPECT_FALSE(preview::max_preview_scripts_ready(scene.root(), 1, 512));
}

// ---- job script -----------------------------------------------------------------------------------

TEST(MaxPreviewJobScript, MatchesTheGoldenFile) {
    preview::MaxPreviewJob first;
    first.record = material("/library/材质/a \"q\"\\b\r\nc.vrmat");
    first.record.datablock = "  Oak Veneer \t";
    first.preview_path = "/jobs/corona-batch/r1.preview.png";
    first.result_path = "/jobs/corona-batch/r1.result.txt";
    preview::MaxPreviewJob second;
    second.record = material("/library/材质/gone.max");  // can no longer be prepared
    second.record.title = " 胡桃木 ";
    second.preview_path = "/jobs/corona-batch/r2.preview.png";
    second.result_path = "/jobs/corona-batch/r2.result.txt";

    const std::string script = preview::build_max_preview_job_script(
        {first, second}, "/scene/scripts/corona-material-preview-1024.mse");
    const std::string golden = ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES) / "preview/max_preview_jobs.ms");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(script, golden);
    EXPECT_TRUE(script.starts_with(std::string(preview::max_material_loader_template()) +
                                   "\n\nglobal VantorelPreviewJobs = #(\n    #("));
}

std::size_t position(std::string_view text, std::string_view part, std::size_t from = 0) {
    const auto at = text.find(part, from);
    EXPECT_NE(at, std::string_view::npos) << part;
    return at;
}

TEST(MaxPreviewJobScript, LoaderHoldsThePropertiesConstructorsAndMessagesInOrder) {
    const std::string_view loader = preview::max_material_loader_template();
    EXPECT_TRUE(loader.starts_with("\n"));
    EXPECT_TRUE(loader.ends_with(")\n"));
    EXPECT_NE(loader.find("#(#file, #filename, #fileName, #filepath, #filePath, #materialFile, #material_file, "
                          "#mtlFile, #vrmatFile, #sceneFile, #scanFile, #mdlFile, #shaderFile)"),
              std::string_view::npos);
    EXPECT_NE(loader.find("\"材质库为空或无法读取\""), std::string_view::npos);
    EXPECT_NE(loader.find("\"材质库包含多个材质，但资源没有指定要渲染的材质名\""), std::string_view::npos);
    for (const char* fn : {"fn VantorelMaterialSetSourceFile ", "fn VantorelMaterialCreatePlugin ",
                           "fn VantorelMaterialImportArnold ", "fn VantorelMaterialLoadSource "})
        EXPECT_NE(loader.find(fn), std::string_view::npos) << fn;
    EXPECT_NE(loader.find("global VantorelMaterialLoadError"), std::string_view::npos);
    EXPECT_NE(loader.find("loadTempMaterialLibrary"), std::string_view::npos);
    EXPECT_NE(loader.find("MAXToAOps.ImportMaterials"), std::string_view::npos);

    // The dispatch per extension, each branch with its constructors in order.
    const auto mtlx = position(loader, "\".mtlx\":");
    const auto vray_first = position(loader, "\"vray\"", mtlx);
    const auto vray_only = position(loader, "#(\"VRayVRmatMtl()\")", vray_first);
    const auto arnold = position(loader, "VantorelMaterialImportArnold sourcePath", vray_only);
    position(loader, "#(\"VRayVRmatMtl()\", \"MaterialXMaterial()\")", arnold);
    for (const char* ext : {"\".vrmat\": mat = VantorelMaterialCreatePlugin #(\"VRayVRmatMtl()\")",
                            "\".vismat\": mat = VantorelMaterialCreatePlugin #(\"VRayVRmatMtl()\")",
                            "\".vrscene\": mat = VantorelMaterialCreatePlugin #(\"VRayVRmatMtl()\")",
                            "\".ass\": mat = VantorelMaterialImportArnold sourcePath",
                            "\".mdl\": mat = VantorelMaterialCreatePlugin #(\"VRayMDLMtl()\")"})
        position(loader, ext);
    const auto vrscan = position(loader, "\".vrscan\":");
    const auto corona = position(loader, "\"corona\"", vrscan);
    const auto corona_order = position(loader, "#(\"CoronaScannedMtl()\", \"VRayScannedMtl()\")", corona);
    position(loader, "#(\"VRayScannedMtl()\", \"CoronaScannedMtl()\")", corona_order);
    position(loader, "default: mat = undefined");
}

}  // namespace
