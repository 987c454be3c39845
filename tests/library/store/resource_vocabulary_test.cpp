/*
 * Checks how free-form words for categories, sections and renderers become canonical values, and
 * how the renderer of a material file is worked out from the disk. The word tests are tables: each
 * row is fed to one function and its result compared, with the input printed on failure. The file
 * tests build small folder trees and ZIP archives in a scratch folder, then ask for the renderer
 * with and without a chosen value. The last group looks up custom sections in a library's JSON
 * store. There the order of writes and lookups matters, because the parsed sections are cached
 * between calls.
 */
#include "library/store/resource_vocabulary.hpp"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/renderer_ids.hpp"
#include "library/store/category_sections.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::library;
using vantorel::LocalResourceFile;
using vantorel::test::ScratchDir;

using OptText = std::optional<std::string>;

// Entry size limit that the ZIP tests probe from both sides: a meta.json of exactly this many
// bytes is still read, one byte more is skipped.
constexpr std::size_t mib = 1'048'576;

// A scratch folder whose own path names no renderer, so that only what a test puts below it
// decides the renderer found in a path.
std::unique_ptr<ScratchDir> neutral_scratch_dir() {
    // A scratch path can by chance contain something that reads as a renderer. Such a folder is
    // dropped at the end of its round and another one is made, until a path passes. Without this,
    // a test expecting an empty result or an extension's renderer could fail depending on the
    // folder's name.
    for (;;) {
        auto dir = std::make_unique<ScratchDir>();
        if (!vantorel::base::normalize_renderer_id(dir->root().string())) return dir;
    }
}

// A JSON document of exactly `size` bytes naming the renderer, padded with trailing spaces.
std::string padded_meta_json(const std::string& renderer, std::size_t size) {
    // For "vray" the document itself takes 19 bytes, and the rest up to the size is spaces, which
    // JSON allows after the value. The size must be at least the document's length, since resize
    // would otherwise cut the text and leave broken JSON.
    std::string text = R"({"renderer":")" + renderer + R"("})";
    text.resize(size, ' ');
    return text;
}

// Writes a ZIP file with the entries in the given order (deflated by libzip's default).
void write_vocabulary_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The flags start an empty archive even where a file already exists. libzip does not create
    // parent folders, so callers make them first.
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees
        // it and reads it only when the archive is closed. The entries must therefore stay alive
        // and unchanged until zip_close returns.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        ASSERT_NE(source, nullptr);
        // Once the add succeeds, the archive owns the source, so it is not freed here. The entry's
        // index is returned, which can be 0 for the first entry, so only a negative value is a
        // failure.
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    // Compression and writing happen in this call; before it the file on disk does not hold the
    // entries. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(zip_close(archive), 0);
}

