/*
 * Runs the conversion of a material asset into a MaterialX document against files on disk, a
 * stored library record and ZIPs built with libzip, then checks the folder, meta.json and the
 * record. The fixture lays out an asset, stores its record and returns the matching job; the
 * checks read the results back from disk instead of relying on the returned outcome alone. Other
 * tests call the helpers for texture roles, escaping, self-containment and file search directly.
 * The last part drives the queue on a headless shell, where hooks and latches fix how test and
 * worker interleave. Those hooks capture test locals, so the worker threads must stop before the
 * scope ends.
 */
#include "import/material_conversion.hpp"

#include <unistd.h>
#include <zip.h>

#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_records_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// One entry for a test ZIP. A name ending in a slash makes a directory entry and its bytes are
// ignored; with symlink set, the bytes are the link's target.
struct ZipItem {
    std::string name;
    std::string bytes;
    bool symlink = false;
};

// A ZIP written with libzip, entries in the given order.
void write_zip(const fs::path& file, const std::vector<ZipItem>& items) {
    int error = 0;
    // ZIP_TRUNCATE ignores what the file held before. make_asset has already written a source file
    // under this name, and its content need not be a ZIP at all.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& item : items) {
        zip_int64_t index;
        // The empty check has to come first, because back() on an empty string is undefined.
        if (!item.name.empty() && item.name.back() == '/') {
            index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
            // items must stay alive and unchanged until then.
            zip_source_t* source = zip_source_buffer(archive, item.bytes.data(), item.bytes.size(), 0);
            index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        ASSERT_GE(index, 0) << item.name;
        // The upper 16 bits of the external attributes hold the Unix mode. 0120777 is the link
        // type 0120000 with permissions 0777, so a reader that looks at the mode sees a link and
        // not a file.
        if (item.symlink)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             (0120777u) << 16);
    }
    // The data is read, compressed and written here, so a disk or source error shows up only now
    // and not when the entries are added.
    ASSERT_EQ(zip_close(archive), 0);
}

// Names textures/wood.png relative to itself, so whether it counts as self-contained depends on
// the files beside it. The package tests include or omit that texture to choose the path taken.
const std::string self_contained_mtlx =
    "<?xml version=\"1.0\"?>\n<materialx version=\"1.38\">\n"
    "  <image name=\"c\" type=\"color3\"><input name=\"file\" type=\"filename\" value=\"textures/wood.png\" /></image>\n"
    "  <standard_surface name=\"s\" type=\"surfaceshader\" />\n</materialx>\n";

// A DCC material asset as the import leaves it, with its record stored in the library folder.
class MaterialAsset : public ::testing::Test {
protected:
    // The library folder and the asset folder lie apart, so a test can wipe asset() while the
    // stored record stays.
    fs::path library() const { return dir_ / "workspace"; }
    // Follows id_: after id_ changes, this and the helpers built on it refer to another asset.
    fs::path asset() const { return dir_ / "tag" / id_; }

    // Builds the asset folder and a record, and returns a job made from the same id, source path
    // and title. Job and record therefore agree at first; a test that needs a mismatch changes the
    // record afterwards.
    MaterialConversionJob make_asset(const std::string& source_name, const std::string& source_bytes,
                                     const std::map<std::string, std::string>& maps = {},
                                     const std::string& title = "Oak") {
        const fs::path source = dir_.write(asset() / "source" / source_name, source_bytes);
        for (const auto& [name, bytes] : maps) dir_.write(asset() / "maps" / name, bytes);
        // The name in meta.json stays Oak whatever title is passed, since the title goes only to
        // the record and the job. "queued" is the state that later checks look for to prove that a
        // job left the file alone.
        dir_.write(asset() / "meta.json",
                   R"({"schema":"vantorel-dcc-material-asset-v1","name":"Oak","dccMaterialMode":"source_only",)"
                   R"("dccConversionSource":"queued","materialX":"","dccCompatible":false,"tags":[]})");
        LocalResourceFile record;
        record.resource_id = id_;
        record.slug = "oak";
        record.title = title;
        record.category = "材质";
        record.import_mode = "managed";
        record.file_type = "mtl";
        record.asset_directory = asset().string();
        record.file_path = source.string();
        // Less than meta.json alone takes up, so a size of 1 read back later means the record was
        // not updated.
        record.file_size = 1;
        test::store_records(library(), {record});
        records_.push_back(record);
        return MaterialConversionJob{id_, "max", library(), asset(), source, title};
    }

