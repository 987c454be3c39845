// The 3ds Max material drag: drop packages of material files and ZIP packs (layout, entry
// headers, reuse by digest, refusals) read back with libzip and from the central directory, the
// drop script, and the command through the outbound drag frame with its load hint.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop_icon_window.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "dcc/drag_hint.hpp"
#include "dcc/drag_session.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/max_material_drag.hpp"
#include "dcc/register_commands.hpp"
#include "library/store/library_file_utils.hpp"
#include "preview/max_material_job.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/invoke_program.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Answer;
using platform::headless::FileDragScript;
namespace fs = std::filesystem;

// The answer for a path that is blank or does not exist; an existing file of the wrong kind gets a
// different text.
constexpr const char* choose_material = "请选择受支持的 Max 材质文件或 ZIP 材质包。";

using test::eventually;

// Reads two bytes with the low one first, so 21 00 gives 0x21. The casts to uint8_t are needed
// where char is signed: a byte of 0x80 or more would otherwise extend its sign into the upper
// bits.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened to 32 bits before the shift; shifted as a promoted signed int, a value
// of 0x8000 or more would not fit.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16; }

// One central directory record, as written.
struct CentralEntry {
    std::string name;
    std::uint16_t made_by = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    // In the DOS form the year counts from 1980 in the top bits, then month and day: 1 << 5 for
    // January plus 1 for the first day gives 0x21.
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    // The upper 16 bits hold the Unix mode when the entry was written with one; 0 there means no
    // permissions were recorded.
    std::uint32_t external = 0;
};

// The central directory of a small ZIP file (no ZIP64), read byte by byte.
std::vector<CentralEntry> central_directory(const fs::path& file) {
    const std::string b = *base::read_file_bytes(file);
    // Searched from the back, because the end record closes the file and the same four bytes could
    // also occur inside stored data.
    std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return {};
    // In the end record the total number of entries is at offset 10 and the start of the central
    // directory at offset 16.
    const std::uint16_t count = u16(b, end + 10);
    std::size_t at = u32(b, end + 16);
    std::vector<CentralEntry> entries;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Checking the signature of each record shows at once if the step from the previous one
        // went wrong.
        EXPECT_EQ(u32(b, at), 0x02014b50u);
        CentralEntry e;
        e.made_by = u16(b, at + 4);
        e.method = u16(b, at + 10);
        e.time = u16(b, at + 12);
        e.date = u16(b, at + 14);
        e.crc = u32(b, at + 16);
        e.compressed = u32(b, at + 20);
        e.external = u32(b, at + 38);
        const std::uint16_t name_length = u16(b, at + 28);
        e.name = b.substr(at + 46, name_length);
        entries.push_back(e);
        // A record is 46 fixed bytes followed by the name, the extra field and the comment. For
        // "mzp.run" with neither extra field nor comment the step is 46 + 7 = 53.
        at += 46 + name_length + u16(b, at + 30) + u16(b, at + 32);
    }
    return entries;
}

// Keeps the order of the central directory, so tests can compare the order of the entries along
// with their names.
std::vector<std::string> entry_names(const fs::path& file) {
    std::vector<std::string> names;
    for (const auto& e : central_directory(file)) names.push_back(e.name);
    return names;
}

