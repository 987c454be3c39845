/*
 * Converts 7z and tar model archives, packed by command-line tools in a temporary workspace, into
 * ZIPs and checks the ZIP, the folder and the stored record. The builders write the files to a
 * scratch folder, pack it and delete it again. zip_entries reads the result back, taking names and
 * metadata from the raw central directory and contents through libzip. A test must store its
 * records before the bulk conversion, which finds its work through the library and not by scanning
 * folders; the single conversion gets its record directly. A failed conversion must leave the
 * record, the source archive and the temporary folders as if it had not run.
 */
#include "import/model_archive_conversion.hpp"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::LibrarySandbox;
using test::ScratchDir;

// X_OK asks whether this process may execute the file, so a missing tool and one without
// permission both count as absent.
bool tool_present(const char* path) { return ::access(path, X_OK) == 0; }

// A failed assertion returns from this helper only. The caller goes on, possibly without its
// archive, but the test is already marked as failed.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Single quotes keep spaces and dollar signs literal for the shell. The path must not contain a
// single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Writes the files into a fresh folder beside the archive.
fs::path payload(const fs::path& archive, const std::map<std::string, std::string>& files) {
    // The archive's full name is part of the folder name, so chair.7z and chair.tar built side by
    // side do not share files.
    const fs::path folder = archive.parent_path() / (".payload-" + archive.filename().string());
    for (const auto& [name, text] : files) ScratchDir::write_at(folder / name, text);
    return folder;
}

fs::path make_7z(const fs::path& archive, const std::map<std::string, std::string>& files) {
    const auto folder = payload(archive, files);
    // Changing into the folder makes the entry names relative to it, so the archive path must be
    // absolute. The shell expands the star, which leaves out names that begin with a dot.
    run("cd " + quoted(folder) + " && /usr/bin/7z a -bd -bso0 " + quoted(archive) + " * >/dev/null");
    // The payload lies beside the archive, in folders whose listing the tests compare, so it must
    // not remain.
    fs::remove_all(folder);
    return archive;
}

fs::path make_tar(const fs::path& archive, const std::string& flags, const std::map<std::string, std::string>& files) {
    const auto folder = payload(archive, files);
    // Packing "." gives entry names that begin with ./, while the expected ZIP names have no such
    // prefix, so the conversion has to drop it.
    run("/usr/bin/bsdtar " + flags + " -cf " + quoted(archive) + " -C " + quoted(folder) + " .");
    fs::remove_all(folder);
    return archive;
}

// Compared field by field. The defaults differ from what deflated() sets, so a method, time or
// date left unread cannot pass as a match.
struct ZipEntry {
    std::string name;
    std::string text;
    int method = -1;
    std::uint16_t dos_time = 0xffff;
    std::uint16_t dos_date = 0xffff;
    bool operator==(const ZipEntry&) const = default;
};

// Reads two bytes with the lower one first: 21 00 gives 0x21. The step through unsigned char
// matters where char is signed, since a byte from 0x80 up would otherwise set all the higher bits.
std::uint16_t u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::uint32_t u32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

// The entries of a ZIP file in their order: name, content, method and the DOS time and date of
// its central directory record.
std::vector<ZipEntry> zip_entries(const fs::path& file) {
    const std::string bytes = ScratchDir::read(file);
    std::vector<ZipEntry> entries;
    // 22 bytes is the length of the end record without a comment. A shorter file cannot hold one,
    // and the subtraction below would wrap around.
    if (bytes.size() < 22) return entries;
    const std::size_t end = bytes.size() - 22;  // no archive comment
    // The end record keeps the start of the central directory at offset 16 and the number of
    // entries at offset 10.
    std::size_t at = u32(bytes, end + 16);
    for (std::uint16_t i = 0; i < u16(bytes, end + 10); ++i) {
        ZipEntry entry;
        entry.method = u16(bytes, at + 10);
        entry.dos_time = u16(bytes, at + 12);
        entry.dos_date = u16(bytes, at + 14);
        entry.name = bytes.substr(at + 46, u16(bytes, at + 28));
        // A central record has 46 fixed bytes, then the name, an extra field and a comment, whose
        // lengths are at 28, 30 and 32. For a/b.txt without the last two the step is 46 + 7 = 53.
        at += 46 + u16(bytes, at + 28) + u16(bytes, at + 30) + u16(bytes, at + 32);
        entries.push_back(entry);
    }
    int error = 0;
    // ZIP_CHECKCONS makes libzip compare the headers with each other on opening. An inconsistent
    // file yields an empty list here, which then fails the comparison in the test.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                          &zip_discard);
    if (!archive) return {};
    for (auto& entry : entries) {
        zip_file_t* opened = zip_fopen(archive.get(), entry.name.c_str(), 0);
        if (opened == nullptr) return {};
        char buffer[4096];
        // zip_fread gives 0 at the end and a negative value on an error. Both end the loop, so
        // damaged data shows up as text that is too short.
        zip_int64_t n = 0;
        while ((n = zip_fread(opened, buffer, sizeof buffer)) > 0) entry.text.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(opened);
    }
    return entries;
}