    // value() throws when the record cannot be read, so a missing record fails the test instead of
    // yielding default fields.
    LocalResourceFile stored() const { return read_resource_record(library(), id_).value(); }
    nlohmann::json meta() const { return nlohmann::json::parse(ScratchDir::read(asset() / "meta.json")); }

    ScratchDir dir_;
    std::string id_ = "mat-1";
    std::vector<LocalResourceFile> records_;  // every record made, last one last
};

// ---------------------------------------------------------------------------------------------
// Documents from textures.

struct InferenceCase {
    // Paths relative to the asset's maps folder. The first one also labels the case in failure
    // output, so the list must not be empty.
    std::vector<std::string> maps;
    std::string title;
    std::string document;  // empty: no material.mtlx
};

// Generated documents declare version 1.39, while the package sample above declares 1.38, so a
// copied document cannot be mistaken for a generated one.
const std::string header = "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n";
// Closes the standard_surface that each case leaves open and adds the material, which refers to
// the shader by its node name. The look and the closing root tag follow in each case, because the
// look carries the title.
const std::string footer_tail =
    "  </standard_surface>\n"
    "  <surfacematerial name=\"M_Vantorel_DCC\" type=\"material\"><input name=\"surfaceshader\" type=\"surfaceshader\" "
    "nodename=\"SR_Vantorel_DCC\" /></surfacematerial>\n";