// An entry's bytes through libzip: decompressed, or the raw stored data with `raw`.
std::string zip_entry_bytes(const fs::path& file, const std::string& name, bool raw = false) {
    // Problems come back as marker texts and not as test failures, so a comparison shows which one
    // occurred. An entry that exists but is empty gives "", which differs from "<missing>".
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) return "<unreadable>";
    std::string bytes = "<missing>";
    // With ZIP_FL_COMPRESSED libzip hands out the bytes as they lie in the archive, without
    // inflating them. That is how tests prove that an entry was stored or copied unchanged.
    if (zip_file_t* entry = zip_fopen(archive, name.c_str(), raw ? ZIP_FL_COMPRESSED : 0)) {
        bytes.clear();
        char buffer[4096];
        zip_int64_t n = 0;
        while ((n = zip_fread(entry, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(entry);
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return bytes;
}

struct PackEntry {
    std::string name;
    std::string bytes;
    zip_int32_t method = ZIP_CM_DEFLATE;
    // Octal 0100644 is a regular file, readable by everyone and writable by its owner.
    std::uint32_t unix_mode = 0100644;
};

// A material ZIP pack written with libzip; a name ending in "/" is a folder.
fs::path write_pack(const fs::path& file, const std::vector<PackEntry>& entries) {
    fs::create_directories(file.parent_path());
    int code = 0;
    // ZIP_TRUNCATE drops what an existing file held, so this can also overwrite a finished package
    // with an incomplete one.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(archive, nullptr);
    for (const auto& e : entries) {
        zip_int64_t index = 0;
        if (e.name.ends_with('/')) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller. libzip reads it only in
            // zip_close, so the entries must live until then; they do, since the caller's vector
            // outlasts this function.
            zip_source_t* source = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.method, 9);
        }
        EXPECT_GE(index, 0) << e.name;
        // The mode belongs in the upper half of the external attributes, hence the shift by 16.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         e.unix_mode << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return file;
}

// Writes the lowest byte first and cuts off what does not fit the width, so 0x21 at width 2 gives
// the bytes 21 00. The 128-bit type serves the nanosecond stamps, and the width may be at most 16.
std::string little_endian(unsigned __int128 value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
    return out;
}

// A stored ZIP written by hand whose entries declare the given unpacked sizes (ZIP64 fields for
// those past 32 bits) while holding only their one real byte.
fs::path write_declared_pack(const fs::path& file, const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    const auto le = [](std::uint64_t value, int width) { return little_endian(value, width); };
    std::string body;
    std::string central;
    for (const auto& [name, declared] : entries) {
        const std::string data = "x";
        // A size above 0xFFFFFFFF does not fit the 32-bit field. The field then holds all ones and
        // the real sizes move to the ZIP64 extra field: 4 GiB is just over the border, 3 GiB - 1
        // stays below it.
        const bool wide = declared > 0xFFFFFFFFull;
        // The tag 0x0001, the length 16 and two 8-byte sizes, unpacked before packed: 20 bytes in
        // all.
        const std::string extra = wide ? le(0x0001, 2) + le(16, 2) + le(declared, 8) + le(data.size(), 8) : "";
        // From the flags to the extra field's length, alike in both headers: stored, dated
        // 1980-01-01, the CRC-32 of "x", the sizes.
        const std::string shared = le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(0x8CDC1683u, 4) +
                                   le(wide ? 0xFFFFFFFFu : data.size(), 4) + le(wide ? 0xFFFFFFFFu : declared, 4) +
                                   le(name.size(), 2) + le(extra.size(), 2);
        // The central record must be built before the body grows, because body.size() at this
        // point is the offset of the entry's local header.
        central += le(0x02014b50, 4) + le(45, 2) + le(45, 2) + shared + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                   le(body.size(), 4) + name + extra;
        body += le(0x04034b50, 4) + le(45, 2) + shared + name + extra + data;
    }
    // The central directory follows the body directly, so its offset in the end record is the
    // length of the body.
    const std::string end = le(0x06054b50, 4) + le(0, 4) + le(entries.size(), 2) + le(entries.size(), 2) +
                            le(central.size(), 4) + le(body.size(), 4) + le(0, 2);
    return test::ScratchDir::write_at(file, body + central + end);
}

// Size (u64) and modification time in nanoseconds (u128), little endian, as the digest takes them.
std::string stamp_bytes(const fs::path& file) {
    // The result is 8 + 16 = 24 bytes and has to match the digest input byte for byte, since the
    // tests below rebuild the package name from it.
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // The seconds are widened before they are multiplied. For example, 2 s and 5 ns give
    // 2000000005.
    const auto nanos = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
    return little_endian(static_cast<std::uint64_t>(info.st_size), 8) + little_endian(nanos, 16);
}

std::string first16(std::string hex) { return hex.substr(0, 16); }

// Moves the time on from the file's own stamp and not from the clock, so the change is certain
// even when the test runs within one clock tick. Content and size stay the same.
void touch_later(const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) + 5s); }

class MaxMaterialDrag : public ::testing::Test {
protected:
    // The services are set through a free function and so outlive a single test object; they are
    // set anew for each test and taken away in TearDown, so none depends on what ran before.
    void SetUp() override {
        dcc::set_max_material_drag_services({preview::is_max_material_file_extension, library::material_texture_dirs,
                                             preview::max_material_loader_template});
    }
    void TearDown() override { dcc::set_max_material_drag_services({}); }

    fs::path drag_dir() const { return dcc::outbound_drag_dir("max"); }
    // A drag folder that was never created gives an empty list, because the error code overload
    // then yields an end iterator. The list is sorted, as directory order is not defined.
    std::vector<fs::path> packages() const {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(drag_dir(), ignored))
            if (entry.path().extension() == ".mzp") found.push_back(entry.path());
        std::ranges::sort(found);
        return found;
    }
    // A library material with meta.json, a maps folder (with a subfolder) and a stem folder.
    fs::path wood() const {
        // Each call writes the files again and may change their times. Tests about reuse therefore
        // call it once and keep the returned path.
        files_.write("lib/Wood/meta.json", "{}");
        files_.write("lib/Wood/maps/a.png", std::string(3000, 'a'));
        files_.write("lib/Wood/maps/sub/b.jpg", "jpeg-bytes");
        files_.write("lib/Wood/wood/c.png", "c");
        return files_.write("lib/Wood/wood.mat", std::string(5000, 'm'));
    }
    // On failure the expectation reports the error and an empty path is returned, so the calling
    // test can go on to its own checks.
    fs::path prepared(const fs::path& material, std::string_view title = "木纹") const {
        auto path = dcc::prepare_max_material_drag(material.string(), title);
        EXPECT_TRUE(path.has_value()) << path.error();
        return path.value_or(fs::path());
    }

    test::ConfigSandbox sandbox_;
    test::ScratchDir files_;
};