// The form each converted file must have: deflate with a fixed time stamp. Date 0x21 is year 0,
// month 1, day 1 in DOS form, its earliest valid date, so the stamp does not depend on when the
// conversion ran.
ZipEntry deflated(std::string name, std::string text) { return {std::move(name), std::move(text), ZIP_CM_DEFLATE, 0, 0x21}; }

class ModelArchiveConversion : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test starts without its
        // archives.
        if (!tool_present("/usr/bin/7z") || !tool_present("/usr/bin/bsdtar")) GTEST_SKIP() << "7z and bsdtar are needed";
        workspace_ = sandbox_.make_workspace("max");
        shared_ = sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        models_ = workspace_ / "models";
        fs::create_directories(models_);
    }

    // Size 1, pending and waiting are all values that a successful conversion replaces, so an
    // untouched record is easy to tell apart. The title reappears at the start of the error lines,
    // for example 标题taken.
    static LocalResourceFile model(const std::string& id, const fs::path& file, const std::string& mode = "managed") {
        LocalResourceFile record;
        record.resource_id = id;
        record.slug = id;
        record.title = "标题" + id;
        record.category = "模型";
        record.file_type = "archive";
        record.file_path = file.string();
        record.file_size = 1;
        record.import_mode = mode;
        record.import_status = "pending";
        record.import_issue = "waiting";
        // A linked record names its file twice, and both paths have to follow to the ZIP.
        if (mode == "link") record.origin_path = file.string();
        return record;
    }

    static void store(const fs::path& library, const std::vector<LocalResourceFile>& records) {
        test::write_records(library, records, {.invalidate_caches = true});
    }

    static LocalResourceFile stored(const fs::path& library, const std::string& id) {
        auto record = read_resource_record(library, id);
        EXPECT_TRUE(record) << record.error();
        // A record that cannot be read is reported above, and an empty one is returned so that the
        // remaining checks still run.
        return record.value_or(LocalResourceFile{});
    }

    // The stored record of the id, as JSON text (readable in a failure).
    static std::string stored_text(const fs::path& library, const std::string& id) {
        return vantorel::json::to_compact(stored(library, id));
    }

    // No staging file in the folder and no work folder left.
    static void expect_no_leftovers(const fs::path& folder) {
        for (const auto& name : ScratchDir::names_in(folder)) EXPECT_EQ(name.find(".vantorel-converting-"), std::string::npos) << name;
        const auto work = base::workspace_temp_dir() / "archive-zip-conversion";
        // The work folder may be absent if nothing got as far as extraction, so only an existing
        // one is checked.
        if (fs::exists(work)) {
            EXPECT_TRUE(fs::is_empty(work));
        }
    }

    LibrarySandbox sandbox_{"max"};
    ScratchDir outside_;
    fs::path workspace_;
    fs::path shared_;
    fs::path models_;
};

TEST_F(ModelArchiveConversion, ManagedArchiveBecomesASortedZip) {
    // In plain text order a-b.txt would come first, since the hyphen is 0x2D and the slash 0x2F.
    // This pair of names tells that order apart from one by path component.
    const auto archive = make_7z(models_ / "chair.7z", {{"a/b.txt", "inner"}, {"a-b.txt", "dash"}, {"top.txt", "top"}});
    // Shares its stem with the archive but is no archive, so the clean-up of the source must leave
    // it alone.
    ScratchDir::write_at(models_ / "chair.jpg", "jpg");
    store(workspace_, {model("chair", archive)});

    const auto result = convert_all_non_zip_model_archives();
    EXPECT_EQ(result.converted_count, 1u);
    EXPECT_EQ(result.linked_source_preserved_count, 0u);
    EXPECT_EQ(result.skipped_count, 0u);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();

    const auto target = models_ / "chair.zip";
    // Component order: the folder a comes before the name a-b.txt.
    EXPECT_EQ(zip_entries(target), (std::vector<ZipEntry>{deflated("a/b.txt", "inner"), deflated("a-b.txt", "dash"),
                                                          deflated("top.txt", "top")}));
    EXPECT_FALSE(fs::exists(archive));
    const auto record = stored(workspace_, "chair");
    EXPECT_EQ(record.file_path, target.string());
    EXPECT_EQ(record.file_size, fs::file_size(target));
    EXPECT_EQ(record.import_status, "ready");
    EXPECT_EQ(record.import_issue, "");
    EXPECT_EQ(ScratchDir::names_in(models_), (std::set<std::string>{"chair.jpg", "chair.zip"}));
    expect_no_leftovers(models_);
}