// The documents are compared byte for byte, so attribute order, indentation, colour spaces and the
// order of the inputs are all fixed here. A change to the writer that keeps the meaning but alters
// a space still fails.
TEST_F(MaterialAsset, TextureInferenceWritesTheGoldenDocuments) {
    // Case two gives metal_plate_basecolor.png the metalness role although the name also says
    // basecolor, so base colour and roughness fall back to 0.8 and 0.5; its title is trimmed and
    // escaped. Case three has two base colour candidates, and a_diffuse.png wins over
    // b_albedo.png. Case four has no map with a usable role and must give no document.
    const std::vector<InferenceCase> cases = {
        {{"Wood_Albedo.jpg", "Wood_Normal.png", "wood_roughness.png"},
         "Oak",
         header +
             "  <image name=\"base_color_tex\" type=\"color3\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/Wood_Albedo.jpg\" colorspace=\"srgb_texture\" /></image>\n"
             "  <image name=\"normal_tex\" type=\"vector3\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/Wood_Normal.png\" colorspace=\"lin_rec709\" /></image>\n"
             "  <image name=\"specular_roughness_tex\" type=\"float\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/wood_roughness.png\" colorspace=\"lin_rec709\" /></image>\n"
             "  <standard_surface name=\"SR_Vantorel_DCC\" type=\"surfaceshader\">\n"
             "    <input name=\"base_color\" type=\"color3\" nodename=\"base_color_tex\" />\n"
             "    <input name=\"normal\" type=\"vector3\" nodename=\"normal_tex\" />\n"
             "    <input name=\"specular_roughness\" type=\"float\" nodename=\"specular_roughness_tex\" />\n" +
             footer_tail + "  <look name=\"Oak\" />\n</materialx>\n"},
        {{"metal_plate_basecolor.png"},
         " R&D <1> ",
         header +
             "  <image name=\"metalness_tex\" type=\"float\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/metal_plate_basecolor.png\" colorspace=\"lin_rec709\" /></image>\n"
             "  <standard_surface name=\"SR_Vantorel_DCC\" type=\"surfaceshader\">\n"
             "    <input name=\"base_color\" type=\"color3\" value=\"0.8, 0.8, 0.8\" />\n"
             "    <input name=\"specular_roughness\" type=\"float\" value=\"0.5\" />\n"
             "    <input name=\"metalness\" type=\"float\" nodename=\"metalness_tex\" />\n" +
             footer_tail + "  <look name=\"R&amp;D &lt;1&gt;\" />\n</materialx>\n"},
        {{"gloss.png", "sub/a_diffuse.png", "sub/b_albedo.png"},
         "Oak",
         header +
             "  <image name=\"base_color_tex\" type=\"color3\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/sub/a_diffuse.png\" colorspace=\"srgb_texture\" /></image>\n"
             "  <image name=\"specular_roughness_tex\" type=\"float\"><input name=\"file\" type=\"filename\" "
             "value=\"maps/gloss.png\" colorspace=\"lin_rec709\" /></image>\n"
             "  <standard_surface name=\"SR_Vantorel_DCC\" type=\"surfaceshader\">\n"
             "    <input name=\"base_color\" type=\"color3\" nodename=\"base_color_tex\" />\n"
             "    <input name=\"specular_roughness\" type=\"float\" nodename=\"specular_roughness_tex\" />\n" +
             footer_tail + "  <look name=\"Oak\" />\n</materialx>\n"},
        {{"ao.png", "height.png"}, "Oak", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maps.front());
        // The cases share one id and so one folder. Maps left from an earlier case would be picked
        // up by the next inference.
        fs::remove_all(asset());
        std::map<std::string, std::string> maps;
        for (const auto& name : c.maps) maps[name] = "px";
        const auto job = make_asset("oak.max", "max scene", maps, c.title);
        dir_.write(asset() / "material.mtlx", "stale");  // removed before any attempt

        const auto outcome = convert_material_to_materialx(job);
        ASSERT_TRUE(outcome) << outcome.error();
        // Finding nothing to infer from is not an error: the outcome is a success with converted
        // set to false.
        EXPECT_EQ(outcome->converted, !c.document.empty());
        const auto record = stored();
        if (c.document.empty()) {
            // The stale document was written just before the job, so its absence shows that an old
            // document is removed even when no new one replaces it.
            EXPECT_FALSE(fs::exists(asset() / "material.mtlx"));
            EXPECT_EQ(meta()["dccMaterialMode"], "source_only");
            EXPECT_EQ(meta()["dccConversionSource"], "source_preserved");
            EXPECT_EQ(meta()["materialX"], "");
            EXPECT_FALSE(record.dcc_compatible);
            EXPECT_EQ(record.material_x_path, "");
        } else {
            EXPECT_EQ(ScratchDir::read(asset() / "material.mtlx"), c.document);
            EXPECT_EQ(meta()["dccConversionSource"], "texture_inference");
            EXPECT_TRUE(record.dcc_compatible);
            EXPECT_EQ(record.material_x_path, (asset() / "material.mtlx").string());
        }
        // Checks the top level of the asset folder only, where material.mtlx and meta.json are
        // written; the iterator does not descend into maps or source.
        for (const auto& entry : fs::directory_iterator(asset()))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
}

// Several names hold two tokens, and the winner shows the order: rough_color.png is roughness and
// metal_basecolor.png is metalness, not base colour. Others vary the case, as in Brick_NORMAL.png.
// In normal.map.png only the last dot separates the extension, so the token before the first dot
// still counts.
TEST(MaterialTextureRoles, TokensAreTestedInTableOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Brick_NORMAL.png", "normal"},      {"bump.tif", "normal"},
        {"rough_color.png", "specular_roughness"}, {"Glossiness.jpg", "specular_roughness"},
        {"metal_basecolor.png", "metalness"}, {"leaf_alpha.png", "opacity"},
        {"transparency.png", "opacity"},      {"emissive.png", "emission_color"},
        {"emit.png", "emission_color"},       {"base_color.exr", "base_color"},
        {"COLOR.png", "base_color"},          {"normal.map.png", "normal"},
    };
    for (const auto& [name, role] : cases) EXPECT_EQ(material_texture_role(name), role) << name;
    EXPECT_FALSE(material_texture_role("ao.png"));
    EXPECT_FALSE(material_texture_role("wood.color"));  // only the stem counts
}

// If the ampersand were replaced last, the &lt; made from < would be escaped again into &amp;lt;.
TEST(MaterialXml, EscapesAmpersandFirst) { EXPECT_EQ(xml_escape("a&<>\"'"), "a&amp;&lt;&gt;&quot;&apos;"); }

// ---------------------------------------------------------------------------------------------
// Self-contained documents and file search.