// Stores the value in the little-endian order of ZIP headers whatever the machine's own order: 64
// becomes the bytes 40 00 00 00 in hex. The four bytes from the offset must lie inside the string.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
// Reads a little-endian 16-bit field. The casts to unsigned char matter where char is signed: a
// byte of 0x80 or more would otherwise widen to a negative number and spoil the high bits.
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rewrites the uncompressed size that the local and central headers of one entry declare.
void declare_uncompressed_size(const fs::path& zip_path, const std::string& entry_name, std::uint32_t size) {
    // Works on the raw bytes because libzip would write true sizes. Only the declared size
    // changes; the compressed data and the compressed size stay, which is what makes the header
    // disagree with the content.
    std::string bytes = ScratchDir::read(zip_path);
    int patched = 0;
    // 46 bytes is the fixed part of a central header, the longer of the two kinds, so this bound
    // keeps every fixed-offset read below inside the buffer. The scan goes byte by byte instead of
    // following the headers' lengths.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        // In a local header the name's length is at offset 26, the name at 30 and the uncompressed
        // size at 22. Comparing length and name together keeps an entry whose name merely begins
        // with the wanted one from matching.
        if (bytes.compare(at, 4, "PK\x03\x04") == 0 && get_u16(bytes, at + 26) == entry_name.size() &&
            bytes.compare(at + 30, entry_name.size(), entry_name) == 0) {
            put_u32(bytes, at + 22, size);
            ++patched;
        }
        // The central directory repeats these fields further along: name length at 28, name at 46,
        // uncompressed size at 24.
        if (bytes.compare(at, 4, "PK\x01\x02") == 0 && get_u16(bytes, at + 28) == entry_name.size() &&
            bytes.compare(at + 46, entry_name.size(), entry_name) == 0) {
            put_u32(bytes, at + 24, size);
            ++patched;
        }
    }
    // One local and one central header must have matched. Fewer means the name was not found in
    // both places, more means a duplicate entry or chance bytes in the data, and in either case
    // the file is left as it was.
    ASSERT_EQ(patched, 2);
    // The temporary stream is flushed and closed at the end of this statement, so the caller can
    // open the rewritten archive straight away.
    std::ofstream(zip_path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- word mappings -----------------------------------------------------------------------------

TEST(SectionWords, ModelAndInspirationSections) {
    // Case, spaces, "-" and "_" do not count, so "场景-模型" is looked up as 场景模型 and "影 片" as 影片.
    // What remains must be a whole known word: "photos" finds nothing. The two parsers have
    // separate vocabularies, and no row here is a word of both.
    const std::tuple<std::string, OptText, OptText> cases[] = {
        // text, parse_model_section, parse_inspiration_section
        {"SCENE", "场景", std::nullopt},
        {"单体 模型", "单体", std::nullopt},
        {"场景-模型", "场景", std::nullopt},
        {" Single_ ", "单体", std::nullopt},
        {"Single-Model", std::nullopt, std::nullopt},  // singlemodel is not a section word
        {"Movie", std::nullopt, "视频"},
        {"影 片", std::nullopt, "视频"},
        {"Pic-ture", std::nullopt, "图片"},
        {"photos", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& [text, model, inspiration] : cases) {
        EXPECT_EQ(parse_model_section(text), model) << text;
        EXPECT_EQ(parse_inspiration_section(text), inspiration) << text;
    }
}

TEST(SectionWords, InspirationSectionOfAFile) {
    // Only the last extension decides, in any case: clip.mp4.png is a picture, and a file called
    // mp4 has no extension at all. Whatever is not recognised as a video, the empty path included,
    // counts as a picture.
    const std::pair<std::string, std::string> cases[] = {
        {"/w/clip.MP4", "视频"}, {"/w/a.webm", "视频"}, {"/w/a.m4v", "视频"}, {"/w/a.png", "图片"},
        {"/w/clip.mp4.png", "图片"}, {"/w/mp4", "图片"}, {"", "图片"},
    };
    for (const auto& [path, section] : cases) EXPECT_EQ(inspiration_section_for_file(path), section) << path;
}

TEST(TypeWords, CategoryForTypeWord) {
    // A known word gives its category, an unknown one comes back trimmed but otherwise as written
    // (" Foo " gives "Foo"), and only a blank word yields the fallback. The fallback is not
    // trimmed, so "资源 " keeps its space.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // word, fallback, category
        {"Geometry-Nodes", "x", "几何节点"},
        {"geometry_node", "x", "几何节点"},
        {"Nodes", "x", "几何节点"},
        {"node", "x", "node"},  // the single word is not in the table
        {"  ", "资源 ", "资源 "},  // the fallback as given
        {"", "fallback", "fallback"},
        {" Foo ", "x", "Foo"},
        {"HDR_I", "x", "HDR"},
        {"Environments", "x", "HDR"},
        {"TEXTURES", "x", "贴图"},
        {"image", "x", "贴图"},
        {"Materials", "x", "材质"},
        {"Collection", "x", "模型"},
        {"models", "x", "模型"},
        {"Geometry\tNode", "x", "Geometry\tNode"},  // only spaces, "-" and "_" are removed
    };
    for (const auto& [word, fallback, category] : cases) EXPECT_EQ(category_for_type_word(word, fallback), category) << word;
}

TEST(CategorySections, CanonicalSectionOfACategory) {
    // The category is trimmed before it is compared, but a custom id must start the section value
    // exactly. A material's section becomes the renderer's family, so "Corona Legacy" is filed
    // under corona. An empty result means that the category has no such section.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"模型", "custom-1", "custom-1"},
        {" 模型 ", "custom-1", "custom-1"},
        {"材质", "custom-abc", "custom-abc"},
        {"灵感", "custom-1", ""},  // only 模型 and 材质 keep custom ids
        {"模型", " custom-1", ""},  // the prefix is tested on the untrimmed value
        {"模型", "scene", "场景"},
        {"模型", "unknown", ""},
        {"材质", "V-Ray", "vray"},
        {"材质", "Corona Legacy", "corona"},
        {"材质", "corona-physical", "corona"},
        {"材质", "wood", ""},
        {"灵感", "Movie", "视频"},
        {"贴图", "scene", ""},
        {"HDR", "V-Ray", ""},
    };
    for (const auto& [category, section, canonical] : cases)
        EXPECT_EQ(normalize_category_section(category, section), canonical) << category << " / " << section;
}

