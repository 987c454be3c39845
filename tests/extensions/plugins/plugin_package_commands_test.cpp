/*
 * Exercises installing a local ZIP package as a Blender add-on or extension, and uninstalling it,
 * first through the commands and then through the single steps. An install checks workspace,
 * version and file, unpacks into a staging folder in the workspace, tells an extension by its
 * manifest from an add-on by its __init__.py, moves the result into Blender's user folder and
 * saves a record. Uninstalling checks the target, deletes it and then drops its records. Tests
 * look at the folders, the records and the staging area, which must be empty after success and
 * failure alike.
 */
#include "extensions/plugins/plugin_package_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/resource_ids.hpp"
#include "base/zip_entries.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/local_plugin_package.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/zero_bomb_zip.hpp"

namespace {

namespace fs = std::filesystem;
namespace ext = vantorel::extensions;
namespace test = vantorel::test;
using nlohmann::json;
using vantorel::InstalledPlugin;
using vantorel::platform::Answer;

// Only the folder matters when uninstalling, so id and source merely make the survivors
// recognisable.
InstalledPlugin package_record_at(const std::string& id, const fs::path& folder) {
    InstalledPlugin plugin;
    plugin.plugin_id = id;
    plugin.install_directory = folder.string();
    plugin.source = "manager";
    return plugin;
}

// Sandboxed workspace and a separate folder for the archives, so that packages never lie inside
// the folders being checked.
class PluginPackages : public ::testing::Test {
protected:
    PluginPackages() {
        sandbox_.mark_layout_prepared();
        workspace_ = sandbox_.make_workspace("blender");
    }
    // The remover is process-wide; without this reset a failing stub would affect later tests.
    ~PluginPackages() override { ext::set_plugin_path_remover(std::nullopt); }

    Answer call(const std::string& command, const json& args) const { return runner_.call(command, args); }
    // The default version fits addons() and extensions(), which point into the 4.2 folder.
    Answer install(const fs::path& package, const std::string& version = "4.2") const {
        return call("install_local_plugin_package", {{"path", package.string()}, {"blenderVersion", version}});
    }
    Answer uninstall(const fs::path& target) const {
        return call("uninstall_plugin", {{"installDirectory", target.string()}});
    }

    static fs::path config_root() { return vantorel::dcc::blender_user_config_dir(); }
    static fs::path addons() { return config_root() / "4.2/scripts/addons"; }
    static fs::path extensions() { return config_root() / "4.2/extensions/user_default"; }

    // The file name is part of the input: a package with its files at the top gets its add-on
    // folder name from it.
    fs::path zip(const std::string& name, const std::vector<test::ZipEntry>& entries) const {
        const auto path = packages_ / name;
        test::write_zip(path, entries);
        return path;
    }

    std::vector<InstalledPlugin> installed() const { return ext::load_installed_plugins(workspace_); }

    // Nothing of any installation is left in the workspace's temporary folder.
    bool staging_empty() const {
        // With an error code, a missing temp folder gives an end iterator instead of an exception,
        // so the loop does not run and the area counts as empty.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(workspace_ / "temp", ec))
            if (entry.path().filename().string().starts_with("local-plugin-")) return false;
        return true;
    }

    test::LibrarySandbox sandbox_;
    fs::path workspace_;
    test::ScratchDir packages_;
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::extensions::register_plugin_commands(registry); }};
};