TEST(MaterialXSelfContained, AnswersForEachDocument) {
    // doc is the folder that references may reach. outside.png exists next to it, so a reference
    // to it is refused for where it lies and not for being absent.
    ScratchDir dir;
    dir.write("doc/textures/wood.png", "px");
    dir.write("outside.png", "px");
    // The link itself sits in doc while its target does not, so a check of the written path alone
    // would accept it.
    fs::create_symlink(dir / "outside.png", dir / "doc" / "link.png");
    // INPUT, Name and FILE are written in unusual case on purpose: the accepted document shows
    // that elements, attributes and the value "file" match regardless of case. Passing an empty
    // surface leaves out the standard_surface.
    auto doc = [](const std::string& value, const std::string& surface = "<standard_surface name=\"s\" />") {
        return "<materialx><image><INPUT Name=\"FILE\" value=\"" + value + "\"/></image>" + surface + "</materialx>";
    };
    struct Case {
        std::string name;
        std::string text;
        bool expected;
    };
    // Only the first document is accepted, and only because blanks around the value are trimmed.
    // The absolute path is refused although it names the very same texture inside doc. inside.xml
    // has accepted content and fails on its extension alone, and broken.mtlx leaves its
    // standard_surface unclosed.
    const std::vector<Case> cases = {
        {"inside.mtlx", doc(" textures/wood.png "), true},
        {"absolute.mtlx", doc((dir / "doc" / "textures" / "wood.png").string()), false},
        {"drive.mtlx", doc("C:\\\\textures\\\\wood.png"), false},
        {"parent.mtlx", doc("../outside.png"), false},
        {"missing.mtlx", doc("textures/none.png"), false},
        {"empty.mtlx", doc("  "), false},
        {"symlink.mtlx", doc("link.png"), false},
        {"nosurface.mtlx", doc("textures/wood.png", ""), false},
        {"broken.mtlx", "<materialx><standard_surface></materialx>", false},
        {"inside.xml", doc("textures/wood.png"), false},
    };
    for (const auto& c : cases) {
        // Written into doc itself, because references are resolved from the document's folder.
        const auto file = dir.write("doc/" + c.name, c.text);
        EXPECT_EQ(materialx_is_self_contained(file, dir / "doc"), c.expected) << c.name;
    }
    // A document that does not exist gives false, not an error.
    EXPECT_FALSE(materialx_is_self_contained(dir / "doc" / "absent.mtlx", dir / "doc"));
}

TEST(MaterialXTextures, CopiesOnlyReferencedFilesInsideTheDocumentFolder) {
    ScratchDir dir;
    dir.write("doc/textures/wood.png", "12345");
    dir.write("outside.png", "px");
    // The first two inputs name the same file in two spellings. The third leads out of the folder
    // and the fourth input is not called file; both are passed over without making the copy fail.
    const auto file = dir.write(
        "doc/m.mtlx",
        "<materialx><input name=\"file\" value=\"textures/wood.png\"/><input name=\"file\" value=\"./textures/wood.png\"/>"
        "<input name=\"file\" value=\"../outside.png\"/><input name=\"other\" value=\"x.png\"/></materialx>");
    const auto copied = copy_materialx_textures(file, dir / "target");
    ASSERT_TRUE(copied) << copied.error();
    // The result counts bytes, not files: wood.png has 5. Two references to it still give 5, so
    // the repeated one adds nothing.
    EXPECT_EQ(*copied, 5u);
    EXPECT_EQ(ScratchDir::read(dir / "target" / "textures" / "wood.png"), "12345");
    EXPECT_FALSE(fs::exists(dir / "outside.png.copy"));
    // A default-constructed directory_iterator is the end position, so this states that the target
    // folder is not empty.
    EXPECT_EQ(fs::directory_iterator(dir / "target") == fs::directory_iterator(), false);
    // A document without the .mtlx extension is a success with 0 bytes copied; on an error value()
    // would throw.
    EXPECT_EQ(copy_materialx_textures(dir.write("doc/m.txt", "x"), dir / "target2").value(), 0u);
}

// Folder a: the preferred name wins although other.mtlx lies one level higher. Folder b: without
// that name, c.MTLX at the top beats a/b.mtlx, and the extension matches in either case. Folder c:
// both files lie at the same depth, so path order picks a before z although z was created first.
TEST(FindFirstFileWithExtension, PreferredNameBeatsDepthAndDepthBeatsOrder) {
    ScratchDir dir;
    dir.write("a/sub/material.mtlx", "x");
    dir.write("a/other.mtlx", "x");
    EXPECT_EQ(base::find_first_file_with_extension(dir / "a", "mtlx", "material.mtlx"), dir / "a" / "sub" / "material.mtlx");
    dir.write("b/a/b.mtlx", "x");
    dir.write("b/c.MTLX", "x");
    dir.write("b/d.txt", "x");
    EXPECT_EQ(base::find_first_file_with_extension(dir / "b", "mtlx", "material.mtlx"), dir / "b" / "c.MTLX");
    dir.write("c/z/y.mtlx", "x");
    dir.write("c/a/y.mtlx", "x");
    EXPECT_EQ(base::find_first_file_with_extension(dir / "c", "mtlx", "material.mtlx"), dir / "c" / "a" / "y.mtlx");
    dir.write("d/material.mtlx", "x");
    EXPECT_EQ(base::find_first_file_with_extension(dir / "d", "mtlx", "material.mtlx"), dir / "d" / "material.mtlx");
    // A folder that does not exist gives an empty result.
    EXPECT_FALSE(base::find_first_file_with_extension(dir / "none", "mtlx", "material.mtlx"));
}

