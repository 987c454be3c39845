// Online plug-in installation and DCC package downloads against the fake maker site: refusals
// before any request, the request's query and session headers, outside links, the size, space,
// ZIP-form and digest checks, the unpacked-size and space checks, the manifest, placing the
// extension, the installed.json record, the staging folder's removal and the network slots.
#include "account/plugin_downloads.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_states.hpp"
#include "account/register_commands.hpp"
#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/disk_space.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "fakes/node_zip_fixtures.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_maker_site.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace plugin_downloads_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace base = vantorel::base;
namespace extensions = vantorel::extensions;
using namespace std::chrono_literals;
using vantorel::InstalledPlugin;
using vantorel::PluginInstallOutcome;
using vantorel::test::CommandRunner;
using vantorel::test::FakeMakerSite;
using vantorel::test::LibrarySandbox;
using vantorel::test::NodeZipEntry;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;

// Ends in `v9`, the version id that `request()` sends, so a reply registered here is the one an
// install of that request meets. The tests append the expected query to it when they compare the
// request's target.
const std::string route = "/api/v1/downloads/v9";
// The id `my_tool` differs from the slug `my-tool` in `request()`, so the two can be told apart in
// the record. Its 57 bytes also count towards the unpacked size worked out in
// `UnpackedSizeAndSpaceChecks`.
const std::string manifest = "schema_version = \"1.0.0\"\nid = \"my_tool\"\nname = \"My Tool\"\n";

// ZIP header fields are little-endian, so the lowest byte goes first whatever the host's byte
// order: 45 becomes 2d 00. Bits above the field's width are dropped silently.
void put_u16(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 2; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}
// The signature 0x04034b50 comes out as 50 4b 03 04, which is the "PK" start of a local header.
void put_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_u64(std::string& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// An archive whose entries are empty deflate streams that declare the given uncompressed sizes
// in ZIP64 fields of both headers (a small file claiming huge contents).
std::string claiming_zip(const std::vector<std::uint64_t>& sizes) {
    // The length is given because the second byte is NUL; built from the bare literal, the string
    // would stop after one byte.
    const std::string data("\x03\x00", 2);  // an empty deflate stream
    std::string local;
    std::string central;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        std::string extra;
        // The ZIP64 extra field: id 1, then 16 bytes of data, holding the uncompressed size before
        // the compressed one. The format fixes that order, and the 16 must match the two 8-byte
        // values that follow.
        put_u16(extra, 1);
        put_u16(extra, 16);
        put_u64(extra, sizes[i]);
        put_u64(extra, data.size());
        // Taken before this entry's header is appended, so it is where the local header will
        // start. The central record below needs it to point back; taken later it would point past
        // the header.
        const auto offset = static_cast<std::uint32_t>(local.size());
        put_u32(local, 0x04034b50);
        put_u16(local, 45);
        // No flags, then method 8 for deflate, then a zero time and date written as one 32-bit
        // value.
        put_u16(local, 0);
        put_u16(local, 8);
        put_u32(local, 0);
        put_u32(local, 0);  // CRC-32: never checked, nothing is unpacked
        // All ones in both 32-bit size fields sends a reader to the ZIP64 extra field for the real
        // values. Without these markers the claimed sizes there would not count.
        put_u32(local, 0xffffffff);
        put_u32(local, 0xffffffff);
        put_u16(local, static_cast<std::uint32_t>(name.size()));
        put_u16(local, static_cast<std::uint32_t>(extra.size()));
        local += name + extra + data;
        // The central record repeats the local header's sizes, name and extra field, since a
        // reader may take the sizes from this directory without visiting the local headers.
        put_u32(central, 0x02014b50);
        put_u16(central, 45);
        put_u16(central, 45);
        put_u16(central, 0);
        put_u16(central, 8);
        put_u32(central, 0);
        put_u32(central, 0);
        put_u32(central, 0xffffffff);
        put_u32(central, 0xffffffff);
        put_u16(central, static_cast<std::uint32_t>(name.size()));
        put_u16(central, static_cast<std::uint32_t>(extra.size()));
        // Comment length, disk number and internal attributes, followed by the 32-bit external
        // attributes, are all zero. They still have to be written, because the offset after them
        // is found by position.
        put_u16(central, 0);
        put_u16(central, 0);
        put_u16(central, 0);
        put_u32(central, 0);
        put_u32(central, offset);
        central += name + extra;
    }
    std::string end;
    put_u32(end, 0x06054b50);
    // One 32-bit zero fills two 16-bit fields: this disk's number and the disk where the central
    // directory starts.
    put_u32(end, 0);
    // The entry count is written twice, for this disk and for the whole archive. Both are 16-bit,
    // so the helper suits lists of at most 65535 sizes.
    put_u16(end, static_cast<std::uint32_t>(sizes.size()));
    put_u16(end, static_cast<std::uint32_t>(sizes.size()));
    // The directory's size, then its offset. The offset equals `local.size()` because the
    // directory is joined on directly after the local part in the return value.
    put_u32(end, static_cast<std::uint32_t>(central.size()));
    put_u32(end, static_cast<std::uint32_t>(local.size()));
    put_u16(end, 0);
    return local + central + end;
}