// Leaves the fields not named here at their defaults, so that a title, tag or asset type
// influences a result only in the rows that set one.
LocalResourceFile vocabulary_record(std::string category, std::string section, std::string renderer,
                            std::string file_path = {}) {
    LocalResourceFile record;
    record.category = std::move(category);
    record.section = std::move(section);
    record.renderer = std::move(renderer);
    record.file_path = std::move(file_path);
    return record;
}

TEST(ResourceSections, DeriveResourceSection) {
    // Section and renderer are both empty here, so the title is the only thing that can lead to
    // vray.
    LocalResourceFile titled = vocabulary_record("材质", "", "");
    titled.title = "Brick VRay";
    // A usable section value wins over the renderer, which for models and inspirations may itself
    // hold a section word. Failing both, a model falls back to 单体 and an inspiration goes by its
    // file's extension, while a material with no hint gets an empty section. The row with "video"
    // and a.png shows the renderer word beating the extension.
    const std::pair<LocalResourceFile, std::string> cases[] = {
        {vocabulary_record("模型", "", ""), "单体"},
        {vocabulary_record("模型", "", "scene"), "场景"},
        {vocabulary_record(" 模型 ", "", "unknown"), "单体"},
        {vocabulary_record("模型", "Scene", "单体"), "场景"},  // the section word comes first
        {vocabulary_record("模型", "custom-1", ""), "custom-1"},
        {vocabulary_record("灵感", "", "", "/w/clip.mp4"), "视频"},
        {vocabulary_record("灵感", "", "", "/w/a.png"), "图片"},
        {vocabulary_record("灵感", "", "video", "/w/a.png"), "视频"},
        {vocabulary_record("材质", "custom-x", "vray"), "custom-x"},
        {vocabulary_record("材质", "V-Ray", ""), "vray"},
        {vocabulary_record("材质", "Corona Legacy", ""), "corona"},
        {vocabulary_record("材质", "", "CoronaMtl"), "corona"},
        {titled, "vray"},
        {vocabulary_record("材质", "", ""), ""},
        {vocabulary_record("贴图", "x", "vray"), ""},
    };
    for (const auto& [record, section] : cases)
        EXPECT_EQ(derive_resource_section(record), section) << record.category << " / " << record.section << " / "
                                                             << record.renderer;
}

TEST(ResourceSections, AssignResourceSection) {
    // The section always takes the value as given. The renderer follows only if the value is
    // neither empty nor a custom id and the category is not exactly 材质; thus " 材质" with its
    // leading space is treated like any other category and its renderer is overwritten.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // category, value, renderer after (the renderer starts as "before")
        {"材质", "corona", "before"},      // a material's renderer is never touched
        {"材质", "", "before"},
        {" 材质", "corona", "corona"},     // the category is compared untrimmed
        {"模型", "custom-1", "before"},
        {"模型", "场景", "场景"},
        {"灵感", "图片", "图片"},
        {"模型", "", "before"},
    };
    for (const auto& [category, value, renderer] : cases) {
        LocalResourceFile record = vocabulary_record(category, "old", "before");
        assign_resource_section(record, value);
        EXPECT_EQ(record.section, value) << category << " / " << value;
        EXPECT_EQ(record.renderer, renderer) << category << " / " << value;
    }
}