// ---------------------------------------------------------------------------------------------
// Packages of material files.

TEST_F(MaxMaterialDrag, APackageHoldsItsEntriesInOrderWithFixedHeaders) {
    const fs::path material = wood();
    // The blanks around the path must be trimmed before the file is looked up.
    const fs::path package = prepared("  " + material.string() + " ");
    ASSERT_EQ(package.parent_path(), fs::canonical(drag_dir()));
    EXPECT_TRUE(package.filename().string().starts_with("木纹-")) << package;
    // After the title and the dash come 16 digest characters and the 4 of ".mzp". The sizes count
    // bytes: 7 for the title with its dash, 27 in all.
    EXPECT_EQ(package.filename().string().size(), std::string("木纹-").size() + 16 + 4);

    const auto entries = central_directory(package);
    // The texture from the folder named after the material's stem lands in maps/ next to the
    // others, while subfolders of maps keep their relative path.
    ASSERT_EQ(entry_names(package), (std::vector<std::string>{"mzp.run", "vantorel-material.ds", "asset.mat",
                                                              "maps/a.png", "maps/sub/b.jpg", "maps/c.png"}));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The first three entries, the two scripts and the material, are deflated; textures are
        // stored. The repetitive 3000-byte texture would shrink if compressed, so its raw bytes
        // below are a real check.
        EXPECT_EQ(entries[i].method, i < 3 ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << entries[i].name;
        EXPECT_EQ(entries[i].date, 0x21) << entries[i].name;
        EXPECT_EQ(entries[i].time, 0) << entries[i].name;
        EXPECT_EQ(entries[i].external >> 16, 0u) << entries[i].name;  // no Unix permission bits
    }

    const std::string run = zip_entry_bytes(package, "mzp.run");
    // The four lines with their line feeds are 30 + 10 + 28 + 23 = 91 bytes, which also rules out
    // carriage returns.
    EXPECT_EQ(run.size(), 91u);
    EXPECT_EQ(run, "name \"Vantorel Material Drop\"\nversion 1\ndrop \"vantorel-material.ds\"\nclear temp on MAX exit\n");
    EXPECT_EQ(zip_entry_bytes(package, "asset.mat"), std::string(5000, 'm'));
    EXPECT_EQ(zip_entry_bytes(package, "maps/sub/b.jpg"), "jpeg-bytes");
    EXPECT_EQ(zip_entry_bytes(package, "maps/a.png", true), std::string(3000, 'a'));  // stored as it is

    // The marker paths follow from the package path, so the test can build the expected script by
    // itself.
    const auto markers = dcc::drop_marker_paths(package.string());
    ASSERT_TRUE(markers);
    EXPECT_EQ(zip_entry_bytes(package, "vantorel-material.ds"),
              dcc::material_drop_script("asset.mat", {material.parent_path() / "maps", material.parent_path() / "wood"},
                                        markers->first, markers->second));
    EXPECT_EQ(markers->first.filename(), package.filename().string() + ".dropstart");
    EXPECT_FALSE(fs::exists(markers->first));  // the script creates them, not the preparation
}

// The digest is rebuilt here by hand, so any change to its inputs or their order fails the test.
// It takes the material's path key and stamp, then the texture folder's key, the packed name and
// the stamp of the texture, and last two fixed texts.
TEST_F(MaxMaterialDrag, TheDigestCoversNamesSizesAndTimesOfTheExactInputs) {
    files_.write("lib/Oak/meta.json", "{}");
    const fs::path texture = files_.write("lib/Oak/maps/a.png", "png");
    const fs::path material = files_.write("lib/Oak/oak.VRMAT", "vrmat");
    base::Sha256Stream digest;
    digest.update(base::canonical_path_key(material));
    digest.update(stamp_bytes(material));
    // The key is that of the texture folder; the texture itself enters by its name inside the
    // package.
    digest.update(base::canonical_path_key(texture.parent_path()));
    digest.update("maps/a.png");
    digest.update(stamp_bytes(texture));
    digest.update("1.9.66");
    digest.update("4");
    const fs::path package = prepared(material, "");
    // With an empty title the file name is used, with its own spelling. The entry inside the
    // package is lower-cased to asset.vrmat.
    EXPECT_EQ(package.filename(), "oak.VRMAT-" + first16(digest.finish_hex()) + ".mzp");
    EXPECT_EQ(entry_names(package), (std::vector<std::string>{"mzp.run", "vantorel-material.ds", "asset.vrmat",
                                                              "maps/a.png"}));

    const fs::path pack = write_pack(files_ / "packs/wood.zip", {{"asset.mat", "m"}});
    // For a ZIP pack only the archive itself counts, by path, size and time; its entries do not
    // enter the digest.
    base::Sha256Stream zip_digest;
    zip_digest.update(base::canonical_path_key(pack));
    zip_digest.update(stamp_bytes(pack));
    zip_digest.update("1.9.66");
    zip_digest.update("4");
    EXPECT_EQ(prepared(pack, " ").filename(), "wood.zip-" + first16(zip_digest.finish_hex()) + ".mzp");
}