// Gives each test a sandboxed library, a fake maker site with the web API client pointed at it, a
// signed-in session and plenty of reported disk space. A test registers a reply, calls `install()`
// and then looks at the result, the requests the site received and the folders left on disk.
class PluginDownloads : public testing::Test {
protected:
    void SetUp() override { set_token(token_); }
    // The token sits in a cache outside the fixture, so it is emptied here to keep the next test
    // from starting signed in with this one's token.
    void TearDown() override { set_token({}); }
    // The temporary returned by `lock()` lives until the end of the full expression, so the
    // assignment finishes before it is released.
    static void set_token(std::string value) { **account::client_access_token_cache().lock() = std::move(value); }

    // A package holding the extension in a folder of its own.
    std::string package(std::vector<NodeZipEntry> entries = {}) {
        if (entries.empty())
            entries = {NodeZipEntry::file("my_tool/blender_manifest.toml", manifest),
                       NodeZipEntry::file("my_tool/__init__.py", "VERSION = 2\n")};
        // The counter gives every archive of a test its own file name (`zip1.zip`, `zip2.zip`), so
        // a later package does not write over an earlier one.
        const auto path = vantorel::test::write_node_zip(scratch_ / ("zip" + std::to_string(++zips_) + ".zip"), entries);
        return vantorel::test::read_binary(path);
    }
    static Reply zip_reply(std::string body) { return Reply(200, "application/zip", std::move(body)); }
    // A chunked reply does not declare its body's length in advance, so a size limit can act only
    // on the bytes that arrive.
    static Reply chunked(std::string body) {
        Reply reply = zip_reply(std::move(body));
        reply.chunked = true;
        return reply;
    }

    // Only builds the path and creates nothing. Some tests rely on the folder being absent before
    // the first installation.
    fs::path extensions_dir(const std::string& repository = "user_default") const {
        return vantorel::dcc::blender_user_config_dir() / "4.2" / "extensions" / repository;
    }
    // The values are matched to the struct's fields by position: version id, plug-in id, slug,
    // name, version, platform, Blender version, extensions folder, source id, expected digest.
    // Most are strings, so a swapped pair would still compile.
    extensions::OnlinePluginRequest request(std::string source_id = "src", std::string expected_sha256 = {}) const {
        return {"v9",  "plugin-1", "my-tool", "My Tool", "1.0.0", "blender", "4.2", extensions_dir().string(),
                std::move(source_id), std::move(expected_sha256)};
    }
    // Runs the installation on the calling thread with the program's own services, without taking
    // a network slot. The limiter is tested separately through `run_online_plugin_install_task`.
    std::expected<PluginInstallOutcome, std::string> install(const extensions::OnlinePluginRequest& r,
                                                             const extensions::OnlinePluginLimits& limits = {}) {
        return extensions::download_and_install_plugin(r, account::online_plugin_services(), limits);
    }
    std::expected<PluginInstallOutcome, std::string> install() { return install(request()); }