TEST(ResourceRenderers, ResourceRendererKey) {
    // Takes the record by value, lets the row's lambda alter the copy and returns it, so that a
    // table row can set fields that vocabulary_record has no parameter for.
    auto with = [](LocalResourceFile record, auto change) {
        change(record);
        return record;
    };
    // A record counts as a material by its trimmed category or by its asset type. For a material
    // whose renderer is empty or "unknown", the other texts are searched, each row planting the
    // hint in a different field. The key is the specific id, not the family: "corona mtl" gives
    // corona-legacy, where a section would be corona.
    const std::pair<LocalResourceFile, std::string> cases[] = {
        {vocabulary_record("模型", "", "  场景 "), "场景"},
        {vocabulary_record("贴图", "", " V-Ray "), "V-Ray"},  // not a material: trimmed, not normalised
        {vocabulary_record("材质", "", "V-Ray"), "vray"},
        {vocabulary_record(" 材质 ", "", "VRay 6"), "vray"},
        {with(vocabulary_record("我的", "", "corona mtl"), [](auto& r) { r.asset_type = "Material"; }), "corona-legacy"},
        {with(vocabulary_record("材质", "", ""), [](auto& r) { r.title = "Oak corona"; }), "corona"},
        {with(vocabulary_record("材质", "", "unknown"), [](auto& r) { r.tags = {"", "wood", "Corona"}; }), "corona"},
        {with(vocabulary_record("材质", "", ""), [](auto& r) { r.file_path = "/lib/Arnold/a.ass"; }), "arnold"},
        {with(vocabulary_record("材质", "", ""), [](auto& r) { r.datablock = "Redshift"; }), "redshift"},
        {with(vocabulary_record("材质", "", ""), [](auto& r) { r.file_type = "vr"; }), "vray"},
        {with(vocabulary_record("材质", "", ""), [](auto& r) { r.title = "Oak"; r.slug = "oak"; }), ""},
    };
    for (const auto& [record, renderer] : cases) EXPECT_EQ(resource_renderer_key(record), renderer) << record.renderer;
}