// The name carries the digest, so reuse follows from it: equal inputs lead to the same path, and a
// texture with a new time leads to another path beside the old one.
TEST_F(MaxMaterialDrag, AnUnchangedMaterialReusesItsPackageAndAChangedTextureGetsANewOne) {
    const fs::path material = wood();
    const fs::path first = prepared(material);
    const auto written = fs::last_write_time(first);
    // The modification time alone would miss a file rewritten with the same stamp; the inode
    // number shows whether another file took its place.
    struct stat before {};
    ASSERT_EQ(::stat(first.c_str(), &before), 0);

    EXPECT_EQ(prepared(material), first);
    struct stat after {};
    ASSERT_EQ(::stat(first.c_str(), &after), 0);
    EXPECT_EQ(fs::last_write_time(first), written);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced either

    touch_later(files_ / "lib/Wood/wood/c.png");
    const fs::path second = prepared(material);
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::exists(first));  // the superseded package stays
    // packages() answers a sorted list, while the two names differ only in their digests; min and
    // max put them in the same order.
    EXPECT_EQ(packages(), (std::vector<fs::path>{std::min(first, second), std::max(first, second)}));
}

// The path alone does not prove that a package can be reused, since the digest covers the sources
// and not the package. What lies there has to be looked at and, if unusable, written again under
// the same name.
TEST_F(MaxMaterialDrag, AnIncompletePackageIsRebuilt) {
    const fs::path material = wood();
    const fs::path package = prepared(material);
    // A crash left a package without its drop script.
    write_pack(package, {{"mzp.run", "x"}, {"asset.mat", "m"}});
    ASSERT_EQ(entry_names(package).size(), 2u);
    EXPECT_EQ(prepared(material), package);
    EXPECT_EQ(entry_names(package).size(), 6u);
    EXPECT_NE(zip_entry_bytes(package, "vantorel-material.ds"), "<missing>");

    // Garbage at the package path is no package either.
    test::ScratchDir::write_at(package, "not a zip");
    EXPECT_EQ(prepared(material), package);
    EXPECT_EQ(entry_names(package).size(), 6u);
}

// The limit counts characters, not bytes, and applies to the title alone, before the dash and the
// digest.
TEST_F(MaxMaterialDrag, TitlesAreTrimmedSanitisedAndCutTo48Characters) {
    const fs::path material = files_.write("m/stone.mdl", "mdl");
    const std::string sixty(60, 'x');
    // Sixty letters are cut to 48, and with the dash the first 49 bytes are known.
    EXPECT_EQ(prepared(material, sixty).filename().string().substr(0, 49), std::string(48, 'x') + "-");
    // Replacing zero characters at the start inserts the wide one, which gives 1 + 50 characters.
    // Cutting to 48 keeps it and 47 letters; a cut at 48 bytes would keep only 45.
    const std::string wide = std::string(50, 'a').replace(0, 0, "材");  // 51 characters, the first wide
    EXPECT_TRUE(prepared(material, wide).filename().string().starts_with("材" + std::string(47, 'a') + "-"));
    // The slash and the colon each become an underscore, since the title turns into part of a file
    // name.
    EXPECT_TRUE(prepared(material, " a/b:c ").filename().string().starts_with("a_b_c-"));
    EXPECT_TRUE(prepared(material, "  ").filename().string().starts_with("stone.mdl-"));
}