TEST_F(ModelArchiveConversion, LinkedArchiveStaysAndSharedRecordsFollow) {
    const auto linked = make_7z(outside_ / "sofa.7z", {{"sofa.max", "scene"}});
    // Both parts of the extension count, in either case: the target is A.zip and not A.TAR.zip.
    // The record is in the shared library while the file lies in the workspace.
    const auto upper = make_tar(models_ / "A.TAR.GZ", "-z", {{"lamp/asset.max", "lamp"}});
    store(workspace_, {model("sofa", linked, "link")});
    store(shared_, {model("lamp", upper)});

    const auto result = convert_all_non_zip_model_archives();
    // The linked archive counts as converted too; the second counter tells how many of the two
    // kept their source file.
    EXPECT_EQ(result.converted_count, 2u);
    EXPECT_EQ(result.linked_source_preserved_count, 1u);
    EXPECT_EQ(result.skipped_count, 0u);

    EXPECT_TRUE(fs::exists(linked));
    const auto sofa = stored(workspace_, "sofa");
    EXPECT_EQ(sofa.file_path, (outside_ / "sofa.zip").string());
    EXPECT_EQ(sofa.origin_path, (outside_ / "sofa.zip").string());
    EXPECT_EQ(zip_entries(outside_ / "sofa.zip"), (std::vector<ZipEntry>{deflated("sofa.max", "scene")}));

    EXPECT_FALSE(fs::exists(upper));
    EXPECT_EQ(stored(shared_, "lamp").file_path, (models_ / "A.zip").string());
    EXPECT_EQ(zip_entries(models_ / "A.zip"), (std::vector<ZipEntry>{deflated("lamp/asset.max", "lamp")}));
    expect_no_leftovers(models_);
    expect_no_leftovers(outside_.root());
}

TEST_F(ModelArchiveConversion, FailuresChangeNothing) {
    // With only a blank before the extension there is no usable target name, which is reported.
    // The next one, .rar, has no extension at all in std::filesystem terms and is passed over
    // silently.
    const auto blank = ScratchDir::write_at(models_ / " .rar", "rar");
    const auto dot_only = ScratchDir::write_at(models_ / ".rar", "rar");
    const auto taken = make_7z(models_ / "taken.7z", {{"a.txt", "a"}});
    ScratchDir::write_at(models_ / "taken.zip", "someone else's");
    // Packs folders without a single file in them. The folder is then deleted, so that only the
    // archive takes part in the listing.
    fs::create_directories(models_ / "empty" / "inner");
    run("cd " + quoted(models_) + " && /usr/bin/7z a -bd -bso0 folders.7z empty >/dev/null");
    fs::remove_all(models_ / "empty");
    const auto folders = models_ / "folders.7z";
    const auto broken = ScratchDir::write_at(models_ / "broken.7z", "not an archive at all");
    const auto zip = ScratchDir::write_at(models_ / "ready.zip", "zip");
    auto texture = model("texture", make_7z(models_ / "texture.7z", {{"t.png", "png"}}));
    texture.category = "贴图";
    const std::vector<LocalResourceFile> records{model("blank", blank), model("dot", dot_only), model("taken", taken),
                                                 model("folders", folders), model("broken", broken),
                                                 model("zip", zip), texture};
    store(workspace_, records);
    // Both snapshots are taken after the set-up and before the run, so whatever differs later was
    // changed by the conversion.
    const auto files_before = ScratchDir::names_in(models_);
    std::vector<std::string> records_before;
    for (const auto& record : records) records_before.push_back(stored_text(workspace_, record.resource_id));

    const auto result = convert_all_non_zip_model_archives();
    EXPECT_EQ(result.converted_count, 0u);
    ASSERT_EQ(result.skipped_count, result.errors.size());
    // Seven records give four errors: blank, taken, folders and broken. The name without an
    // extension, the finished ZIP and the texture are no candidates, so they are neither reported
    // nor counted as skipped.
    ASSERT_EQ(result.errors.size(), 4u);
    // In the order of the library's listing; the broken archive's line carries 7-Zip's own words.
    std::set<std::string> lines;
    for (const auto& line : result.errors)
        lines.insert(line.starts_with("标题broken：7-Zip解压模型包失败：") ? "标题broken：7-Zip解压模型包失败：" : line);
    EXPECT_EQ(lines, (std::set<std::string>{"标题blank：模型压缩包扩展名无效。",
                                            "标题taken：目标 ZIP 已存在：" + (models_ / "taken.zip").string(),
                                            "标题folders：压缩包中没有可转换的文件。", "标题broken：7-Zip解压模型包失败："}));

    EXPECT_EQ(ScratchDir::names_in(models_), files_before);
    EXPECT_EQ(ScratchDir::read(models_ / "taken.zip"), "someone else's");
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(stored_text(workspace_, records[i].resource_id), records_before[i]);
    expect_no_leftovers(models_);
    // Asked for directly, a ZIP is refused with an error, whereas the bulk run passes over it in
    // silence.
    EXPECT_EQ(convert_model_archive_to_zip(model("zip", zip)),
              std::unexpected(std::string("这不是可转换的非 ZIP 模型压缩包。")));
}