TEST(ResourceRenderers, RendererFromMetaJson) {
    // Only a string under the exact, top-level key "renderer" counts, and its text must name a
    // known renderer. The row with {"renderer":"vray" lacks its closing brace, so it shows that a
    // truncated document yields nothing, even though the value is already complete.
    const std::pair<std::string, OptText> cases[] = {
        {R"({"renderer":"V-Ray"})", "vray"},
        {R"({"name":"x","renderer":" Corona Legacy "})", "corona-legacy"},
        {R"({"renderer":"wood"})", std::nullopt},
        {R"({"renderer":5})", std::nullopt},
        {R"({"Renderer":"vray"})", std::nullopt},
        {R"({"asset":{"renderer":"vray"}})", std::nullopt},
        {R"(["vray"])", std::nullopt},
        {R"("vray")", std::nullopt},
        {R"({"renderer":"vray")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [bytes, id] : cases) EXPECT_EQ(renderer_from_meta_json(bytes), id) << bytes;
}

// ---- files -------------------------------------------------------------------------------------

TEST(MaterialFiles, IsMaterialFile) {
    // The extension is matched in any case and symbolic links are followed: link.vrmat counts
    // because its target is a regular file. The folder and the dangling link carry a material
    // extension but lead to no regular file.
    ScratchDir dir;
    const auto file = dir.write("a.MAT", "m");
    dir.write("a.txt", "t");
    fs::create_directories(dir / "folder.mat");
    fs::create_symlink(file, dir / "link.vrmat");
    fs::create_symlink(dir / "missing", dir / "dangling.mat");
    EXPECT_TRUE(is_material_file(file));
    EXPECT_TRUE(is_material_file(dir / "link.vrmat"));
    EXPECT_FALSE(is_material_file(dir / "a.txt"));
    EXPECT_FALSE(is_material_file(dir / "folder.mat"));
    EXPECT_FALSE(is_material_file(dir / "dangling.mat"));
    EXPECT_FALSE(is_material_file(dir / "none.mat"));
}

// The renderer found, or the error text (which no renderer id can be mistaken for).
std::string resolved(const fs::path& path, std::string_view chosen) {
    // Folding both outcomes into one string lets a test compare either with a single EXPECT_EQ. An
    // empty string is a success for which no renderer was found or chosen.
    auto result = resolve_material_file_renderer(path, chosen);
    return result ? *result : result.error();
}
const std::string mismatch(material_renderer_mismatch_message);

// GoogleTest builds a new fixture object for each test, so every test starts with an empty folder
// that is removed with it.
class MaterialFileRenderer : public ::testing::Test {
protected:
    std::unique_ptr<ScratchDir> dir = neutral_scratch_dir();
    // Returns the full path, so a call can be nested inside resolved(). The default content is a
    // mere placeholder: these tests never depend on what is inside a material file that is not a
    // ZIP.
    fs::path write(const std::string& relative, const std::string& bytes = "x") { return dir->write(relative, bytes); }
};

TEST_F(MaterialFileRenderer, MetaJsonBesideTheFileOrAbove) {
    // Each block below has its own top folder (a, b, c, d, e), since a meta.json in a shared
    // parent would answer for the other blocks too. Here both levels name a renderer, and the
    // nearer one wins.
    const auto beside = write("a/wood/wood.mat");
    write("a/wood/meta.json", R"({"renderer":"Corona Legacy"})");
    write("a/meta.json", R"({"renderer":"vray"})");
    EXPECT_EQ(resolved(beside, ""), "corona-legacy");
    // The id found is the answer, not its family.
    EXPECT_EQ(resolved(beside, "corona"), "corona-legacy");
    // The file's family is corona, so choosing vray contradicts it and gives the error instead of
    // either renderer.
    EXPECT_EQ(resolved(beside, "vray"), mismatch);

    // A meta.json that names no renderer, or does not read, does not stop the search.
    const auto unnamed = write("b/sub/oak.mat");
    write("b/sub/meta.json", R"({"renderer":"wood"})");
    write("b/meta.json", R"({"renderer":"FStorm"})");
    EXPECT_EQ(resolved(unnamed, ""), "fstorm");

    const auto broken = write("c/sub/oak.mat");
    write("c/sub/meta.json", "{not json");
    write("c/meta.json", R"({"renderer":"D5 Render"})");
    EXPECT_EQ(resolved(broken, "d5"), "d5");

    // A folder called meta.json exists but cannot be read as a file; the search must pass over it
    // to the one above.
    const auto folder_named_meta = write("d/sub/oak.mat");
    fs::create_directories(dir->root() / "d/sub/meta.json");
    write("d/meta.json", R"({"renderer":"Enscape"})");
    EXPECT_EQ(resolved(folder_named_meta, ""), "enscape");

    // Two folders up is not searched.
    const auto deep = write("e/f/g/oak.mat");
    // The file lies in e/f/g, so g and its parent f are looked into and e is out of reach. Nothing
    // else names a renderer, hence the empty result.
    write("e/meta.json", R"({"renderer":"vray"})");
    EXPECT_EQ(resolved(deep, ""), "");
}

TEST_F(MaterialFileRenderer, MetaJsonEntriesOfAZip) {
    // The capital extension checks that archives are recognised in any case. The path itself names
    // no renderer, so the answer has to come from the entries.
    const auto zip = dir->root() / "z/pack/Pack.ZIP";
    fs::create_directories(zip.parent_path());
    write_vocabulary_zip(zip, {{"readme.txt", R"({"renderer":"vray"})"},
                    {"xmeta.json", R"({"renderer":"vray"})"},  // not a meta.json entry
                    {"x/meta.json", R"({"renderer":"wood"})"},  // names no renderer: the next one is tried
                    {"y\\meta.json", R"({"renderer":"Arnold"})"},
                    {"meta.json", R"({"renderer":"Redshift"})"}});
    // Arnold is found although Redshift sits at the archive's top level: entries are tried in
    // their stored order, not by depth. It also shows that a backslash is accepted as a separator
    // in entry names.
    EXPECT_EQ(resolved(zip, ""), "arnold");

    const auto top = dir->root() / "z/top/top.zip";
    fs::create_directories(top.parent_path());
    write_vocabulary_zip(top, {{"meta.json", R"({"renderer":"Redshift"})"}});
    EXPECT_EQ(resolved(top, "redshift"), "redshift");

    // A file with the extension that is no archive falls through to the chosen value.
    const auto fake = write("z/fake/fake.zip", "not a zip");
    EXPECT_EQ(resolved(fake, "corona"), "corona");
}

TEST_F(MaterialFileRenderer, ZipEntriesOverOneMebibyteAreSkipped) {
    // The oversized entry comes first and names a different renderer than the second. If it were
    // read, the answer would be vray; if it ended the search, the answer would be empty.
    const auto zip = dir->root() / "z/big/big.zip";
    fs::create_directories(zip.parent_path());
    write_vocabulary_zip(zip, {{"a/meta.json", padded_meta_json("vray", mib + 1)},
                    {"b/meta.json", R"({"renderer":"Redshift"})"}});
    EXPECT_EQ(resolved(zip, ""), "redshift");

    // Same layout one byte smaller. An entry of exactly the limit is read, so the first entry now
    // wins.
    const auto limit = dir->root() / "z/limit/limit.zip";
    fs::create_directories(limit.parent_path());
    write_vocabulary_zip(limit, {{"a/meta.json", padded_meta_json("vray", mib)},
                      {"b/meta.json", R"({"renderer":"Redshift"})"}});
    EXPECT_EQ(resolved(limit, ""), "vray");
}

TEST_F(MaterialFileRenderer, AHeaderThatUnderstatesTheSizeIsNotTrusted) {
    // The entry declares 64 bytes but holds 2 MiB; its first 64 bytes would read as V-Ray.
    const auto zip = dir->root() / "z/lie/lie.zip";
    fs::create_directories(zip.parent_path());
    write_vocabulary_zip(zip, {{"a/meta.json", padded_meta_json("vray", 2 * mib)},
                    {"b/meta.json", R"({"renderer":"Redshift"})"}});
    // Those 64 bytes would be 19 bytes of JSON and 45 spaces, a valid document, so a reader that
    // stops at the declared size would answer vray. The declared size is also far below the limit,
    // so a check of the header alone would let the entry through. The patch has to come after the
    // archive is written and before it is resolved.
    declare_uncompressed_size(zip, "a/meta.json", 64);
    EXPECT_EQ(resolved(zip, ""), "redshift");
}

TEST_F(MaterialFileRenderer, PathExtensionAndChosenValue) {
    // A folder named like a renderer decides, before the extension.
    EXPECT_EQ(resolved(write("p/V-Ray/brick.mat"), ""), "vray");
    // The .vrmat extension alone would mean vray, as the plain folder below shows; the folder's
    // name overrides it.
    EXPECT_EQ(resolved(write("p/Corona/a.vrmat"), ""), "corona");
    EXPECT_EQ(resolved(write("p/Corona/a.vrmat"), "vray"),
              mismatch);

    // Nothing in this path names a renderer, so the extension settles it. It counts as a finding
    // like any other, which is why choosing corona for this file is a mismatch.
    const auto vrmat = write("q/plain/brick.vrmat");
    EXPECT_EQ(resolved(vrmat, ""), "vray");
    EXPECT_EQ(resolved(vrmat, "vray"), "vray");
    EXPECT_EQ(resolved(vrmat, "corona"),
              mismatch);
    for (const char* name : {"q/plain/a.mdl", "q/plain/a.vismat", "q/plain/a.vrscan", "q/plain/a.VRSCENE"})
        EXPECT_EQ(resolved(write(name), ""), "vray") << name;

    // A .mat extension says nothing about the renderer, so the chosen value itself becomes the
    // answer. With nothing chosen the result is empty, not an error.
    const auto mat = write("q/plain/brick.mat");
    EXPECT_EQ(resolved(mat, "corona"), "corona");
    EXPECT_EQ(resolved(mat, ""), "");
    // The chosen value is compared exactly with the family of what was found.
    EXPECT_EQ(resolved(mat, "Corona"),
              mismatch);
}

// ---- custom sections ---------------------------------------------------------------------------

constexpr const char* sections_store = R"({
  "sections": {
    "材质": [{"id": "custom-aaa", "name": "Glass", "renderer": "vray"}],
    "模型": [{"id": "custom-bbb", "name": "Cars"}]
  },
  "categories": ["材质", "模型"]
})";