// Both texture folders end up in maps/, so two files with the same relative name would claim one
// entry. The material is refused as a whole, and no texture is silently dropped.
TEST_F(MaxMaterialDrag, RefusalsLeaveNoPackage) {
    files_.write("lib/Wood/meta.json", "{}");
    files_.write("lib/Wood/maps/a.png", "1");
    files_.write("lib/Wood/wood/a.png", "2");
    const fs::path clash = files_.write("lib/Wood/wood.mat", "m");
    files_.write("lib/Oak/meta.json", "{}");
    files_.write("lib/Oak/maps/B.jpg", "1");
    files_.write("lib/Oak/oak.maps/b.JPG", "2");  // names are compared without ASCII case
    const fs::path case_clash = files_.write("lib/Oak/oak.mtlx", "m");
    const fs::path text = files_.write("notes.txt", "t");
    struct Case {
        std::string path;
        std::string message;
    };
    // A path that leads to nothing and a blank one ask the user to choose a file, while an
    // existing text file or folder is told that its format is not supported.
    for (const auto& c : {Case{clash.string(), "材质贴图目录包含无效或重复文件名。"},
                          Case{case_clash.string(), "材质贴图目录包含无效或重复文件名。"},
                          Case{(files_ / "missing.mat").string(), choose_material},
                          Case{"   ", choose_material},
                          Case{text.string(), "这个文件不是受支持的 Max 材质格式。"},
                          Case{files_.root().string(), "这个文件不是受支持的 Max 材质格式。"}}) {
        const auto answer = dcc::prepare_max_material_drag(c.path, "t");
        ASSERT_FALSE(answer.has_value()) << c.path;
        EXPECT_EQ(answer.error(), c.message) << c.path;
        // Checked after every case, since all of them share one drag folder and a leftover from
        // any would show here.
        EXPECT_TRUE(packages().empty()) << c.path;
    }
}

// For these formats no package is built; the answer is the resolved file itself. The extension is
// matched without regard to case, and a link leads to its target.
TEST_F(MaxMaterialDrag, SubstanceAndShaderFilesAreDraggedAsTheyAre) {
    const fs::path sbsar = files_.write("s/Wood.SBSAR", "sbsar");
    fs::create_symlink(sbsar, files_ / "s/link.osl");
    EXPECT_EQ(prepared(sbsar), sbsar);
    EXPECT_EQ(prepared(files_ / "s/link.osl"), sbsar);  // canonical
    EXPECT_TRUE(packages().empty());
}

// The check for packed material formats comes from the services, so with none set even a complete
// material is refused as an unknown format.
TEST_F(MaxMaterialDrag, WithoutTheServicesNoFileIsAPackedMaterial) {
    dcc::set_max_material_drag_services({});
    const auto answer = dcc::prepare_max_material_drag(wood().string(), "t");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "这个文件不是受支持的 Max 材质格式。");
}

// ---------------------------------------------------------------------------------------------
// ZIP packs.

TEST_F(MaxMaterialDrag, AZipPackIsRepackedAroundItsAssetWithRawCopies) {
    // Upper-case names, both compression methods and three different modes are mixed on purpose,
    // so that a copy which normalises any of them can be noticed.
    const fs::path pack = write_pack(files_ / "packs/wood.zip",
                                     {{"Materials/", ""},
                                      {"Materials/Wood/", ""},
                                      {"Materials/Wood/ASSET.MAT", std::string(4000, 'm'), ZIP_CM_DEFLATE, 0100600},
                                      {"Materials/Wood/maps/a.jpg", std::string(2000, 'j'), ZIP_CM_STORE, 0100755},
                                      {"Materials/Wood/Manifest.JSON", "{}"},
                                      {"Materials/Wood/maps/b.png", std::string(3000, 'b'), ZIP_CM_DEFLATE, 0100640}});
    const fs::path package = prepared(pack, "木纹");
    // The folder holding the asset becomes the root, so Materials/Wood/maps/a.jpg turns into
    // maps/a.jpg. Folder entries and the manifest are left out, and the asset gets its lower-case
    // name.
    EXPECT_EQ(entry_names(package),
              (std::vector<std::string>{"mzp.run", "vantorel-material.ds", "asset.mat", "maps/a.jpg", "maps/b.png"}));

    const auto source = central_directory(pack);
    const auto written = central_directory(package);
    const auto find = [](const std::vector<CentralEntry>& entries, const std::string& name) {
        return *std::ranges::find(entries, name, &CentralEntry::name);
    };
    for (const auto& [from, to] : {std::pair{"Materials/Wood/ASSET.MAT", "asset.mat"},
                                   std::pair{"Materials/Wood/maps/a.jpg", "maps/a.jpg"},
                                   std::pair{"Materials/Wood/maps/b.png", "maps/b.png"}}) {
        const auto a = find(source, from);
        const auto b = find(written, to);
        EXPECT_EQ(b.method, a.method) << to;
        EXPECT_EQ(b.crc, a.crc) << to;
        EXPECT_EQ(b.compressed, a.compressed) << to;
        EXPECT_EQ(b.external, a.external) << to;
        // Equal raw bytes show that the entry was copied without being unpacked and packed again,
        // which could give other bytes for the same content.
        EXPECT_EQ(zip_entry_bytes(package, to, true), zip_entry_bytes(pack, from, true)) << to;
    }
    EXPECT_EQ(zip_entry_bytes(package, "asset.mat"), std::string(4000, 'm'));
    const auto markers = dcc::drop_marker_paths(package.string());
    ASSERT_TRUE(markers);
    // The folder list is empty here: unlike a loose material, a ZIP pack has no texture folders on
    // disk to name.
    EXPECT_EQ(zip_entry_bytes(package, "vantorel-material.ds"),
              dcc::material_drop_script("asset.mat", {}, markers->first, markers->second));
    for (const auto& e : written) {
        if (e.name != "mzp.run" && e.name != "vantorel-material.ds") continue;
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
        EXPECT_EQ(e.date, 0x21);
        EXPECT_EQ(e.time, 0);
        // Only the two generated entries carry no Unix mode; the copied ones keep theirs, as
        // compared above.
        EXPECT_EQ(e.external >> 16, 0u);
    }

    // At the top of the archive the asset's folder is the archive itself.
    const fs::path top = write_pack(files_ / "packs/top.zip", {{"asset.mat", "m"}, {"x/y.png", "y"}});
    EXPECT_EQ(entry_names(prepared(top)),
              (std::vector<std::string>{"mzp.run", "vantorel-material.ds", "asset.mat", "x/y.png"}));
}