// ---------------------------------------------------------------------------------------------
// Packages.

TEST_F(MaterialAsset, SelfContainedPackageIsCopiedIntoTheAsset) {
    const auto job = make_asset("pack.zip", "");
    // The document sits in pack/ and names its texture from there, so the files must land in the
    // asset without the pack level. other.mtlx lies higher up but has neither the preferred name
    // nor a surface, so choosing by depth alone would take the wrong document.
    write_zip(job.file_path, {{"pack/", ""}, {"pack/material.mtlx", self_contained_mtlx},
                              {"pack/textures/wood.png", "wood"}, {"other.mtlx", "<materialx/>"}});
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->converted);
    EXPECT_EQ(meta()["dccConversionSource"], "materialx_package");
    EXPECT_EQ(ScratchDir::read(asset() / "material.mtlx"), self_contained_mtlx);
    EXPECT_EQ(ScratchDir::read(asset() / "textures" / "wood.png"), "wood");
    EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
    // The size is measured again after the job, so the stored value matches only if it was taken
    // once the copies, the new meta.json and the removal of the work folder were all done.
    EXPECT_EQ(stored().file_size, path_total_size(asset()));
}

// The ZIP lacks the textures/wood.png that its document names, so the package is not usable. That
// does not end the job: it goes on to the maps folder, where oak_diffuse.png gives the base
// colour.
TEST_F(MaterialAsset, PackageMissingATextureFallsBackToInference) {
    const auto job = make_asset("pack.zip", "", {{"oak_diffuse.png", "px"}});
    write_zip(job.file_path, {{"material.mtlx", self_contained_mtlx}});
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(meta()["dccConversionSource"], "texture_inference");
    EXPECT_NE(ScratchDir::read(asset() / "material.mtlx").find("maps/oak_diffuse.png"), std::string::npos);
    EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
}

TEST_F(MaterialAsset, HostilePackagesAreRefusedWithoutWritingOutside) {
    // A parent step, an absolute name, backslashes used as separators and a link entry. One bad
    // entry refuses the whole package, even when an acceptable one comes before it as in the first
    // case.
    const std::vector<std::vector<ZipItem>> packages = {
        {{"ok.png", "px"}, {"../x.png", "evil"}},
        {{"/x.png", "evil"}},
        {{"a\\..\\..\\x.png", "evil"}},
        {{"link.png", "/etc/passwd", true}},
    };
    for (const auto& items : packages) {
        SCOPED_TRACE(items.back().name);
        fs::remove_all(asset());
        const auto job = make_asset("pack.zip", "");
        write_zip(job.file_path, items);
        // A leftover from an earlier run in the work folder. It has to be gone as well, although
        // this job ends in an error.
        dir_.write(asset() / ".materialx-import" / "stale.mtlx", "left over");
        const auto outcome = convert_material_to_materialx(job);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "材质 ZIP 包含不安全路径。");
        EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
        // Seen from the work folder, ../x.png is asset()/x.png. With backslashes read as
        // separators, a\..\..\x.png leads to the same place, as a and the first step up cancel
        // out. The next two checks cover one level higher and the absolute name.
        EXPECT_FALSE(fs::exists(asset() / "x.png"));
        EXPECT_FALSE(fs::exists(asset().parent_path() / "x.png"));
        EXPECT_FALSE(fs::exists("/x.png"));
        // The refusal comes before meta.json is rewritten, so the state set by make_asset remains.
        EXPECT_EQ(meta()["dccConversionSource"], "queued");
    }
}