    // The staging folders left in the workspace's temporary folder.
    static std::vector<fs::path> staging_folders() {
        std::vector<fs::path> found;
        std::error_code ec;
        // The `error_code` overloads make a missing temporary folder count as no staging folders
        // instead of throwing. That matters because an outside link leaves the temporary folder
        // uncreated.
        for (fs::directory_iterator it(base::workspace_temp_dir(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("plugin-package-")) found.push_back(it->path());
        return found;
    }

    LibrarySandbox library_;
    // The order of these members matters: the site's initializer uses `scratch_`, and the client's
    // uses `site_`. Destruction runs the other way, so the client override ends before the site
    // goes away.
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
    account::ScopedWebApiClient client_{site_.client()};
    // Reports 2^50 bytes free for any path, so the real disk does not decide a result. Tests about
    // space put their own override in an inner block.
    extensions::ScopedFreeDiskSpaceForTest plenty_{[](const fs::path&) { return std::uint64_t{1} << 50; }};
    std::string token_ = std::string(40, 't');
    int zips_ = 0;
};

TEST(OnlinePluginStaging, NameHashesVersionTimeAndProcess) {
    // Eight different byte values, so a wrong byte order or a dropped byte changes the hash.
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x0102030405060708));
    std::string bytes = "版本-7";
    // The time as 16 little-endian bytes: i = 0 gives 8, i = 7 gives 1, and the upper eight bytes
    // are zero.
    for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i < 8 ? 8 - i : 0);
    // The process id 42 is 0x2a, as four little-endian bytes. The explicit length keeps the NULs.
    bytes += std::string("\x2a\x00\x00\x00", 4);
    // Twenty hex digits are the first ten bytes of the digest. The prefix is the one
    // `staging_folders()` searches for, so a changed prefix would make its emptiness checks pass
    // without proving anything.
    EXPECT_EQ(extensions::online_plugin_staging_name("版本-7", now, 42),
              "plugin-package-" + base::bytes_sha256_hex(bytes).substr(0, 20));
}