// Each row breaks one rule, and the whole pack is refused for one bad entry.
TEST_F(MaxMaterialDrag, ZipPackRefusalsLeaveNoPackage) {
    struct Case {
        std::string name;
        std::vector<PackEntry> entries;
        std::string message;
    };
    // In the "fixed name" row m/MZP.RUN loses its folder and would collide, ignoring case, with
    // the package's own mzp.run. In the last row asset.mat/ is a folder and so does not count as
    // the asset.
    const std::vector<Case> cases{
        {"outside", {{"Materials/Wood/asset.mat", "m"}, {"Other/x.png", "x"}}, "材质 ZIP 目录结构无效。"},
        {"climbing", {{"asset.mat", "m"}, {"../x.png", "x"}}, "材质 ZIP 包含不安全路径。"},
        {"absolute", {{"asset.mat", "m"}, {"/etc/x.png", "x"}}, "材质 ZIP 包含不安全路径。"},
        {"duplicate", {{"asset.mat", "m"}, {"maps/A.jpg", "1"}, {"maps/a.jpg", "2"}}, "材质 ZIP 包含重复文件名。"},
        {"fixed name", {{"m/asset.mat", "m"}, {"m/MZP.RUN", "r"}}, "材质 ZIP 包含重复文件名。"},
        {"no asset", {{"maps/a.jpg", "1"}, {"asset.mat/", ""}}, "材质 ZIP 中没有找到 asset.mat。"},
    };
    for (const auto& c : cases) {
        const fs::path pack = write_pack(files_ / ("packs/" + c.name + ".zip"), c.entries);
        const auto answer = dcc::prepare_max_material_drag(pack.string(), c.name);
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.message) << c.name;
        EXPECT_TRUE(packages().empty()) << c.name;
    }

    // 5 GiB and 4 GiB declared: the running total passes 8 GiB at the second.
    const fs::path big = write_declared_pack(files_ / "packs/big.zip",
                                             {{"asset.mat", 1}, {"a.bin", 5ull << 30}, {"b.bin", 4ull << 30}});
    // The sum is 1 byte + 5 GiB + 4 GiB, above the limit. It is the declared sizes that count, as
    // the file on disk holds a few hundred bytes at most.
    auto answer = dcc::prepare_max_material_drag(big.string(), "big");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "材质 ZIP 解压后超过 8 GB，已取消拖拽。");
    EXPECT_TRUE(packages().empty());
    // Exactly 8 GiB passes the limit; the copy then finds that the data is not what was declared.
    const fs::path edge = write_declared_pack(files_ / "packs/edge.zip",
                                              {{"asset.mat", 1}, {"a.bin", 5ull << 30}, {"b.bin", (3ull << 30) - 1}});
    // Here 1 + 5 GiB + (3 GiB - 1) is exactly 8 GiB, so the limit itself is allowed. The refusal
    // then comes from a later step with another message, and that step must not leave a
    // half-written package behind.
    answer = dcc::prepare_max_material_drag(edge.string(), "edge");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("无法完成 Max 材质拖拽包：")) << answer.error();
    EXPECT_TRUE(packages().empty());

    // A file with the right extension but no ZIP structure gets the message for a damaged archive,
    // followed by a detail, so only its start is compared.
    const fs::path broken = files_.write("packs/broken.zip", "not a zip");
    answer = dcc::prepare_max_material_drag(broken.string(), "broken");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("材质 ZIP 文件损坏：")) << answer.error();
}

// ---------------------------------------------------------------------------------------------
// The drop script.