TEST_F(PluginPackages, UninstallDeletesTheAddonAndEveryRecordOfIt) {
    const auto addon = addons() / "my_addon";
    test::ConfigSandbox::write(addon / "__init__.py", "x");
    // Records a and b name one folder, b with a trailing "/.", so both must go. This holds only if
    // paths are compared in normal form.
    ASSERT_TRUE(ext::save_installed_plugins(
        workspace_, {package_record_at("a", addon), package_record_at("other", addons() / "kept"), package_record_at("b", addons() / "my_addon/.")}));
    EXPECT_EQ(uninstall(addon), Answer::success("null"));
    EXPECT_FALSE(fs::exists(addon));
    ASSERT_EQ(installed().size(), 1u);
    EXPECT_EQ(installed()[0].plugin_id, "other");

    // Already gone: only the records go.
    ASSERT_TRUE(ext::save_installed_plugins(workspace_, {package_record_at("c", addons() / "gone.py")}));
    EXPECT_EQ(uninstall(addons() / "gone.py"), Answer::success("null"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PluginPackages, UninstallRefusesWhatIsNoUserAddon) {
    const std::string outside = "该插件不在 Blender 配置目录内，无法卸载。";
    fs::create_directories(addons() / "a");
    fs::create_directories(extensions() / "e");
    ASSERT_TRUE(ext::save_installed_plugins(workspace_, {package_record_at("a", addons() / "a")}));
    // The first target climbs four levels from 4.2/scripts/addons/a and ends at the configuration
    // folder itself. The others are the containers of add-ons and extensions, the version folder,
    // a path with the right ending in another place, and a relative path. Only something inside an
    // add-on or extension folder may be deleted.
    for (const auto& target : {addons() / "a/../../../..", addons(), extensions(), config_root() / "4.2",
                               packages_.root() / "scripts/addons/x", fs::path("scripts/addons/a")})
        EXPECT_EQ(uninstall(target), Answer::failure(outside)) << target;
    EXPECT_TRUE(fs::exists(addons() / "a"));

    ext::set_plugin_path_remover([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("设备忙");
    });
    EXPECT_EQ(uninstall(addons() / "a"), Answer::failure("Blender 正在使用该插件，请先关闭 Blender 后重试。（设备忙）"));
    // The record stays when the deletion fails, so the list still matches the disk.
    EXPECT_EQ(installed().size(), 1u);

    sandbox_.set_active_workspace("max");
    // The target would be a proper extension folder, so only the active workspace can cause this
    // refusal.
    EXPECT_EQ(uninstall(extensions() / "e"), Answer::failure("当前工作区暂不支持卸载插件。"));
    EXPECT_TRUE(fs::exists(extensions() / "e"));
}

TEST_F(PluginPackages, InstallChecksWorkspaceVersionAndPackage) {
    // The suffix is in upper case on purpose: this package is accepted further down.
    const auto package = zip("P.ZIP", {{"addon/__init__.py", "bl_info = {}"}});
    // A version is digits, optionally followed by one dot and more digits. "4.2.1" has a part too
    // many, "4." and ".2" lack one, and a lone space is empty after trimming.
    for (const std::string version : {"4.2.1", "4.", ".2", "v4", "", " "})
        EXPECT_EQ(install(package, version), Answer::failure("Blender 版本无效")) << version;
    const auto bak = packages_.write("p.bak", "x");
    const auto bare = packages_.write("p", "x");
    EXPECT_EQ(install(bak), Answer::failure("仅支持 .zip 插件包"));
    EXPECT_EQ(install(bare), Answer::failure("仅支持 .zip 插件包"));
    // A folder gets the same answer as a missing path: only a file counts as a package.
    EXPECT_EQ(install(packages_.root()), Answer::failure("插件包不存在或已经被移动"));
    EXPECT_EQ(install(packages_ / "missing.zip"), Answer::failure("插件包不存在或已经被移动"));
    const auto bad = install(packages_.write("bad.zip", "not a zip"));
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text.starts_with("ZIP 文件损坏：")) << bad.text;

    // Surrounding spaces are trimmed. The version folder need not exist: nothing here creates
    // 10.11 beforehand, so the install does.
    for (const std::string version : {"4", " 4.2 ", "10.11"}) EXPECT_TRUE(install(package, version).ok) << version;
    EXPECT_TRUE(fs::exists(config_root() / "10.11/scripts/addons/addon/__init__.py"));

    sandbox_.set_active_workspace("max");
    EXPECT_EQ(install(package), Answer::failure("请切换到 Blender 工作区后再安装插件"));
    EXPECT_TRUE(staging_empty());
}

TEST_F(PluginPackages, InstallsAnExtensionFromItsManifestFolder) {
    // The folder holding the manifest becomes the extension. Here that is pkg/sub, so the readme
    // one level above is not installed.
    const auto package = zip("ext.zip", {{"pkg/readme.txt", "r"},
                                         {"pkg/sub/blender_manifest.toml", "id = \"my_ext\"\nname = \"  My Ext \"\n"},
                                         {"pkg/sub/__init__.py", "x"}});
    const auto answer = install(package, " 4.2 ");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto target = extensions() / "my_ext";
    EXPECT_TRUE(fs::exists(target / "__init__.py"));
    EXPECT_FALSE(fs::exists(target / "readme.txt"));

    const auto record = json::parse(answer.text);
    // The id is derived from the target folder, so installing to the same place again gives the
    // same id. It is the prefix plus 16 characters.
    EXPECT_EQ(record["pluginId"], vantorel::base::path_resource_id("local-plugin", target));
    EXPECT_EQ(record["pluginId"].get<std::string>().size(), std::string("local-plugin-").size() + 16);
    EXPECT_EQ(record["name"], "My Ext");
    EXPECT_EQ(record["version"], "LOCAL");
    EXPECT_EQ(record["platform"], "LOCAL");
    EXPECT_EQ(record["versionId"], "");
    EXPECT_EQ(record["blenderVersion"], "4.2");
    EXPECT_EQ(record["extensionId"], "my_ext");
    EXPECT_EQ(record["installDirectory"], target.string());
    // The checksum is that of the archive file, not of the unpacked files.
    EXPECT_EQ(record["checksum"], *vantorel::base::file_sha256_hex(package));
    EXPECT_EQ(record["source"], "manager");
    EXPECT_EQ(record["localOnly"], true);

    // Installed again: still one record for the folder, written later.
    ASSERT_TRUE(ext::update_installed_plugins(workspace_, [](std::vector<InstalledPlugin>& plugins) {
        // Set back to 1, so the new time of the second install shows even if both installs fall
        // into the same clock tick.
        plugins.front().installed_at = 1;
        return std::expected<void, std::string>();
    }));
    ASSERT_TRUE(install(package).ok);
    ASSERT_EQ(installed().size(), 1u);
    EXPECT_GT(installed()[0].installed_at, 1u);
    EXPECT_TRUE(staging_empty());
}

TEST_F(PluginPackages, ManifestFaults) {
    // A number is not accepted as an id and counts as missing. The id "a b" below is a text, but
    // the space makes it invalid.
    EXPECT_EQ(install(zip("a.zip", {{"blender_manifest.toml", "id = 3\n"}})), Answer::failure("插件清单缺少 ID"));
    EXPECT_EQ(install(zip("b.zip", {{"blender_manifest.toml", "id = \"a b\"\n"}})),
              Answer::failure("插件清单中的扩展 ID 无效"));
    // A manifest that does not parse makes the package an add-on.
    const auto answer = install(zip("Broken Pack.zip", {{"blender_manifest.toml", "id = ["}, {"__init__.py", "x"}}));
    ASSERT_TRUE(answer.ok) << answer.text;
    // The archive's name without suffix is kept as the display name, while the folder name has the
    // space replaced by an underscore.
    EXPECT_EQ(json::parse(answer.text)["name"], "Broken Pack");
    EXPECT_TRUE(fs::exists(addons() / "Broken_Pack/__init__.py"));
    EXPECT_TRUE(staging_empty());
}

TEST_F(PluginPackages, AddonFolderNames) {
    // Two top folders each have an __init__.py, so there is no single entry to choose and the
    // package is refused.
    EXPECT_EQ(install(zip("two.zip", {{"a/__init__.py", "x"}, {"b/__init__.py", "x"}})),
              Answer::failure("ZIP 中没有找到插件入口 __init__.py"));
    ASSERT_TRUE(install(zip("spaced.zip", {{"My Addon 2/__init__.py", "x"}})).ok);
    EXPECT_TRUE(fs::exists(addons() / "My_Addon_2/__init__.py"));
    const auto chinese = install(zip("cn.zip", {{"插件/__init__.py", "x"}}));
    ASSERT_TRUE(chinese.ok) << chinese.text;
    // No character of the name may stay in a folder name, so the fallback is "plugin_" plus the
    // first 12 hex digits of the SHA-256 of the name. It depends on the name alone, so the same
    // name always gives the same folder.
    const std::string expected = "plugin_" + vantorel::base::bytes_sha256_hex("插件").substr(0, 12);
    EXPECT_EQ(json::parse(chinese.text)["extensionId"], expected);
    EXPECT_TRUE(fs::exists(addons() / expected / "__init__.py"));

    // Two unrelated add-ons with __init__.py at the top keep their own folders and records.
    ASSERT_TRUE(install(zip("first.zip", {{"__init__.py", "1"}})).ok);
    ASSERT_TRUE(install(zip("second.zip", {{"__init__.py", "2"}})).ok);
    EXPECT_EQ(test::ScratchDir::read(addons() / "first/__init__.py"), "1");
    EXPECT_EQ(test::ScratchDir::read(addons() / "second/__init__.py"), "2");
    EXPECT_FALSE(fs::exists(addons() / "extracted"));
    // One each from spaced, cn, first and second; the refused two.zip left no record.
    EXPECT_EQ(installed().size(), 4u);
    EXPECT_TRUE(staging_empty());
}

TEST_F(PluginPackages, UnsafeEntryNamesPlaceNothing) {
    // Four ways to leave the target: a leading parent step, an absolute path, a path that goes
    // down one level and up two, and a parent step written with a backslash.
    for (const std::string name : {"../x.py", "/abs.py", "a/../../x.py", "..\\x.py"}) {
        EXPECT_EQ(install(zip("evil.zip", {{"addon/__init__.py", "x"}, {name, "x"}})),
                  Answer::failure("ZIP 包含不安全路径"))
            << name;
        // A harmless entry precedes the bad one in the archive, yet it must not be installed
        // either.
        EXPECT_FALSE(fs::exists(addons() / "addon")) << name;
    }
    EXPECT_TRUE(staging_empty());
    // "a/../" stays within the add-on, so that entry is accepted as addon/b.py. Backslashes count
    // as separators, which gives addon/c/d.py.
    ASSERT_TRUE(install(zip("ok.zip", {{"addon/__init__.py", "x"}, {"addon/a/../b.py", "b"}, {"addon\\c\\d.py", "d"}})).ok);
    EXPECT_EQ(test::ScratchDir::read(addons() / "addon/b.py"), "b");
    EXPECT_EQ(test::ScratchDir::read(addons() / "addon/c/d.py"), "d");
}

TEST(PluginPackageParts, ManifestSearchIsShallowFirstThenDepthFirstByName) {
    test::ScratchDir dir;
    dir.write("b/blender_manifest.toml", "");
    dir.write("a/deep/blender_manifest.toml", "");
    // The result is the manifest's own path. Folder a is searched to its full depth before b, so
    // the deeper a/deep wins over b.
    EXPECT_EQ(ext::find_blender_manifest_folder(dir.root()), dir / "a/deep/blender_manifest.toml");
    dir.write("blender_manifest.toml/x", "");  // a folder of that name is no manifest
    EXPECT_EQ(ext::find_blender_manifest_folder(dir.root()), dir / "a/deep/blender_manifest.toml");
    // A folder's own manifest comes before those in its subfolders, so this one now wins over
    // a/deep.
    dir.write("a/blender_manifest.toml", "");
    EXPECT_EQ(ext::find_blender_manifest_folder(dir.root()), dir / "a/blender_manifest.toml");
    // A folder that does not exist gives no result rather than an exception.
    EXPECT_EQ(ext::find_blender_manifest_folder(dir / "missing"), std::nullopt);
}

TEST(PluginPackageParts, NamesAndIds) {
    // Characters that are not allowed become underscores, and underscores at both ends are then
    // dropped: "__My Addon-2!__" turns into "My_Addon-2". The hyphen is allowed.
    EXPECT_EQ(ext::addon_folder_name(" __My Addon-2!__ "), "My_Addon-2");
    // Only the last path part counts. "___" is empty once its underscores are dropped, so the hash
    // fallback applies, taken from the original part.
    EXPECT_EQ(ext::addon_folder_name("/x/___"), "plugin_" + vantorel::base::bytes_sha256_hex("___").substr(0, 12));
    EXPECT_TRUE(ext::validate_blender_extension_id("a-b_C9"));
    // Empty text, spaces, dots and letters outside ASCII are refused; letters, digits, hyphen and
    // underscore pass above.
    for (const std::string id : {"", "a b", "a.b", "ä"})
        EXPECT_EQ(ext::validate_blender_extension_id(id), std::unexpected("插件清单中的扩展 ID 无效")) << id;

    // Every byte of this number differs, so a wrong byte order would change the hash.
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x0102030405060708));
    std::string bytes = "/p/a.zip";
    // Appends the time as 16 bytes, lowest first: 08 07 down to 01, then eight zero bytes.
    for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i < 8 ? 8 - i : 0);
    // The number 42 as four bytes, lowest first. The explicit length is needed, since the text
    // would otherwise end at the first zero byte.
    bytes += std::string("\x2a\x00\x00\x00", 4);
    EXPECT_EQ(ext::local_plugin_staging_name("/p/a.zip", now, 42),
              "local-plugin-" + vantorel::base::bytes_sha256_hex(bytes).substr(0, 20));
}