TEST_F(PluginDownloads, RefusalsComeBeforeAnyRequest) {
    // A good package is ready, so a refusal that failed to trigger would show up as a request at
    // the site, which the end of the test rules out.
    site_.reply(route, zip_reply(package()));
    {
        library_.set_active_workspace("max");
        const auto outcome = install();
        EXPECT_EQ(outcome.error(), "3ds Max 在线插件安装正在适配中，请切换到 Blender 工作区。");
        // Switched back at once; otherwise the later cases would be answered with the 3ds Max
        // message.
        library_.set_active_workspace("blender");
    }
    // A token of white space alone counts as not signed in, the same as an empty one.
    for (const std::string blank : {"", " \t\n"}) {
        set_token(blank);
        EXPECT_EQ(install().error(), "请先登录账号");
    }
    set_token(token_);
    {
        base::NetworkTaskLimiter limiter;
        // Makes the limiter unusable, so the task must pass on the failure to get a slot instead
        // of downloading without one.
        limiter.poison_for_test();
        const auto outcome =
            extensions::run_online_plugin_install_task(limiter, request(), account::online_plugin_services());
        EXPECT_EQ(outcome.error(), "后台网络任务调度器不可用");
    }
    // Folders the installation would empty, outside a Blender version's extensions folder.
    const fs::path config = vantorel::dcc::blender_user_config_dir();
    // These folders really exist, so the refusals below are about where a folder lies, not about
    // its absence.
    fs::create_directories(scratch_ / "elsewhere");
    fs::create_directories(config / "4.2" / "scripts");
    // The extensions folder itself is refused too: the target has to lie below it. The last path
    // starts with the right prefix, but its three `..` steps undo `user_default`, `extensions` and
    // `4.2`, leaving `x` directly in the configuration folder. A plain prefix comparison would
    // accept it.
    for (const fs::path& folder : {scratch_ / "elsewhere", config, config / "4.2", config / "4.2" / "extensions",
                                   config / "4.2" / "scripts" / "addons",
                                   config / "4.2" / "extensions" / "user_default" / ".." / ".." / ".." / "x"}) {
        SCOPED_TRACE(folder.string());
        auto r = request();
        r.extensions_directory = folder.string();
        EXPECT_EQ(install(r).error(), "安装插件失败：扩展目录不在 Blender 配置目录内");
    }
    // A link inside the extensions folder that leads elsewhere is judged by where it leads.
    fs::create_directories(config / "4.2" / "extensions");
    fs::create_directory_symlink(scratch_ / "elsewhere", config / "4.2" / "extensions" / "linked");
    auto linked = request();
    // `repo` does not exist under the link, so the check has to resolve the existing part of the
    // path and still judge the whole.
    linked.extensions_directory = (config / "4.2" / "extensions" / "linked" / "repo").string();
    EXPECT_EQ(install(linked).error(), "安装插件失败：扩展目录不在 Blender 配置目录内");
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(PluginDownloads, InstallsTheExtensionAndRecordsIt) {
    const std::string body = package();
    site_.reply(route, zip_reply(body));
    // The installation takes its time from the clock, so the record is checked against readings
    // from before and after it instead of an exact value.
    const auto before = base::unix_time_seconds();
    const auto outcome = install(request("src", base::bytes_sha256_hex(body)));
    const auto after = base::unix_time_seconds();
    ASSERT_TRUE(outcome) << outcome.error();

    const auto sent = site_.last();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->target, route + "?sourceId=src");
    EXPECT_EQ(sent->header("Authorization"), "Bearer " + token_);
    EXPECT_TRUE(account::is_client_device_id(sent->header("X-Vantorel-Device-Id").value_or("")));

    // The folder carries the manifest's id `my_tool`, not the request's slug `my-tool`.
    const fs::path target = extensions_dir() / "my_tool";
    EXPECT_EQ(vantorel::test::read_binary(target / "__init__.py"), "VERSION = 2\n");
    EXPECT_TRUE(fs::is_regular_file(target / "blender_manifest.toml"));
    EXPECT_EQ(outcome->kind, "installed");
    EXPECT_EQ(outcome->external_url, std::nullopt);
    ASSERT_TRUE(outcome->installed);
    const InstalledPlugin& record = *outcome->installed;
    EXPECT_EQ(record.plugin_id, "plugin-1");
    EXPECT_EQ(record.slug, "my-tool");
    EXPECT_EQ(record.name, "My Tool");
    EXPECT_EQ(record.version_id, "v9");
    EXPECT_EQ(record.version, "1.0.0");
    EXPECT_EQ(record.platform, "blender");
    EXPECT_EQ(record.blender_version, "4.2");
    EXPECT_EQ(record.extension_id, "my_tool");
    EXPECT_EQ(record.install_directory, target.string());
    // The checksum is that of the downloaded archive, not of the unpacked files.
    EXPECT_EQ(record.checksum, base::bytes_sha256_hex(body));
    EXPECT_EQ(record.source, "manager");
    EXPECT_FALSE(record.local_only);
    EXPECT_GE(record.installed_at, before);
    EXPECT_LE(record.installed_at, after);
    const auto stored = extensions::load_installed_plugins();
    ASSERT_EQ(stored.size(), 1u);
    // Comparing the compact JSON covers all serialized fields at once, so the stored record must
    // match the returned one even in fields not checked above.
    EXPECT_EQ(vantorel::json::to_compact(stored[0]), vantorel::json::to_compact(record));
    EXPECT_TRUE(staging_folders().empty());

    // Without a source id the query is empty; without an expected digest nothing is compared.
    const auto again = install(request("", ""));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(site_.last()->target, route);
}