TEST_F(MaxMaterialDrag, TheDropScriptFillsItsFiveValuesOnce) {
    // The second folder holds quotation marks and a text that looks like a placeholder. The quotes
    // must be escaped, and the placeholder text must stay as it is, which it would not if filled
    // values were searched again.
    const std::string script = dcc::material_drop_script(
        "asset.mat", {"C:\\Lib\\Wood\\maps", "/lib/\"q\"/@DONE_MARKER@"}, "C:\\Temp\\p.mzp.dropstart", "/t/p.mzp.dropdone");
    EXPECT_EQ(script, std::string(base::trim_unicode_whitespace(script)));
    EXPECT_TRUE(script.starts_with("-- Vantorel material drop")) << script.substr(0, 80);
    // Backslashes in the paths appear as forward slashes here, so they cannot act as escapes
    // inside the script's string literals.
    const std::string golden =
        "macroScript VantorelMaterialDrop\n"
        "category:\"Vantorel\"\n"
        "buttonText:\"Vantorel Material Drop\"\n"
        "tooltip:\"Vantorel Material Drop\"\n"
        "(\n"
        "    local sourceName = \"asset.mat\"\n"
        "    local storeFolders = #(\"C:/Lib/Wood/maps\", \"/lib/\\\"q\\\"/@DONE_MARKER@\")\n"
        "    local dropStartMarker = \"C:/Temp/p.mzp.dropstart\"\n"
        "    local dropDoneMarker = \"/t/p.mzp.dropdone\"\n"
        "\n" +
        std::string(preview::max_material_loader_template()) + "\n";
    EXPECT_NE(script.find(golden), std::string::npos) << script.substr(0, 1200);
    // Spot checks for the handlers, the undo block and the numeric limits that bound the script's
    // searches. They fail if one of these texts is lost or changed.
    for (const char* part : {"fn VantorelMaterialLoadSource sourcePath preferredName", "VantorelMaterialLoadSource sourcePath \"\"",
                             "undo \"Vantorel Apply Material\" on", "on droppable window node: point: do",
                             "on drop window node: point: do", "on execute do", "registered < 1024",
                             "visited.count < 2048", "pending.count < 2048", "collected.count < 8192",
                             "#(#filename, #file, #HDRIMapName)", "depth <= 16", "if slot < 1 or slot > 24 do slot = 1"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
    EXPECT_EQ(script.find("@SOURCE_NAME@"), std::string::npos);
    EXPECT_EQ(script.find("@MATERIAL_LOADER@"), std::string::npos);
    // The done marker is created after the guarded load, on drop and on execute alike.
    const auto drop = script.find("on drop window");
    const auto execute = script.find("on execute do");
    for (const auto from : {drop, execute}) {
        // Each search begins at the handler under test, so the marks of the drop handler are not
        // taken for those of the execute handler.
        const auto start = script.find("VantorelDropMark dropStartMarker", from);
        const auto guarded = script.find("catch (", start);
        const auto done = script.find("VantorelDropMark dropDoneMarker", from);
        EXPECT_LT(start, guarded);
        EXPECT_LT(guarded, done);
    }
    // Line feeds and carriage returns in a value cannot end the literal.
    const std::string odd = dcc::material_drop_script("a\r\nb.mat", {}, "s", "d");
    // The carriage return is dropped and the line feed becomes the two characters \n, so the
    // literal stays on one line.
    EXPECT_NE(odd.find("local sourceName = \"a\\nb.mat\"\n"), std::string::npos);
    EXPECT_NE(odd.find("local storeFolders = #()\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The command through the drag frame.

class MaxMaterialDragCommand : public MaxMaterialDrag {
protected:
    // The base class comes first, because the command needs the material services as well as the
    // drag window hooks.
    void SetUp() override {
        MaxMaterialDrag::SetUp();
        app::install_drag_window_hooks();
        shell().set_pointer_timeline({{0ms, {700, 500}, true}});
    }
    // Takes away a hint window that a test may have left, so it does not reach the next one, and
    // only then lets the base class remove the services.
    void TearDown() override {
        dcc::take_drag_hint_window();
        MaxMaterialDrag::TearDown();
    }
    platform::headless::HeadlessShell& shell() const { return *runner_.shell(); }
    // The trace file holds one JSON object per line. If it does not exist yet the list is empty,
    // which lets tests poll it while the command is still working.
    std::vector<json> trace() const {
        std::vector<json> lines;
        const auto text = base::read_file_bytes(sandbox_.root() / "home" / ".cache" / "vantorel" /
                                                std::string(dcc::drag_trace_file_name));
        if (!text) return lines;
        std::size_t at = 0;
        while (at < text->size()) {
            const auto end = text->find('\n', at);
            // Without a final line feed, end is npos and the substring runs to the end of the
            // text; the loop then stops after that line.
            lines.push_back(json::parse(text->substr(at, end - at)));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : trace()) names.push_back(line["event"]);
        return names;
    }
    // The end of the drag is queued before the call, since the call returns only with the
    // command's answer and nothing else would finish the drag.
    Answer drag(const fs::path& resource, FileDragScript::Kind end = FileDragScript::Kind::drop) const {
        shell().queue_file_drag_end({end, {10, 20}, {}});
        return runner_.call("start_max_material_drag",
                            {{"resourcePath", resource.string()}, {"title", "木纹"}, {"traceId", "m-1"}});
    }

    // As a member of the derived class the runner is created after the sandbox of the base class
    // and destroyed before it, so the shell runs entirely inside the sandbox's lifetime.
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(MaxMaterialDragCommand, APackageIsDraggedAndItsDropStartsTheLoadHint) {
    const fs::path material = wood();
    // Prepared up front with the same title the command will get, so the command reuses this
    // package and the test knows its path and markers in advance.
    const fs::path package = prepared(material);
    const auto markers = dcc::drop_marker_paths(package.string());
    ASSERT_TRUE(markers);
    // Markers of an earlier drop.
    test::ScratchDir::write_at(markers->first, "");
    test::ScratchDir::write_at(markers->second, "");

    // The drag stays open until the test drops it, as a user holding the button.
    auto pending = shell().invoke("main", "start_max_material_drag",
                                  json{{"resourcePath", material.string()}, {"title", "木纹"}, {"traceId", "m-1"}});
    // The command runs while the test goes on, so the test waits until the drag is open before it
    // looks at anything.
    ASSERT_TRUE(eventually([&] { return shell().open_file_drags() == 1; }));
    // Old markers must be gone before the drop. Otherwise the load hint would take those of the
    // earlier drop for this one and end too soon.
    EXPECT_FALSE(fs::exists(markers->first));
    EXPECT_FALSE(fs::exists(markers->second));
    ASSERT_EQ(shell().file_drags().size(), 1u);
    EXPECT_EQ(shell().file_drags()[0].paths, std::vector<fs::path>{package});
    // 3ds Max unpacks the package and its drop script marks its work.
    test::ScratchDir::write_at(markers->first, "");
    // Both markers are written before the drop is reported, so the hint finds the work already
    // finished and can end with the reason "done".
    test::ScratchDir::write_at(markers->second, "");
    ASSERT_TRUE(shell().end_file_drag({FileDragScript::Kind::drop, {10, 20}, {}}));
    ASSERT_EQ(pending.wait().answer, Answer::success("null"));

    auto lines = trace();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0]["event"], "invoke_received");
    EXPECT_EQ(lines[0]["resourcePath"], material.string());
    EXPECT_EQ(lines[1]["event"], "prep_done");
    EXPECT_EQ(lines[1]["dragPath"], package.string());
    // A single file is traced as dragPath; the plural field must not appear beside it.
    EXPECT_FALSE(lines[1].contains("dragPaths"));
    EXPECT_EQ(lines[2]["context"], "Max 材质拖拽");

    // The hint ends some time after the command has answered, so its last trace line has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return !events().empty() && events().back() == "load_hint_end"; }));
    lines = trace();
    EXPECT_EQ(lines.back()["reason"], "done");
    EXPECT_EQ(lines.back()["package"], package.string());
}

// Without a package there is no drop script and nobody to write markers, so a hint would have
// nothing to wait for. The exact event list shows that none was started.
TEST_F(MaxMaterialDragCommand, AFileDraggedAsItIsStartsNoLoadHint) {
    const fs::path sbsar = files_.write("s/wood.sbsar", "sbsar");
    ASSERT_EQ(drag(sbsar), Answer::success("null"));
    ASSERT_EQ(shell().file_drags().size(), 1u);
    EXPECT_EQ(shell().file_drags()[0].paths, std::vector<fs::path>{sbsar});
    EXPECT_EQ(events(), (std::vector<std::string>{"invoke_received", "prep_done", "native_drag_queued",
                                                  "native_drag_end"}));
    // The helper threads may take a moment to finish after the answer, hence the wait.
    EXPECT_TRUE(eventually([&] { return shell().runtime().running_threads().empty(); }));
    EXPECT_TRUE(packages().empty());
}

// The trace stops after the first event: preparation failed, so neither prep_done nor a native
// drag follows. The session flag must be down again as well, since it is kept outside the shell.
TEST_F(MaxMaterialDragCommand, AFailedPreparationAnswersItsMessageWithTheHelpersStopped) {
    EXPECT_EQ(drag(files_ / "gone.mat"), Answer::failure(choose_material));
    EXPECT_EQ(events(), std::vector<std::string>{"invoke_received"});
    EXPECT_TRUE(shell().file_drags().empty());
    EXPECT_TRUE(eventually([&] { return shell().runtime().running_threads().empty(); }));
    EXPECT_FALSE(dcc::drag_session_active().load());
}

// The same message has to come out of the invoke program, which shows that the command is
// registered there too.
TEST_F(MaxMaterialDragCommand, TheInvokeProgramAnswersTheMissingPath) {
    const auto run = test::run_invoke_program({"start_max_material_drag", R"({"resourcePath":"","title":""})"});
    EXPECT_NE(run.out.find(choose_material), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vantorel
