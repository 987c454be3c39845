/*
 * Fixes how install receipts are kept: one JSON file per extension id, in the "extensions" folder
 * of the configuration directory. Path, read, write and delete calls check the id before anything
 * else. They take no folder, so each test creates its ConfigSandbox first and derives the expected
 * paths from it. The file helpers go around the functions under test, which lets a test plant
 * damaged content and look at the exact bytes written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/install_receipts.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::extensions;
namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as given on every platform. The stream is a temporary, so it is
// flushed and closed at the end of the statement, before the receipt functions open the file.
void write_receipt_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, not an error, so a comparison with non-empty
// text also proves that the file is there.
std::string read_receipt_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// No member is left empty, zero or false, so one that gets lost on the way to the file or back
// shows up in the equality checks.
ExtensionInstallReceipt sample(std::string id = "comfyui") {
    ExtensionInstallReceipt receipt;
    receipt.extension_id = std::move(id);
    receipt.variant = "amd";
    receipt.version = "v0.3.1";
    receipt.installed_by_manager = true;
    receipt.install_root = "/srv/tools";
    receipt.normalized_root = "/srv/tools/ComfyUI_windows_portable";
    receipt.archive_bytes = 1234;
    receipt.program_files = {"ComfyUI/main.py", "python_embeded/python.exe"};
    receipt.data_directories = {"models", "user"};
    receipt.installed_at = 1'700'000'000;
    return receipt;
}

// Starts from the writer's own output, so the tests alter the real member names. The namespace is
// spelled out because plain json means nlohmann's type here.
json sample_json(std::string id = "comfyui") { return json::parse(vantorel::json::to_compact(sample(std::move(id)))); }

TEST(ExtensionReceiptPath, IdRule) {
    test::ConfigSandbox config;
    // 3 characters plus 61 make 64, the longest id allowed; the list below tries 65.
    const std::string allowed64 = "a-0" + std::string(61, 'z');
    ASSERT_EQ(allowed64.size(), 64u);
    const auto accepted = extension_receipt_path(allowed64);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, config.config_dir() / "extensions" / (allowed64 + ".json"));
    EXPECT_EQ(extension_receipt_path("comfyui").value(), config.config_dir() / "extensions" / "comfyui.json");

    // What passes is lower-case ASCII letters, digits and hyphens, from 1 to 64 of them. The id
    // becomes a file name, so "../x" would otherwise lead out of the "extensions" folder. The
    // write call takes its id from the receipt itself and has to refuse it with the same message.
    for (const std::string& refused : {std::string("ComfyUI"), std::string("yt dlp"), std::string("yt_dlp"), std::string(),
                                      std::string(65, 'a'), std::string("../x"), std::string("é")}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(extension_receipt_path(refused).error(), "扩展信息异常，请重新打开该页面。");
        EXPECT_EQ(read_extension_install_receipt(refused).error(), "扩展信息异常，请重新打开该页面。");
        EXPECT_EQ(delete_extension_install_receipt(refused).error(), "扩展信息异常，请重新打开该页面。");
        EXPECT_EQ(write_extension_install_receipt(sample(refused)).error(), "扩展信息异常，请重新打开该页面。");
    }
    EXPECT_FALSE(fs::exists(config.config_dir() / "extensions"));  // refused before anything is touched
}

TEST(ExtensionReceipts, ReadingTable) {
    test::ConfigSandbox config;
    const fs::path file = config.config_dir() / "extensions" / "comfyui.json";
    const std::string damaged = "扩展安装信息已损坏，请重新安装该扩展。";

    // dataDirectories may be absent and then reads as an empty list, while a receipt without
    // installedAt counts as damaged.
    json without_data = sample_json();
    without_data.erase("dataDirectories");
    json without_time = sample_json();
    without_time.erase("installedAt");
    json wrong_type = sample_json();
    wrong_type["installedByManager"] = "yes";
    // The same ten values without their names, which the reader also accepts. It matches them by
    // position, so this list of keys has to follow the writer's member order.
    json positional = json::array();
    for (const char* key : {"extensionId", "variant", "version", "installedByManager", "installRoot", "normalizedRoot",
                            "archiveBytes", "programFiles", "dataDirectories", "installedAt"})
        positional.push_back(sample_json()[key]);
    // Position 1 is just behind the opening brace, so the text gains a second "variant" in front
    // of the real members. It is edited as text because a json object would keep only one of them.
    const std::string repeated = sample_json().dump().insert(1, R"("variant":"intel",)");
    json other_members = sample_json();
    other_members["futureMember"] = 1;

    struct Case {
        std::string label;
        std::string text;
        std::string outcome;  // "ok", "ok-no-data" or the message
    };
    const Case cases[] = {
        {"whole", sample_json().dump(2), "ok"},
        {"without dataDirectories", without_data.dump(), "ok-no-data"},
        {"array form", positional.dump(), "ok"},
        {"other members ignored", other_members.dump(), "ok"},
        {"without installedAt", without_time.dump(), damaged},
        {"value of another type", wrong_type.dump(), damaged},
        {"repeated member", repeated, damaged},
        {"not JSON", "{", damaged},
        {"stored under another id", sample_json("yt-dlp").dump(), "扩展安装信息与目录不一致，请重新安装该扩展。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_receipt_file(file, c.text);
        // Two layers come back: the outer one tells whether reading failed, the inner one whether
        // there is a receipt at all. Both are asserted before the double dereference below.
        const auto read = read_extension_install_receipt("comfyui");
        if (c.outcome.starts_with("ok")) {
            ASSERT_TRUE(read) << read.error();
            ASSERT_TRUE(*read);
            auto expected = sample();
            if (c.outcome == "ok-no-data") expected.data_directories.clear();
            EXPECT_EQ(**read, expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.outcome);
        }
    }

    // No file: none. A folder where the file should be: a read error with its cause.
    fs::remove(file);
    ASSERT_TRUE(read_extension_install_receipt("comfyui"));
    EXPECT_FALSE(*read_extension_install_receipt("comfyui"));
    // Makes a folder named comfyui.json. Something is there but cannot be read, and that must not
    // pass for "no receipt".
    fs::create_directories(file);
    EXPECT_TRUE(read_extension_install_receipt("comfyui").error().starts_with("无法读取扩展安装信息："));
    // A file in the folder's place: no receipt.
    fs::remove_all(file.parent_path());
    write_receipt_file(file.parent_path(), "not a folder");
    EXPECT_FALSE(read_extension_install_receipt("comfyui").value());
}

TEST(ExtensionReceipts, WritingReplacesInOneStepAndDeleting) {
    test::ConfigSandbox config;
    const fs::path folder = config.config_dir() / "extensions";
    ASSERT_TRUE(write_extension_install_receipt(sample()));
    // Compares every byte, so the file holds the pretty form with nothing added, not even a final
    // line break.
    EXPECT_EQ(read_receipt_file(folder / "comfyui.json"), vantorel::json::to_pretty(sample()));
    EXPECT_TRUE(read_receipt_file(folder / "comfyui.json").starts_with("{\n  \"extensionId\": \"comfyui\",\n  \"variant\""));
    EXPECT_FALSE(fs::exists(folder / "comfyui.json.tmp"));

    // Replaced by a rename: a reader holding the old file keeps the old content.
    std::ifstream old_reader(folder / "comfyui.json", std::ios::binary);
    auto next = sample();
    next.variant = "intel";
    next.program_files.clear();
    ASSERT_TRUE(write_extension_install_receipt(next));
    EXPECT_EQ(read_extension_install_receipt("comfyui").value(), next);
    // The reader was opened before the second write and nothing has been taken from it yet. Had
    // the file been truncated and refilled in place, the new text would appear here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), std::istreambuf_iterator<char>()),
              vantorel::json::to_pretty(sample()));
    EXPECT_FALSE(fs::exists(folder / "comfyui.json.tmp"));

    // A stale temporary file is overwritten and never read.
    write_receipt_file(folder / "comfyui.json.tmp", "garbage");
    ASSERT_TRUE(write_extension_install_receipt(sample()));
    EXPECT_EQ(read_extension_install_receipt("comfyui").value(), sample());

    // A folder in the receipt's place: the rename fails and the temporary file stays.
    fs::create_directories(folder / "yt-dlp.json" / "inside");
    const auto blocked = write_extension_install_receipt(sample("yt-dlp"));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("无法保存扩展安装信息：")) << blocked.error();
    EXPECT_TRUE(fs::exists(folder / "yt-dlp.json.tmp"));

    // Deleting: gone, then a missing receipt counts as deleted; a non-empty folder cannot go.
    ASSERT_TRUE(delete_extension_install_receipt("comfyui"));
    EXPECT_FALSE(fs::exists(folder / "comfyui.json"));
    EXPECT_TRUE(delete_extension_install_receipt("comfyui"));
    // The "inside" folder made above matters here: std::filesystem::remove would take an empty
    // folder as readily as a file.
    EXPECT_TRUE(delete_extension_install_receipt("yt-dlp").error().starts_with("无法删除扩展安装信息："));
}

TEST(ExtensionReceipts, AFileWhereTheFolderShouldBe) {
    test::ConfigSandbox config;
    // Gives a plain file the folder's name, so the write fails at creating the folder, before any
    // receipt file is opened, and the file that is in the way keeps its content.
    write_receipt_file(config.config_dir() / "extensions", "a file");
    const auto written = write_extension_install_receipt(sample());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("无法创建扩展记录目录：")) << written.error();
    EXPECT_EQ(read_receipt_file(config.config_dir() / "extensions"), "a file");
}

}  // namespace