TEST(PluginPackageParts, AFailedMovePutsTheOldFolderBack) {
    test::ScratchDir dir;
    const auto target = dir.write("addons/addon/__init__.py", "old").parent_path();
    // The source does not exist, so both the move and the copy tried after it fail, and the
    // message must name both.
    const auto failed = ext::place_plugin_folder(dir / "missing", target);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("安装插件失败：移动失败：")) << failed.error();
    EXPECT_TRUE(failed.error().find("；复制安装也失败：") != std::string::npos) << failed.error();
    EXPECT_EQ(test::ScratchDir::read(target / "__init__.py"), "old");
    // Exactly one entry beside each other means that no set-aside copy of the old folder is left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "addons"), fs::directory_iterator()), 1);

    dir.write("new/__init__.py", "new");
    // The same call with a real source replaces the old folder and uses the source up.
    ASSERT_TRUE(ext::place_plugin_folder(dir / "new", target));
    EXPECT_EQ(test::ScratchDir::read(target / "__init__.py"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "addons"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir / "new"));
}

// ---------------------------------------------------------------------------------------------
// Packages that would unpack without bound.

TEST_F(PluginPackages, ADeflatedGibibyteOfZerosIsRefusedWhileUnpacking) {
    const auto package = packages_ / "zeros.zip";
    test::write_zero_bomb_zip(package, "bomb/__init__.py");
    const auto packed = fs::file_size(package);
    // The archive itself is small, so its file size alone would give no reason to refuse it.
    ASSERT_LT(packed, 2'000'000u);
    EXPECT_EQ(install(package), Answer::failure("插件包解压后超过允许的大小，已停止安装"));
    // The refusal comes while unpacking, before anything is created in Blender's folders.
    EXPECT_FALSE(fs::exists(addons()));
    EXPECT_FALSE(fs::exists(extensions()));
    EXPECT_TRUE(installed().empty());
    EXPECT_TRUE(staging_empty());

    // What the unpacking wrote before it stopped stays within the bound.
    const std::uint64_t limit = vantorel::base::unpacked_size_limit(packed, 2ull << 30);
    // The cap passed above is 2 GiB, so the limit falls below the content's size only because the
    // packed size is taken into account too.
    EXPECT_LT(limit, test::zero_bomb_bytes);
    int code = 0;
    // Opened directly because the command clears its staging folder, which would hide how much was
    // written. zip_discard closes the archive without writing to it, and unique_ptr does not call
    // it for a null pointer.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(package.c_str(), ZIP_RDONLY, &code), zip_discard);
    ASSERT_TRUE(archive);
    const test::ScratchDir into;
    EXPECT_EQ(ext::unpack_plugin_package(archive.get(), into.root(), limit),
              std::unexpected("插件包解压后超过允许的大小，已停止安装"));
    const auto written = vantorel::library::path_total_size(into.root());
    // Some bytes must have been written, so the stop happens during unpacking, and what was
    // written must not exceed the limit.
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, limit);
}