// Sets the uncompressed size of every entry in the local and central headers.
void declare_size(const fs::path& file, std::uint32_t size) {
    std::string bytes = ScratchDir::read(file);
    // Writes size as four bytes with the lowest first, as ZIP stores its numbers: 1024 becomes 00
    // 04 00 00.
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    // The uncompressed size is at offset 22 of a local header and at offset 24 of a central one.
    // 46 is the fixed length of a central header, so the writes stay in range, and adding it to at
    // keeps a shorter file from wrapping below zero. The scan tests each position instead of
    // following the records, so the compressed data must not contain either signature.
    for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\x03\x04") == 0) put(at + 22);
        if (bytes.compare(at, 4, "PK\x01\x02") == 0) put(at + 24);
    }
    ScratchDir::write_at(file, bytes);
}

TEST_F(MaterialAsset, InflationPastTheCeilingIsStoppedWhileWriting) {
    const auto job = make_asset("pack.zip", "");
    // 4 MiB of zeros deflate to very little. With the header then claiming 1024 bytes, a check of
    // declared sizes passes the 1 MiB ceiling, and only a count of the bytes actually produced can
    // stop the extraction.
    write_zip(job.file_path, {{"big.png", std::string(4 << 20, '\0')}});
    declare_size(job.file_path, 1024);
    MaterialConversionHooks hooks;
    hooks.package_ceiling = 1 << 20;
    ScopedMaterialConversionHooks scoped(hooks);
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    // The message is a fixed text: it speaks of 8 GB even though the hook has lowered the ceiling.
    EXPECT_EQ(outcome.error(), "材质 ZIP 解压后超过 8 GB，已取消导入。");
    EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
}

TEST_F(MaterialAsset, DeclaredSizesPastTheCeilingAreRefused) {
    const auto job = make_asset("pack.zip", "");
    // Each entry of 600 bytes is below the ceiling of 1000 while the sum of 1200 is above it, so
    // the limit must apply to the package as a whole.
    write_zip(job.file_path, {{"a.png", std::string(600, 'a')}, {"b.png", std::string(600, 'b')}});
    MaterialConversionHooks hooks;
    hooks.package_ceiling = 1000;
    ScopedMaterialConversionHooks scoped(hooks);
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "材质 ZIP 解压后超过 8 GB，已取消导入。");
    EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
}

TEST_F(MaterialAsset, TruncatedPackageIsCorrupt) {
    const auto job = make_asset("pack.zip", "");
    write_zip(job.file_path, {{"material.mtlx", self_contained_mtlx}});
    const std::string bytes = ScratchDir::read(job.file_path);
    // A ZIP has its central directory at the end, so cutting the file in half removes it and the
    // archive cannot be opened.
    ScratchDir::write_at(job.file_path, bytes.substr(0, bytes.size() / 2));
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("材质 ZIP 文件损坏：")) << outcome.error();
    // Some reason must follow the prefix. Its wording is left open, so the test does not depend on
    // the text of a library.
    EXPECT_GT(outcome.error().size(), std::string("材质 ZIP 文件损坏：").size());
    EXPECT_FALSE(fs::exists(asset() / ".materialx-import"));
}

TEST_F(MaterialAsset, MaterialXSourceIsCopied) {
    // The document refers to no file, so there is nothing that could be missing beside it, and it
    // is taken over unchanged.
    const auto job = make_asset("oak.mtlx", "<materialx><standard_surface name=\"s\"/></materialx>");
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(meta()["dccConversionSource"], "materialx_source");
    EXPECT_EQ(ScratchDir::read(asset() / "material.mtlx"), ScratchDir::read(job.file_path));
}

// ---------------------------------------------------------------------------------------------
// meta.json and the record.

TEST_F(MaterialAsset, MetaJsonKeepsOtherKeysSortedWithTwoSpaces) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    ASSERT_TRUE(convert_material_to_materialx(job));
    // Fixes the exact text: sorted keys, two spaces and no line break at the end. name, schema and
    // tags must survive from the old file, while the four keys on the conversion get new values.
    EXPECT_EQ(ScratchDir::read(asset() / "meta.json"),
              "{\n  \"dccCompatible\": true,\n  \"dccConversionSource\": \"texture_inference\",\n"
              "  \"dccMaterialMode\": \"editable\",\n  \"materialX\": \"material.mtlx\",\n  \"name\": \"Oak\",\n"
              "  \"schema\": \"vantorel-dcc-material-asset-v1\",\n  \"tags\": []\n}");
}