TEST_F(PluginDownloads, ReinstallReplacesTheFolderAndTheRecordOfTheSameBlenderVersion) {
    site_.reply(route, zip_reply(package()));
    // An older copy in place, and records of the same plug-in for this and another Blender version.
    fs::create_directories(extensions_dir() / "my_tool");
    // The new package has no `old.py`, so its disappearance shows that the folder is replaced and
    // not merged into.
    vantorel::test::ConfigSandbox::write(extensions_dir() / "my_tool" / "old.py", "old");
    InstalledPlugin other_version;
    other_version.plugin_id = "plugin-1";
    other_version.blender_version = "4.1";
    other_version.install_directory = "/elsewhere/4.1/my_tool";
    // Same plug-in and Blender version as the request but another folder. This is the record the
    // installation must replace, while the 4.1 one has to survive.
    InstalledPlugin elsewhere = other_version;
    elsewhere.blender_version = "4.2";
    elsewhere.install_directory = "/elsewhere/4.2/my_tool";
    ASSERT_TRUE(extensions::save_installed_plugins({other_version, elsewhere}));

    ASSERT_TRUE(install());
    EXPECT_FALSE(fs::exists(extensions_dir() / "my_tool" / "old.py"));
    auto r = request();
    // A second installation for the same Blender version into another repository. Its record must
    // take the place of the previous one although the folder differs.
    r.extensions_directory = extensions_dir("other_repo").string();
    const auto moved = install(r);
    ASSERT_TRUE(moved) << moved.error();
    const auto records = extensions::load_installed_plugins();
    // Two records remain after two installations: the untouched 4.1 record and one for 4.2 that
    // names the latest folder. Had folders been part of the match, there would be more.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].install_directory, other_version.install_directory);
    EXPECT_EQ(records[1].install_directory, (extensions_dir("other_repo") / "my_tool").string());
    // Nothing set aside stays behind.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(extensions_dir())) left.push_back(entry.path().filename());
    // The exact comparison would show a leftover backup folder. It also shows that the copy in
    // `user_default` stays on disk after the move to `other_repo`; only its record was replaced.
    EXPECT_EQ(left, std::vector<fs::path>{"my_tool"});
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(PluginDownloads, OutsideLinkAndErrorReplies) {
    site_.reply(route, Reply(302, "", "", "https://pan.example.com/s/abc"));
    const auto outcome = install();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(vantorel::json::to_compact(*outcome),
              R"({"kind":"external","externalUrl":"https://pan.example.com/s/abc","installed":null})");
    EXPECT_TRUE(staging_folders().empty());
    // Stronger than finding no staging folder: for an outside link the temporary folder is not
    // even created.
    EXPECT_FALSE(fs::exists(base::workspace_temp_dir()));

    site_.reply(route, Reply(403, "application/json", R"({"error":{"message":"该版本需要购买"}})"));
    // The message inside the reply's JSON error is shown to the user behind a fixed prefix.
    EXPECT_EQ(install().error(), "下载失败：该版本需要购买");
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(PluginDownloads, DeclaredLengthIsCheckedForSpaceFirstThenForSize) {
    const std::string body = package();
    site_.reply(route, zip_reply(body));
    // One byte below the package's size, so the same reply breaks the size limit as well as the
    // space check. Which message appears tells which check ran first.
    const extensions::OnlinePluginLimits lowered{.max_package_size = body.size() - 1};
    {
        const std::uint64_t needed = body.size() + extensions::online_plugin_space_reserve;
        // One byte less than the declared length plus the reserve, the largest amount that must
        // still be refused.
        extensions::ScopedFreeDiskSpaceForTest tight([needed](const fs::path&) { return needed - 1; });
        EXPECT_EQ(install(request(), lowered).error(), "磁盘空间不足，请释放空间后重试");
    }
    // The space is plentiful again, so the size limit now answers. The text names 8 GB whatever
    // limit is passed in.
    EXPECT_EQ(install(request(), lowered).error(), "插件安装包超过 8 GB，已停止下载");
    EXPECT_TRUE(staging_folders().empty());
    {
        // A volume whose free space cannot be found out does not stop the installation.
        extensions::ScopedFreeDiskSpaceForTest unknown([](const fs::path&) { return std::nullopt; });
        const auto outcome = install();
        EXPECT_TRUE(outcome) << outcome.error();
    }
}

TEST_F(PluginDownloads, UndeclaredBodyMayReachTheLimitButNotPassIt) {
    const std::string body = package();
    site_.reply(route, chunked(body));
    // A body of exactly the limit is accepted; the second call, with a limit one byte lower, is
    // refused.
    const auto at_limit = install(request(), {.max_package_size = body.size()});
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(install(request(), {.max_package_size = body.size() - 1}).error(), "插件安装包超过 8 GB，已停止下载");
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(PluginDownloads, BodiesThatAreNotTheExpectedZip) {
    const std::string body = package();
    // The correct digest in capitals. The comparison is case-sensitive, so the caller has to
    // supply lower-case hex.
    std::string upper = base::bytes_sha256_hex(body);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Half the body under the full announced length: the mismatch is reported as a failed check,
    // whereas the chunked reply broken off below is reported as a read error.
    Reply short_body = zip_reply(body.substr(0, body.size() / 2));
    short_body.announced = body.size();
    Reply cut = chunked(body.substr(0, body.size() / 2));
    cut.cut = true;
    const std::string not_zip = "服务器返回的不是可安装 ZIP 文件";
    const std::string check_failed = "安装包校验失败，请重新下载";
    struct Case {
        std::string name;
        Reply reply;
        std::string expected_sha256;
        std::string message;
    };
    // The two kinds of ZIP failure are kept apart here. An error page, one byte or nothing fails
    // the form check on the first bytes, while the text starting with `PK` passes it and fails
    // when the archive is opened.
    const std::vector<Case> cases = {
        {"error page", zip_reply("<!DOCTYPE html><p>maintenance</p>"), "", not_zip},
        {"one byte", zip_reply("P"), "", not_zip},
        {"empty", zip_reply(""), "", not_zip},
        {"length differs from body", short_body, "", check_failed},
        {"upper-case digest", zip_reply(body), upper, check_failed},
        {"other digest", zip_reply(body), base::bytes_sha256_hex("other"), check_failed},
        {"not an archive", zip_reply("PK but nothing more"), "", "ZIP 文件损坏：Not a zip archive"},
    };
    for (const auto& c : cases) {
        site_.reply(route, c.reply);
        EXPECT_EQ(install(request("src", c.expected_sha256)).error(), c.message) << c.name;
        EXPECT_TRUE(staging_folders().empty()) << c.name;
    }
    // Kept out of the table because the message ends in details of the failed read, so only its
    // prefix can be compared.
    site_.reply(route, cut);
    const auto outcome = install();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("读取下载文件失败：")) << outcome.error();
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_FALSE(fs::exists(extensions_dir() / "my_tool"));
}

TEST_F(PluginDownloads, UnpackedSizeAndSpaceChecks) {
    const auto sixteen_gib = extensions::online_plugin_unpacked_limit;
    // The claimed sizes add up to the limit plus one byte, the smallest total that must be
    // refused, though the archive itself is tiny.
    site_.reply(route, zip_reply(claiming_zip({sixteen_gib - 1, 2})));
    EXPECT_EQ(install().error(), "安装包解压后过大，请下载 ZIP 后手动安装");
    // Four times 2^62 is 2^64, which wraps to 0 in 64 bits and would pass a plain comparison with
    // the limit. The overflow has to be noticed while adding and has its own message.
    site_.reply(route, zip_reply(claiming_zip({std::uint64_t{1} << 62, std::uint64_t{1} << 62, std::uint64_t{1} << 62,
                                               std::uint64_t{1} << 62})));
    EXPECT_EQ(install().error(), "安装包大小无效");

    const std::string body = package();
    site_.reply(route, zip_reply(body));
    // The contents of the default package's two files: 57 + 12 = 69 bytes.
    const std::uint64_t unpacked = manifest.size() + std::string("VERSION = 2\n").size();
    const std::uint64_t reserve = extensions::online_plugin_space_reserve;
    const fs::path temp = base::workspace_temp_dir();
    const auto in_temp = [temp](const fs::path& path) { return path.string().starts_with(temp.string()); };
    // The staging folder's volume is asked before the download and again before unpacking.
    const auto staging_space = [&](std::uint64_t before_unpacking, std::uint64_t elsewhere = std::uint64_t{1} << 50) {
        // The first question about the staging volume is answered generously so that the download
        // gets through; the second gets the amount under test. The two amounts are copied because
        // they are parameters of the outer lambda, which has returned by the time this one is
        // called.
        return [&, before_unpacking, elsewhere, calls = 0](const fs::path& path) mutable -> std::optional<std::uint64_t> {
            if (!in_temp(path)) return elsewhere;
            return ++calls == 1 ? std::uint64_t{1} << 50 : before_unpacking;
        };
    };
    {
        // Unpacking requires twice the unpacked size plus the reserve on the staging volume, here
        // 138 bytes plus the reserve. One byte less is refused.
        extensions::ScopedFreeDiskSpaceForTest tight(staging_space(2 * unpacked + reserve - 1));
        EXPECT_EQ(install().error(), "磁盘空间不足，请释放空间后重试");
    }
    {
        std::vector<fs::path> asked;
        extensions::ScopedFreeDiskSpaceForTest blender([&](const fs::path& path) -> std::optional<std::uint64_t> {
            if (in_temp(path)) return std::uint64_t{1} << 50;
            asked.push_back(path);
            // The extensions volume needs the unpacked size once plus the reserve, 69 bytes plus
            // the reserve. It has its own message, so the user knows which disk to clear.
            return unpacked + reserve - 1;
        });
        EXPECT_EQ(install().error(), "Blender 所在磁盘空间不足");
        // The extensions folder does not exist yet: its nearest existing ancestor is asked.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(fs::is_directory(asked[0]));
        EXPECT_TRUE(extensions_dir().string().starts_with(asked[0].string()));
        // The refusal comes before the extensions folder is created.
        EXPECT_FALSE(fs::exists(extensions_dir()));
    }
    {
        // Exactly the required amount on both volumes is enough, which together with the two cases
        // above fixes both thresholds to the byte.
        extensions::ScopedFreeDiskSpaceForTest exact(staging_space(2 * unpacked + reserve, unpacked + reserve));
        const auto outcome = install();
        EXPECT_TRUE(outcome) << outcome.error();
    }
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(PluginDownloads, ArchiveContentsAndManifest) {
    const auto with_manifest = [](std::string text) {
        return std::vector<NodeZipEntry>{NodeZipEntry::file("my_tool/blender_manifest.toml", std::move(text)),
                                         NodeZipEntry::file("my_tool/__init__.py")};
    };
    struct Case {
        std::string name;
        std::vector<NodeZipEntry> entries;
        std::string message;  // a message ending in "：" is a prefix
    };
    // The archive's paths are judged first, then the manifest's presence, its TOML and its id. An
    // id of `..` matters because the id names the target folder, and joined to the path it would
    // lead to the parent folder.
    const std::vector<Case> cases = {
        {"climbing name", {NodeZipEntry::file("../x", "x")}, "ZIP 包含不安全路径"},
        {"add-on without manifest", {NodeZipEntry::file("my_addon/__init__.py")}, "ZIP 中缺少 blender_manifest.toml"},
        {"bad TOML", with_manifest("id = \"my_tool\nname ="), "插件清单无效："},
        {"no id", with_manifest("name = \"My Tool\"\n"), "插件清单缺少 ID"},
        {"id not a string", with_manifest("id = 7\n"), "插件清单缺少 ID"},
        {"invalid id", with_manifest("id = \"my tool\"\n"), "插件清单中的扩展 ID 无效"},
        {"climbing id", with_manifest("id = \"..\"\n"), "插件清单中的扩展 ID 无效"},
    };
    for (const auto& c : cases) {
        site_.reply(route, zip_reply(package(c.entries)));
        const auto outcome = install();
        ASSERT_FALSE(outcome) << c.name;
        // The TOML parser's own wording follows the prefix, so the test asks only that some detail
        // is there.
        if (c.message.ends_with("："))
            EXPECT_TRUE(outcome.error().starts_with(c.message) && outcome.error().size() > c.message.size())
                << c.name << ": " << outcome.error();
        else
            EXPECT_EQ(outcome.error(), c.message) << c.name;
        EXPECT_TRUE(staging_folders().empty()) << c.name;
    }
    EXPECT_TRUE(extensions::load_installed_plugins().empty());
}

TEST_F(PluginDownloads, FifthDownloadStartsWhenASlotIsFreed) {
    site_.reply(route, zip_reply(package()));
    std::promise<void> waiting;
    // A promise can be set only once and throws on a second try, so the flag lets repeated calls
    // of this callback pass. The test takes the first call as the sign that the task is waiting
    // for a slot.
    base::NetworkTaskLimiter limiter([&waiting, done = false]() mutable {
        if (!std::exchange(done, true)) waiting.set_value();
    });
    std::vector<base::NetworkTaskPermit> held;
    // Takes all four slots, so the task started below has to wait.
    for (int i = 0; i < 4; ++i) held.push_back(*limiter.acquire());
    const auto services = account::online_plugin_services();
    const auto r = request();
    // The task borrows the limiter, request and services by reference. All three are declared
    // before the future, whose destructor waits for the task, so they outlive its use of them.
    auto task = std::async(std::launch::async,
                           [&] { return extensions::run_online_plugin_install_task(limiter, r, services); });
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(site_.requests().empty());
    // Destroying one permit returns its slot, which is what lets the waiting task go on.
    held.pop_back();
    ASSERT_EQ(task.wait_for(30s), std::future_status::ready);
    const auto outcome = task.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(site_.requests().size(), 1u);
    // Three of the four permits are still held here, so a count of 3 shows that the task gave its
    // own slot back.
    EXPECT_EQ(limiter.slots_in_use(), 3u);
}

TEST_F(PluginDownloads, CommandsAnswerThroughTheDispatcher) {
    const CommandRunner runner(account::register_commands);
    site_.reply(route, Reply(302, "", "", "https://pan.example.com/s/abc"));
    // `apiBase` and `token` are not used: the program's web API and the session's token are.
    const nlohmann::json args = {{"apiBase", "http://127.0.0.1:9"}, {"token", "ignored"}, {"versionId", "v9"},
                                 {"pluginId", "plugin-1"}, {"slug", "my-tool"}, {"name", "My Tool"},
                                 {"version", "1.0.0"}, {"platform", "blender"}, {"blenderVersion", "4.2"},
                                 {"extensionsDirectory", extensions_dir().string()}, {"sourceId", nullptr}};
    const auto installed = runner.call("download_and_install", args);
    ASSERT_TRUE(installed.ok) << installed.text;
    // Both sides are parsed, so the order of keys and the spacing in the answer do not matter.
    EXPECT_EQ(nlohmann::json::parse(installed.text),
              nlohmann::json::parse(R"({"kind":"external","externalUrl":"https://pan.example.com/s/abc","installed":null})"));
    EXPECT_EQ(site_.last()->target, route);
    EXPECT_EQ(site_.last()->header("Authorization"), "Bearer " + token_);

    const auto outside = runner.call("download_dcc_package", {{"versionId", "v9"}});
    ASSERT_TRUE(outside.ok) << outside.text;
    EXPECT_EQ(nlohmann::json::parse(outside.text),
              nlohmann::json::parse(
                  R"({"kind":"external","filePath":null,"externalUrl":"https://pan.example.com/s/abc","bytes":0})"));
    // `mode=package` is what sets this command's request apart from an installation's, which uses
    // the same route.
    EXPECT_EQ(site_.last()->target, route + "?mode=package");

    // Not a ZIP, yet it is saved: this command hands over the file as received, without the
    // installation's check of the archive's form.
    const std::string body = "DCC-PACKAGE";
    site_.reply(route, Reply(200, "application/octet-stream", body)
                           .with_header("Content-Disposition", R"(attachment; filename="tool.zip")"));
    const auto saved = runner.call("download_dcc_package", {{"versionId", "v9"}, {"sourceId", "src"},
                                                            {"expectedSha256", base::bytes_sha256_hex(body)}});
    ASSERT_TRUE(saved.ok) << saved.text;
    const auto answer = nlohmann::json::parse(saved.text);
    EXPECT_EQ(answer["kind"], "saved");
    EXPECT_EQ(answer["bytes"], body.size());
    EXPECT_EQ(answer["externalUrl"], nullptr);
    EXPECT_EQ(vantorel::test::read_binary(answer["filePath"].get<std::string>()), body);
    // The mode comes first and the source id second; the comparison is of the whole string, so the
    // order counts.
    EXPECT_EQ(site_.last()->target, route + "?mode=package&sourceId=src");
}

TEST_F(PluginDownloads, DccDownloadNeedsASlot) {
    // With this reply ready, a task that went on without a slot would succeed with an outside link
    // instead of giving the error below.
    site_.reply(route, Reply(302, "", "", "https://pan.example.com/s/abc"));
    base::NetworkTaskLimiter limiter;
    limiter.poison_for_test();
    EXPECT_EQ(account::run_dcc_package_download_task(limiter, {}, "v9", "", "").error(), "后台网络任务调度器不可用");
    EXPECT_TRUE(site_.requests().empty());
}

}  // namespace plugin_downloads_test