TEST(LibrarySectionRenderer, BuiltInAndCustomSections) {
    ScratchDir dir;
    const fs::path library = dir / "W";
    // The store belongs to the library's root W, while the function is given a category folder,
    // W/Library/材质, and has to get from there to W/profiles.
    dir.write("W/profiles/resource-categories.json", sections_store);
    // None of the category folders is created on disk. The lookup needs only the path, from which
    // it derives where the store is.
    const fs::path category_dir = library / "Library" / "材质";
    // The category argument, not the folder's name, picks the list in the store: the row with the
    // 模型 folder still finds the material section custom-aaa. An unknown id, an unknown category
    // and a section without a renderer all give the same empty text.
    const std::tuple<fs::path, std::string, std::string, std::string> cases[] = {
        {category_dir, "材质", "V-Ray", "vray"},
        {category_dir, "材质", "custom-aaa", "vray"},
        {library / "Library" / "模型" / "", "材质", "custom-aaa", "vray"},  // a trailing separator
        {category_dir, "模型", "custom-bbb", ""},  // a section without a renderer
        {category_dir, "材质", "custom-zzz", ""},
        {category_dir, "材质 ", "custom-aaa", ""},  // the category's name is taken exactly
        {category_dir, "灵感", "custom-aaa", ""},
        {category_dir, "模型", "scene", "场景"},
        {category_dir, "材质", "custom", ""},  // too short for a custom id: a renderer word
        {dir / "Other" / "Library" / "材质", "材质", "custom-aaa", ""},  // no store
    };
    for (const auto& [path, category, section, renderer] : cases)
        EXPECT_EQ(library_section_renderer(path, category, section), renderer) << path << " " << section;
}