TEST_F(MaterialAsset, UnreadableMetaJsonFailsAndKeepsTheRecord) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    fs::remove(asset() / "meta.json");
    auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("读取材质元数据失败：")) << outcome.error();
    // The document is already written when meta.json fails to load, but the record is not yet
    // touched. The record must not announce a conversion that meta.json does not confirm.
    EXPECT_TRUE(fs::exists(asset() / "material.mtlx"));
    EXPECT_FALSE(stored().dcc_compatible);
    EXPECT_EQ(stored().file_size, 1u);

    // Valid JSON that is not an object gets a fixed message. Text that does not parse, as below,
    // gets the same words followed by a colon and a reason.
    dir_.write(asset() / "meta.json", "[1]");
    outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "材质元数据格式无效。");
    dir_.write(asset() / "meta.json", "{");
    outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("材质元数据格式无效：")) << outcome.error();
}

TEST_F(MaterialAsset, RecordIsUpdatedInOneImmediateTransaction) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    std::vector<std::string> statements;
    std::mutex guard;
    // SQLite takes a plain function pointer, so the trace callback cannot capture anything; the
    // mutex and the list reach it through this pair. It must outlive the connections that are
    // traced.
    std::pair<std::mutex*, std::vector<std::string>*> context{&guard, &statements};
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) {
                auto* seen = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(context);
                // The expanded text belongs to the caller and is null when memory runs out.
                // sqlite3_free accepts null, so it is called in both cases.
                char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
                std::lock_guard lock(*seen->first);
                if (sql) seen->second->push_back(sql);
                sqlite3_free(sql);
                return 0;
            },
            &context);
    });
    ASSERT_TRUE(convert_material_to_materialx(job));
    // One immediate transaction takes the write lock once for the whole update. Counted before
    // stored() opens the database again, so the statements of that read cannot mix in.
    EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN IMMEDIATE"), 1);
    const auto record = stored();
    EXPECT_TRUE(record.dcc_compatible);
    EXPECT_EQ(record.material_x_path, (asset() / "material.mtlx").string());
    EXPECT_EQ(record.file_size, path_total_size(asset()));
}

TEST_F(MaterialAsset, RecordMovedDuringTheJobIsNotUpdated) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    MaterialConversionHooks hooks;
    // Runs after the conversion work and before the record is written. It starts from the stored
    // record and changes only the path, so the path comparison alone must stop the update.
    hooks.before_record = [&](const MaterialConversionJob&) {
        auto record = stored();
        record.file_path = (dir_ / "elsewhere.max").string();
        test::store_records(library(), {record});
    };
    ScopedMaterialConversionHooks scoped(hooks);
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "材质已被移动，跳过通用材质更新。");
    EXPECT_FALSE(stored().dcc_compatible);
}

TEST_F(MaterialAsset, RecordChangedBeforeTheJobIsSkippedSilently) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    auto record = stored();
    // Here the record stops being a material before the job starts. Unlike the move during the
    // job, this is no error: the outcome is a success with converted false, and neither the
    // document nor meta.json is touched.
    record.category = "模型";
    test::store_records(library(), {record});
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->converted);
    EXPECT_FALSE(fs::exists(asset() / "material.mtlx"));
    EXPECT_EQ(meta()["dccConversionSource"], "queued");
}

TEST_F(MaterialAsset, RunningMigrationRefusesTheJob) {
    const auto job = make_asset("oak.max", "x", {{"oak_color.png", "px"}});
    // The lock is held until the end of the test, so a job that waited for it would never return;
    // it has to give up at once with a message.
    auto migration = library_migration_lock().try_lock();
    ASSERT_TRUE(migration);
    const auto outcome = convert_material_to_materialx(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "资料目录正在迁移，请完成后重试。");
}

// ---------------------------------------------------------------------------------------------
// The queue and its worker.

class MaterialWorker : public MaterialAsset {
protected:
    // Makes an asset for the id; `convertible` gives it a texture, otherwise it has no meta.json.
    LocalResourceFile asset_record(const std::string& id, bool convertible = true) {
        // From here asset(), meta() and stored() refer to this asset, so after several calls they
        // show the one made last.
        id_ = id;
        make_asset("m.max", "x", {{"oak_color.png", "px"}});
        if (!convertible) fs::remove(asset() / "meta.json");
        return records_.back();
    }
    void enqueue(const std::vector<LocalResourceFile>& records) {
        enqueue_material_conversions(records, "max", library(), *shell_);
    }
    std::vector<std::string> converted_events() const {
        std::vector<std::string> payloads;
        // Other events the shell has recorded are left out, so the tests compare conversions only.
        for (const auto& event : shell_->events())
            if (event.name == "local-material-dcc-converted") payloads.push_back(event.payload);
        return payloads;
    }
    // Waits for the worker to leave, before the hooks it reads go away.
    void finish() { shell_->runtime().stop_threads(); }

    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
};