TEST_F(ModelArchiveConversion, RecordMovedDuringConversionKeepsItsData) {
    const auto archive = make_7z(models_ / "desk.7z", {{"desk.max", "desk"}});
    const auto record = model("desk", archive);
    store(workspace_, {record});
    auto moved = record;
    moved.file_path = (models_ / "elsewhere.7z").string();
    std::string moved_text;
    // The hook runs when the ZIP is ready and the record is about to be written. Its text is
    // captured right after the move, so the later comparison shows that the conversion wrote
    // nothing over it.
    const ScopedConversionCommitHook hook([&] {
        store(workspace_, {moved});
        moved_text = stored_text(workspace_, "desk");
    });

    EXPECT_EQ(convert_model_archive_to_zip(record),
              std::unexpected(std::string("转换期间模型包位置发生变化，请重新执行。")));
    EXPECT_EQ(stored_text(workspace_, "desk"), moved_text);
    EXPECT_TRUE(fs::exists(archive));
    // Both files remain: the source is not deleted unless the record was updated, and the finished
    // ZIP stays at its target.
    EXPECT_EQ(zip_entries(models_ / "desk.zip"), (std::vector<ZipEntry>{deflated("desk.max", "desk")}));
    expect_no_leftovers(models_);
}

// Links inside an archive never reach the ZIP, and nothing lands outside the extraction.
TEST_F(ModelArchiveConversion, ArchiveWithLinksIsRefused) {
    // The link l in the source points to this folder. Unpacking l/pwn by following the link would
    // put a file here, so it must stay empty.
    const auto canary = outside_ / "canary";
    fs::create_directories(canary);
    const auto source = outside_ / "src";
    ScratchDir::write_at(source / "x", "x");
    fs::create_directory_symlink(canary, source / "l");
    const auto archive = models_ / "evil.tar";
    // The -s rule renames x to l/pwn while packing. l is listed first, so the archive holds the
    // link before the entry that lies below it.
    run("/usr/bin/bsdtar -P -cf " + quoted(archive) + " -C " + quoted(source) + " -s ',^x$,l/pwn,' l x");
    const auto record = model("evil", archive);
    store(workspace_, {record});
    const auto before = stored_text(workspace_, "evil");

    const auto answer = convert_model_archive_to_zip(record);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(fs::is_empty(canary));
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(models_ / "evil.zip"));
    EXPECT_EQ(stored_text(workspace_, "evil"), before);
    expect_no_leftovers(models_);
}

// Both commands answer through the dispatcher.
TEST_F(ModelArchiveConversion, CommandsThroughTheRunner) {
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::library::register_import_commands(registry); vantorel::dcc::register_blender_library_commands(registry); vantorel::extensions::register_plugin_commands(registry); });
    const auto call = [&](const std::string& command, nlohmann::json args) {
        // ordered_json keeps the keys as they were sent, so the dump below checks their order too;
        // plain json would sort them.
        return nlohmann::ordered_json::parse(runner.call(command, std::move(args)).text);
    };

    // A path in the max-drag temporary folder is dropped, and so is an empty one. The third path
    // keeps its leading blank, so paths are returned as given and not trimmed.
    const auto drag = (base::workspace_temp_dir() / "max-drag" / "a.ms").string();
    EXPECT_EQ(call("filter_external_import_paths", {{"paths", {"", drag, " /tmp/chair.fbx"}}}),
              nlohmann::ordered_json::array({" /tmp/chair.fbx"}));

    const auto archive = make_7z(models_ / "bed.7z", {{"bed.max", "bed"}});
    store(workspace_, {model("bed", archive)});
    EXPECT_EQ(call("convert_non_zip_model_archives_to_zip", nlohmann::json::object()).dump(),
              R"({"convertedCount":1,"linkedSourcePreservedCount":0,"skippedCount":0,"errors":[]})");
    runner.shell()->shutdown();
}

}  // namespace
}  // namespace vantorel::library