TEST_F(PluginPackages, TooManyEntriesAndDamagedEntriesAreRefusedInChinese) {
    std::vector<test::ZipEntry> many;
    // Counting up to and including the limit gives one entry too many. With the __init__.py added
    // below it would be a proper add-on, so only the count can cause the refusal.
    for (std::uint64_t i = 0; i <= vantorel::base::zip_entry_limit; ++i) many.push_back({"a/" + std::to_string(i), ""});
    many.push_back({"a/__init__.py", "x"});
    EXPECT_EQ(install(zip("many.zip", many)), Answer::failure("插件包中的文件过多，已停止安装"));
    EXPECT_FALSE(fs::exists(addons()));
    EXPECT_TRUE(staging_empty());

    // A stored entry whose bytes were changed fails its CRC: libzip's text inside the sentence.
    const auto damaged = zip("damaged.zip", {{"addon/__init__.py", std::string(4096, 'A')}});
    std::string bytes = test::ScratchDir::read(damaged);
    // The search finds the start of the 4096 data bytes, and 100 further on is still inside them.
    // The archive's own structures stay intact, so the damage shows only when the entry is read.
    bytes[bytes.find(std::string(64, 'A')) + 100] = 'B';
    test::ScratchDir::write_at(damaged, bytes);
    const auto answer = install(damaged);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("ZIP 文件损坏：")) << answer.text;
    // Longer than the fixed opening, so a reason must follow it.
    EXPECT_GT(answer.text.size(), std::string("ZIP 文件损坏：").size());
    EXPECT_TRUE(staging_empty());
}

}  // namespace