TEST_F(MaterialWorker, WaitingJobsAreQueuedOnceAndRunInOrder) {
    const auto blocker = asset_record("blocker");
    const auto other = asset_record("other");
    // Queued as an asset, then its manifest is lost before the worker reaches it.
    const auto failing = asset_record("failing");
    const fs::path failing_meta = asset() / "meta.json";
    // The same asset as a linked record, queued in the same call as other. It must not add a run,
    // or the latch below would be counted down too often.
    LocalResourceFile linked = other;
    linked.import_mode = "link";

    // Four runs are expected: blocker, other, blocker again and failing. after_job must fire for
    // the failing one too, or finished never opens.
    std::latch started(1), release(1), finished(4);
    std::mutex guard;
    std::vector<std::string> order;
    MaterialConversionHooks hooks;
    hooks.before_job = [&](const MaterialConversionJob& job) {
        {
            std::lock_guard lock(guard);
            order.push_back(job.resource_id);
        }
        // Only the first run of blocker may wait here. On its second run started is already at
        // zero, and counting a latch below zero breaks its precondition.
        if (job.resource_id == "blocker" && order.size() == 1) {
            started.count_down();
            release.wait();
        }
    };
    hooks.after_job = [&](const MaterialConversionJob&) { finished.count_down(); };
    ScopedMaterialConversionHooks scoped(hooks);

    ::testing::internal::CaptureStderr();
    enqueue({blocker});
    started.wait();
    // The worker is held in before_job at this point, so the flag must be set for certain.
    EXPECT_TRUE(material_conversion_running().load());
    enqueue({other, linked});
    enqueue({other});    // already waiting: not queued again
    enqueue({blocker});  // running, no longer waiting: queued again
    enqueue({failing});
    fs::remove(failing_meta);
    // All jobs are queued while the worker is held, so the order below does not depend on timing.
    release.count_down();
    finished.wait();
    // Read as soon as the fourth after_job has run, so the error line must be written before that
    // hook is called.
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(order, (std::vector<std::string>{"blocker", "other", "blocker", "failing"}));
    EXPECT_NE(errors.find("[material-dcc] background conversion failed: 读取材质元数据失败："), std::string::npos)
        << errors;
    EXPECT_TRUE(errors.ends_with("\n"));
    // failing sends no event, while blocker sends one for each of its two runs.
    EXPECT_EQ(converted_events(), (std::vector<std::string>{R"({"workspace":"max","resourceId":"blocker"})",
                                                            R"({"workspace":"max","resourceId":"other"})",
                                                            R"({"workspace":"max","resourceId":"blocker"})"}));
    finish();
}

TEST_F(MaterialWorker, JobPushedWhileTheWorkerLeavesIsTaken) {
    const auto first = asset_record("first");
    const auto late = asset_record("late");
    // One count each for first and late. If the late job were left in the queue without a worker,
    // this wait would not end.
    std::latch finished(2);
    std::mutex guard;
    int running = 0;
    int most = 0;
    bool pushed = false;
    MaterialConversionHooks hooks;
    hooks.before_job = [&](const MaterialConversionJob&) {
        std::lock_guard lock(guard);
        // Keeps the highest number of jobs between before_job and after_job at one moment. A value
        // of 2 would mean that a second worker ran beside the first.
        most = std::max(most, ++running);
    };
    hooks.after_job = [&](const MaterialConversionJob&) {
        {
            std::lock_guard lock(guard);
            --running;
        }
        finished.count_down();
    };
    // Called once the worker has cleared its running flag, which is the moment when a new job
    // could be left without a worker. pushed limits this to one extra job, because the hook can
    // fire again after late.
    hooks.after_running_cleared = [&] {
        {
            std::lock_guard lock(guard);
            if (pushed) return;
            pushed = true;
        }
        // The lock is released first, as a job started by this call needs guard in before_job.
        enqueue({late});
    };
    ScopedMaterialConversionHooks scoped(hooks);
    enqueue({first});
    finished.wait();
    EXPECT_EQ(most, 1);
    // Checked before finish(), so both events must have been sent by the time after_job runs.
    EXPECT_EQ(converted_events().size(), 2u);
    finish();
}

}  // namespace
}  // namespace vantorel::library