TEST(LibrarySectionRenderer, UnreadableStoresGiveNoRenderer) {
    // Each store fails differently: A does not parse, B has no "categories" list and C has that
    // key twice. B and C do contain custom-aaa with a renderer, so the empty result shows that a
    // store is refused as a whole, not used in part.
    ScratchDir dir;
    dir.write("A/profiles/resource-categories.json", "{broken");
    dir.write("B/profiles/resource-categories.json",
              R"({"sections": {"材质": [{"id": "custom-aaa", "name": "Glass", "renderer": "vray"}]}})");
    dir.write("C/profiles/resource-categories.json",
              R"({"sections": {"材质": [{"id": "custom-aaa", "name": "Glass", "renderer": "vray"}]},
                  "categories": [], "categories": []})");
    for (const char* library : {"A", "B", "C"})
        EXPECT_EQ(library_section_renderer(dir / library / "Library" / "材质", "材质", "custom-aaa"), "") << library;
}

TEST(LibrarySectionRenderer, StoreChangesAreSeen) {
    ScratchDir dir;
    const auto store = dir.write("W/profiles/resource-categories.json", sections_store);
    const fs::path category_dir = dir / "W" / "Library" / "材质";
    // This first lookup also fills the cache that the following steps test.
    EXPECT_EQ(library_section_renderer(category_dir, "材质", "custom-aaa"), "vray");

    std::string changed = sections_store;
    // The replaced text includes the quotes: 6 characters give way to 8. The file grows by two
    // bytes, so the change can be noticed even if both writes get the same timestamp.
    changed.replace(changed.find(R"("vray")"), 6, R"("corona")");
    dir.write("W/profiles/resource-categories.json", changed);
    EXPECT_EQ(library_section_renderer(category_dir, "材质", "custom-aaa"), "corona");

    // A rewrite that keeps the size and the last-write time is not noticed: the cached sections stay.
    const auto stamp = fs::last_write_time(store);
    std::string same_size = changed;
    // "corona" and "fstorm" are equally long, so the file's size stays the same and only the
    // last-write time could give the rewrite away.
    same_size.replace(same_size.find(R"("corona")"), 8, R"("fstorm")");
    dir.write("W/profiles/resource-categories.json", same_size);
    // Must come after the write, which sets a new time, and before the lookup. Without it the
    // lookup could see the change and answer fstorm.
    fs::last_write_time(store, stamp);
    EXPECT_EQ(library_section_renderer(category_dir, "材质", "custom-aaa"), "corona");

    // A missing store is not answered from the cache: once the file is gone, the section has no
    // renderer.
    fs::remove(store);
    EXPECT_EQ(library_section_renderer(category_dir, "材质", "custom-aaa"), "");
}

}  // namespace
