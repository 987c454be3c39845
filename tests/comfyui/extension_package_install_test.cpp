#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/http_clients.hpp"
#include "comfyui/extension_package_install.hpp"
#include "comfyui/portable_release.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/program_files.hpp"
#include "extensions/release_checksums.hpp"
#include "support/local_http_server.hpp"
#include "extensions/tool_extensions.hpp"
#include "support/eventually.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

json download(std::optional<std::string> sha256, std::string kind = "app") {
    json d{{"id", "d-" + kind},          {"kind", kind},         {"sourceUrl", "https://github.com/o/t/releases/latest"},
           {"assetName", "t.zip"},       {"fileName", "t.zip"},  {"targetRelativeDir", ""}};
    if (sha256) d["sha256"] = *sha256;
    return d;
}

json package_entry(const std::string& id, json install, json downloads, json data = json::array()) {
    json e{{"id", id},      {"name", id},  {"summary", "s"}, {"version", ""}, {"kind", "app"},
           {"officialUrl", "https://github.com/o/t"},         {"downloads", downloads}, {"dataDirectories", data}};
    if (!install.is_null()) e["install"] = install;
    return e;
}

// A catalogue with one package_entry of each install kind; `digest` is the archive package_entry's "app" digest.
std::string catalog(std::optional<std::string> digest = std::nullopt) {
    const json plain = json::array({download(std::nullopt)});
    return json{{"version", 1},
                {"extensions",
                 json::array({package_entry("comfyui", nullptr, plain),
                              package_entry("tool-auto", {{"directory", " ToolAuto "}, {"launch", "tool.exe"}}, plain),
                              package_entry("tool-archive", {{"kind", " archive "}, {"directory", "ToolArc"}, {"launch", "bin\\tool.exe"}},
                                    json::array({download(std::nullopt, "model"), download(digest),
                                                 download(std::string(64, 'f'))}),
                                    json::array({"models", " cache/ ", "../escape", "/abs"})),
                              package_entry("tool-exe", {{"kind", "single-executable"}, {"directory", "ToolExe"}, {"launch", "app\\tool.exe"}},
                                    plain)})}}
        .dump();
}

std::string read_package_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_package_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Bytes that no archiver compresses, so that a package passes the size check.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1'103'515'245u + 12'345u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Every path below `folder`, links not followed, sorted: what "left as it was" compares.
std::vector<std::string> package_tree(const fs::path& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        paths.push_back(it->path().lexically_relative(folder).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> top_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct LocalPackage : ::testing::Test {
    test::ConfigSandbox config;
    std::optional<extensions::ScopedExtensionCatalogForTest> seam{std::in_place, catalog()};
    fs::path box = config.root() / "box";
    fs::path location = box / "location";
    fs::path outside = box / "outside";

    LocalPackage() { fs::create_directories(location); }

    void use_catalog(std::optional<std::string> digest) {
        seam.reset();
        seam.emplace(catalog(std::move(digest)));
    }

    // An archive made at test time by the real archiver from files (relative path → content);
    // `links` are symbolic links (relative path → target). Padded with incompressible noise.
    fs::path archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::vector<std::pair<std::string, std::string>>& links = {}, bool pad = true) {
        const fs::path tree = box / ("tree-" + name);
        fs::remove_all(tree);
        fs::create_directories(tree);
        std::vector<std::string> tops;
        auto note_top = [&](const std::string& relative) {
            const std::string top = relative.substr(0, relative.find('/'));
            if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
        };
        for (const auto& [relative, content] : files) {
            write_package_file(tree / relative, content);
            note_top(relative);
        }
        for (const auto& [relative, target] : links) {
            fs::create_directories((tree / relative).parent_path());
            fs::create_directory_symlink(target, tree / relative);
            note_top(relative);
        }
        if (pad) {
            write_package_file(tree / tops.front() / "padding.bin", noise(70'000));
        }
        const fs::path path = box / name;
        const std::string format = name.ends_with(".7z") ? "--format 7zip" : "--format zip --options zip:compression=store";
        std::string make = "cd '" + tree.string() + "' && /usr/bin/bsdtar " + format + " -cf '" + path.string() + "'";
        for (const auto& top : tops) make += " '" + top + "'";
        EXPECT_EQ(std::system(make.c_str()), 0);
        return path;
    }

    fs::path file(const std::string& name, std::size_t size, const std::string& head = "\x7f" "ELF") {
        const fs::path path = box / name;
        write_package_file(path, head + noise(size - head.size()));
        return path;
    }

    std::optional<extensions::ExtensionInstallReceipt> receipt(const std::string& id) {
        auto read = extensions::read_extension_install_receipt(id);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : std::nullopt;
    }
};

TEST_F(LocalPackage, RefusalsComeInStepOrderAndLeaveTheLocationAsItWas) {
    const fs::path exe = file("tool.exe", 70'000);
    const fs::path zip = archive("tool.zip", {{"bin/tool.exe", "MZ"}});
    const fs::path small = file("small.exe", 65'535);
    const fs::path loose = location / "loose.txt";
    write_package_file(loose, "x");
    fs::create_directories(box / "folder");
    fs::create_directory_symlink(box / "folder", box / "folder-link");
    const std::string actual = *hash_extension_package(zip);

    struct Case {
        std::string name, id;
        fs::path package;
        fs::path where;
        std::string message;  // exact, or a prefix ending in "："
        std::optional<std::string> digest = std::nullopt;
    };
    const std::vector<Case> cases{
        {"unknown id wins over a missing package", "nope", box / "missing.zip", location, "扩展目录中没有该条目。"},
        {"no install spec", "comfyui", exe, location, "该扩展暂不支持从本地安装包安装。"},
        {"missing package", "tool-auto", box / "missing.exe", location, "无法读取所选安装包："},
        {"folder", "tool-auto", box / "folder", location, "所选路径不是文件。"},
        {"link to a folder", "tool-auto", box / "folder-link", location, "所选路径不是文件。"},
        {"too small wins over a wrong digest", "tool-archive", small, location, "所选文件太小，不像是完整的安装包。",
         std::string(64, 'a')},
        {"wrong digest wins over a bad location", "tool-archive", zip, loose,
         "安装包校验不通过，请重新下载。期望 " + std::string(64, 'a') + "，实际 " + actual + "。", std::string(64, 'a')},
        {"shorter digest", "tool-archive", zip, location,
         "安装包校验不通过，请重新下载。期望 " + actual.substr(1) + "，实际 " + actual + "。", " " + actual.substr(1) + " "},
        {"location is a file", "tool-auto", exe, loose, "所选安装位置不是文件夹。"},
        {"location missing", "tool-auto", exe, location / "nowhere", "无法读取所选安装位置："},
        {"executable kind given a zip", "tool-exe", zip, location, "该扩展需要可执行文件，请选择下载得到的程序文件。"},
        {"archive kind given an exe", "tool-archive", exe, location, "该扩展需要压缩包，请选择下载得到的 .tar.xz、.tar.gz 或 .zip。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_catalog(c.digest);
        const auto before = package_tree(location);
        const auto answer = install_extension_package(c.id, c.package, c.where.string());
        ASSERT_FALSE(answer);
        if (c.message.ends_with("：")) EXPECT_TRUE(answer.error().starts_with(c.message)) << answer.error();
        else EXPECT_EQ(answer.error(), c.message);
        EXPECT_EQ(package_tree(location), before);
    }

    // A .tgz is no archive name.
    use_catalog(std::nullopt);
    const fs::path tgz = box / "tool.tgz";
    fs::copy_file(zip, tgz);
    EXPECT_EQ(install_extension_package("tool-archive", tgz, location.string()).error(),
              "该扩展需要压缩包，请选择下载得到的 .tar.xz、.tar.gz 或 .zip。");

    // A receipt for the id refuses before anything else.
    extensions::ExtensionInstallReceipt existing;
    existing.extension_id = "tool-auto";
    existing.variant = "local-package";
    ASSERT_TRUE(extensions::write_extension_install_receipt(existing));
    EXPECT_EQ(install_extension_package(" tool-auto ", box / "missing", location.string()).error(),
              "该扩展已经安装，如需更换位置请先卸载。");
}

TEST_F(LocalPackage, AnythingNamedLikeTheFolderIsRefusedBeforeUnpacking) {
    const fs::path zip = archive("tool.zip", {{"bin/tool.exe", "MZ"}});
    const fs::path target = location / "ToolArc";
    const std::vector<std::pair<std::string, std::function<void()>>> occupants{
        {"folder with files", [&] { write_package_file(target / "mine.txt", "keep"); }},
        {"empty folder", [&] { fs::create_directories(target); }},
        {"file", [&] { write_package_file(target, "keep"); }},
        {"link to a folder", [&] { fs::create_directories(outside); fs::create_directory_symlink(outside, target); }},
        {"dangling link", [&] { fs::create_symlink(box / "gone", target); }},
    };
    for (const auto& [name, occupy] : occupants) {
        SCOPED_TRACE(name);
        fs::remove_all(location);
        fs::create_directories(location);
        occupy();
        const auto before = package_tree(location);
        const auto answer = install_extension_package("tool-archive", zip, location.string());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "所选位置已有 ToolArc 文件夹，未覆盖已有内容。");
        EXPECT_EQ(package_tree(location), before);
        EXPECT_FALSE(receipt("tool-archive"));
    }
}

TEST_F(LocalPackage, SizeLimitAndDigestCaseAreAcceptedWhereTheyShouldBe) {
    // 65,536 bytes pass the size check; an executable for kind "auto" is copied to its launch path.
    const fs::path exe = file("tool.exe", 65'536);
    const auto installed = install_extension_package("tool-auto", exe, location.string());
    ASSERT_TRUE(installed) << installed.error();
    const fs::path target = fs::canonical(location) / "ToolAuto";
    EXPECT_EQ(read_package_file(target / "tool.exe"), read_package_file(exe));
    EXPECT_EQ(package_tree(location), (std::vector<std::string>{"ToolAuto", "ToolAuto/tool.exe"}));
    EXPECT_EQ(receipt("tool-auto")->program_files, std::vector<std::string>{"tool.exe"});
    EXPECT_EQ(installed->program_files, 1u);
    EXPECT_FALSE(installed->verified);

    // The catalogue's digest in upper case against the computed lower case: equal.
    const fs::path zip = archive("tool.zip", {{"bin/tool.exe", "MZ"}});
    std::string upper = *hash_extension_package(zip);
    ASSERT_EQ(upper, base::file_sha256_hex(zip).value());
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    use_catalog(" " + upper + " ");
    const auto verified = install_extension_package("tool-archive", zip, location.string());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_TRUE(verified->verified);
}

TEST_F(LocalPackage, ZipWithOneTopFolderBecomesTheExtensionFolder) {
    const fs::path zip = archive("Tool-1.0.ZIP", {{"Tool-1.0/bin/tool.exe", "MZ"}, {"Tool-1.0/docs/readme.txt", "r"}});
    const std::string picked = location.string() + "/";
    const auto installed = install_extension_package("tool-archive", zip, picked);
    ASSERT_TRUE(installed) << installed.error();
    const fs::path target = fs::canonical(location) / "ToolArc";

    auto stored = receipt("tool-archive");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->variant, "local-package");
    EXPECT_EQ(stored->version, "");
    EXPECT_TRUE(stored->installed_by_manager);
    EXPECT_EQ(stored->install_root, picked);
    EXPECT_EQ(stored->normalized_root, target.string());
    EXPECT_EQ(stored->archive_bytes, fs::file_size(zip));
    EXPECT_TRUE(stored->data_directories.empty());
    EXPECT_GT(stored->installed_at, 1'700'000'000u);
    auto files = stored->program_files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bin/tool.exe", "docs/readme.txt", "padding.bin"}));
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(target / f)) << f;

    // The safe data folders of the catalogue, made under the target; the unsafe ones nowhere.
    EXPECT_TRUE(fs::is_directory(target / "models"));
    EXPECT_TRUE(fs::is_directory(target / "cache"));
    EXPECT_FALSE(fs::exists(box / "escape"));
    // Nothing else in the location: the staging folder is gone.
    EXPECT_EQ(top_entries(location), std::vector<std::string>{"ToolArc"});

    EXPECT_EQ(vantorel::json::to_compact(*installed),
              R"({"extensionId":"tool-archive","installRoot":")" + target.string() +
                  R"(","version":"","packageName":"Tool-1.0.ZIP","packageBytes":)" + std::to_string(fs::file_size(zip)) +
                  R"(,"programFiles":3,"verified":false})");
}

TEST_F(LocalPackage, ProgramAtTheTopOrDeepInsideTheArchive) {
    // The program at the top: "payload" itself is the extension folder, even with one top package_entry.
    const fs::path zip = archive("top.zip", {{"bin/tool.exe", "MZ"}});
    const auto top = install_extension_package("tool-archive", zip, location.string());
    ASSERT_TRUE(top) << top.error();
    auto files = receipt("tool-archive")->program_files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bin/padding.bin", "bin/tool.exe"}));
    EXPECT_TRUE(fs::is_regular_file(location / "ToolArc" / "bin" / "tool.exe"));

    // `launch` naming only the file matches an package_entry ending in "/" + it, in a 7z as well.
    const fs::path seven = archive("deep.7z", {{"pkg/deep/tool.exe", "MZ"}, {"pkg/lib/a.dll", "d"}});
    const auto deep = install_extension_package("tool-auto", seven, location.string());
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_TRUE(fs::is_regular_file(location / "ToolAuto" / "deep" / "tool.exe"));
    EXPECT_TRUE(fs::is_regular_file(location / "ToolAuto" / "lib" / "a.dll"));
    EXPECT_EQ(deep->program_files, 3u);
    EXPECT_EQ(top_entries(location), (std::vector<std::string>{"ToolArc", "ToolAuto"}));
}

TEST_F(LocalPackage, FailuresAfterStagingLeaveNeitherStagingNorReceipt) {
    const fs::path no_program = archive("other.zip", {{"Tool/bin/other.exe", "MZ"}});
    const fs::path empty = box / "empty.tar";
    write_package_file(empty, std::string(65'536, '\0'));
    const fs::path text = file("notes", 70'000, "hello");
    struct Case {
        std::string id;
        fs::path package;
        std::string message;
    };
    const std::vector<Case> cases{
        {"tool-archive", no_program, "这个压缩包里没有找到 bin/tool.exe，请确认下载的文件。"},
        {"tool-archive", empty, "安装包里没有可用的文件。"},
        {"tool-auto", text, "所选文件不是可执行程序。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto answer = install_extension_package(c.id, c.package, location.string());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_TRUE(top_entries(location).empty());
        EXPECT_FALSE(receipt(c.id));
    }

    // A receipt that cannot be saved: the answer, the files stay in place, no receipt, no staging.
    const fs::path zip = archive("tool.zip", {{"bin/tool.exe", "MZ"}});
    const auto receipt_path = extensions::extension_receipt_path("tool-archive").value();
    base::FileFaults failing_receipt;
    failing_receipt.rename = [&](const fs::path&, const fs::path& to) {
        return to == receipt_path ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
    base::ScopedFileFaults faults(std::move(failing_receipt));
    const auto answer = install_extension_package("tool-archive", zip, location.string());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("无法保存扩展安装信息：")) << answer.error();
    EXPECT_EQ(top_entries(location), std::vector<std::string>{"ToolArc"});
    EXPECT_TRUE(fs::is_regular_file(location / "ToolArc" / "bin" / "tool.exe"));
    EXPECT_FALSE(receipt("tool-archive"));
}

TEST_F(LocalPackage, TargetAppearingDuringTheUnpackIsNeverReplaced) {
    // An archiver that makes the target folder, with a file of someone else's, as it unpacks.
    const fs::path target = fs::canonical(location) / "ToolArc";
    const fs::path archiver = box / "racing-tar";
    write_package_file(archiver, "#!/bin/sh\ncase \"$1\" in -xf) mkdir -p '" + target.string() + "' && echo theirs > '" +
                             (target / "theirs.txt").string() + "';; esac\nexec /usr/bin/bsdtar \"$@\"\n");
    ::chmod(archiver.c_str(), 0755);
    ComfyUiPortableEndpoints endpoints;
    endpoints.archiver = archiver.string();
    ScopedComfyUiPortableEndpoints racing(endpoints);

    const fs::path zip = archive("tool.zip", {{"Tool/bin/tool.exe", "MZ"}});
    const auto answer = install_extension_package("tool-archive", zip, location.string());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "安装期间目标文件夹已出现，未覆盖已有内容。");
    EXPECT_EQ(package_tree(location), (std::vector<std::string>{"ToolArc", "ToolArc/theirs.txt"}));
    EXPECT_FALSE(receipt("tool-archive"));
}

TEST_F(LocalPackage, ExecutableForTheExecutableKindGetsItsLaunchFolders) {
    const fs::path exe = file("setup", 70'000);
    const auto installed = install_extension_package("tool-exe", exe, location.string());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_package_file(location / "ToolExe" / "app" / "tool.exe"), read_package_file(exe));
    EXPECT_EQ(receipt("tool-exe")->program_files, std::vector<std::string>{"app/tool.exe"});
    EXPECT_EQ(installed->package_name, "setup");
    EXPECT_EQ(installed->package_bytes, 70'000u);
}

TEST_F(LocalPackage, FolderLinksInAnArchiveAreRecordedAsOneEntryAndRemovedAlone) {
    write_package_file(outside / "precious.txt", "mine");
    write_package_file(outside / "sub" / "more.txt", "mine too");
    const fs::path zip = archive("linked.zip", {{"Tool/bin/tool.exe", "MZ"}}, {{"Tool/data", outside.string()}});
    const auto installed = install_extension_package("tool-archive", zip, location.string());
    ASSERT_TRUE(installed) << installed.error();
    const fs::path target = location / "ToolArc";
    ASSERT_TRUE(fs::is_symlink(target / "data"));

    auto files = receipt("tool-archive")->program_files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bin/tool.exe", "data", "padding.bin"}));

    for (const auto& f : files) ASSERT_TRUE(extensions::remove_extension_program_file(target, f)) << f;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "data")));
    EXPECT_EQ(read_package_file(outside / "precious.txt"), "mine");
    EXPECT_EQ(read_package_file(outside / "sub" / "more.txt"), "mine too");
}

TEST(CollectInstalledFiles, WalksDepthFirstAndStopsAtTheCapBeforeReadingAFolder) {
    test::ConfigSandbox config;
    const fs::path root = config.root() / "root";
    write_package_file(root / "top.txt", "t");
    for (const std::string name : {"1", "2", "3"}) write_package_file(root / "d" / name, "x");
    write_package_file(root / "d" / "e" / "deep.txt", "x");
    fs::create_directories(root / "empty");

    auto all = collect_installed_files(root);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"d/1", "d/2", "d/3", "d/e/deep.txt", "top.txt"}));

    // Cap 1 is reached by the root itself: nothing below it is read.
    EXPECT_EQ(collect_installed_files(root, 1), std::vector<std::string>{"top.txt"});
    // Cap 2: the folder "d" read after the root takes the list to four, past the cap, and the
    // walk stops before reading "d/e".
    auto capped = collect_installed_files(root, 2);
    std::sort(capped.begin(), capped.end());
    EXPECT_EQ(capped, (std::vector<std::string>{"d/1", "d/2", "d/3", "top.txt"}));

    EXPECT_TRUE(collect_installed_files(root / "missing").empty());
}

TEST(ExtensionPackageNames, ArchiveExtensions) {
    for (const std::string name : {"a.zip", "a.ZIP", "a.tar", "a.tar.bz2", "a.7z", "a.tar.gz", "a.Xz", "dir/a.zip"})
        EXPECT_TRUE(has_archive_extension(name)) << name;
    for (const std::string name : {"a.tgz", "a.exe", "zip", ".zip", "a.zip.exe", "a.rar", ""})
        EXPECT_FALSE(has_archive_extension(name)) << name;
}

TEST(ExtensionPackageCatalogue, DigestAndDataFoldersOfAnEntry) {
    extensions::ScopedExtensionCatalogForTest seam(catalog(" ABC "));
    // The first "app" download only: a model download before it and a later app download are ignored.
    EXPECT_EQ(expected_extension_package_sha256("tool-archive").value(), "ABC");
    EXPECT_EQ(expected_extension_package_sha256("tool-auto").value(), "");
    EXPECT_EQ(expected_extension_package_sha256("nope").error(), "扩展目录中没有该条目。");
    EXPECT_EQ(extension_data_directories("tool-archive"), (std::vector<std::string>{"models", "cache"}));
    EXPECT_TRUE(extension_data_directories("tool-auto").empty());
    EXPECT_TRUE(extension_data_directories("nope").empty());
    {
        extensions::ScopedExtensionCatalogForTest broken("{}");
        EXPECT_TRUE(extension_data_directories("tool-archive").empty());
        EXPECT_TRUE(expected_extension_package_sha256("tool-archive").error().starts_with("扩展目录格式无效："));
    }
}

TEST(ExtensionPackageHash, StreamsTheFileAndNamesReadFailures) {
    test::ConfigSandbox config;
    const fs::path big = config.root() / "big.bin";
    const std::string bytes = noise(3 * 1'048'576 + 17);
    write_package_file(big, bytes);
    EXPECT_EQ(hash_extension_package(big).value(), base::bytes_sha256_hex(bytes));
    EXPECT_TRUE(hash_extension_package(config.root() / "missing").error().starts_with("无法读取安装包："));
    fs::create_directories(config.root() / "folder");
    EXPECT_TRUE(hash_extension_package(config.root() / "folder").error().starts_with("读取安装包失败："));
}

// The programs Linux runs, each installed from a local package and launched: the started program
// writes a marker into its installation folder.
struct LinuxPrograms : LocalPackage {
    LinuxPrograms() {
        const json plain = json::array({download(std::nullopt)});
        json extensions = json::array();
        for (const char* id : {"prog-elf", "prog-appimage", "prog-script", "prog-windows", "prog-text"})
            extensions.push_back(package_entry(id, {{"directory", std::string(id)}, {"launch", "bin/tool"}}, plain));
        extensions.push_back(
            package_entry("prog-archive", {{"kind", "archive"}, {"directory", "prog-archive"}, {"launch", "run.sh"}}, plain));
        seam.reset();
        seam.emplace(json{{"version", 1}, {"extensions", extensions}}.dump());
    }
    ~LinuxPrograms() override {
        for (const char* id : {"prog-elf", "prog-appimage", "prog-script", "prog-archive"})
            (void)extensions::stop_tool_extension(id);
    }

    // A program compiled now by the system compiler that writes "marker" with `word` into the
    // folder it runs in; padded past the size check (the loader ignores what follows the image).
    fs::path compiled(const std::string& name, const std::string& word) {
        const fs::path source = box / (name + ".c");
        write_package_file(source, "#include <stdio.h>\nint main(void) { FILE* f = fopen(\"marker\", \"w\");"
                                   " if (!f) return 1; fputs(\"" + word + "\", f); return fclose(f) != 0; }\n");
        const fs::path program = box / name;
        const std::string make = "cc -O0 -o '" + program.string() + "' '" + source.string() + "'";
        EXPECT_EQ(std::system(make.c_str()), 0);
        std::ofstream(program, std::ios::binary | std::ios::app) << std::string(70'000, '\0');
        return program;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Launches the installed id and waits for its marker.
    std::string launched_marker(const std::string& id, const fs::path& root) {
        const auto launched = extensions::launch_tool_extension(id);
        EXPECT_TRUE(launched) << launched.error();
        if (!launched) return {};
        EXPECT_TRUE(test::eventually([&] { return read_package_file(root / "marker").size() > 0; })) << id;
        return read_package_file(root / "marker");
    }
};

TEST_F(LinuxPrograms, ElfAppImageAndScriptInstallAndRunAWindowsProgramIsRefused) {
    const fs::path elf = compiled("tool-elf", "elf");
    const fs::path appimage = compiled("tool-appimage", "appimage");
    {
        // An AppImage is an ELF program whose identification padding carries "AI" and its type.
        std::fstream patch(appimage, std::ios::binary | std::ios::in | std::ios::out);
        patch.seekp(8);
        patch.write("AI\x02", 3);
    }
    const fs::path script = box / "tool-script";
    write_package_file(script, "#!/bin/sh\nprintf script > marker\n#" + std::string(70'000, 'x') + "\n");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);  // as a download lands

    struct Case {
        std::string id;
        fs::path package;
        std::string marker;
    };
    for (const auto& c : std::vector<Case>{{"prog-elf", elf, "elf"}, {"prog-appimage", appimage, "appimage"},
                                           {"prog-script", script, "script"}}) {
        SCOPED_TRACE(c.id);
        const auto installed = install_extension_package(c.id, c.package, location.string());
        ASSERT_TRUE(installed) << installed.error();
        const fs::path root = fs::canonical(location) / c.id;
        EXPECT_EQ(mode_of(root / "bin/tool"), 0755u);
        EXPECT_EQ(read_package_file(root / "bin/tool"), read_package_file(c.package));
        EXPECT_EQ(launched_marker(c.id, root), c.marker);
    }

    const auto before = package_tree(location);
    const fs::path windows = file("tool.exe", 70'000, "MZ");
    const fs::path text = file("notes.txt", 70'000, "hello");
    EXPECT_EQ(install_extension_package("prog-windows", windows, location.string()).error(),
              "所选文件是 Windows 程序，无法在 Linux 上运行，请选择该工具的 Linux 版本。");
    EXPECT_EQ(install_extension_package("prog-text", text, location.string()).error(), "所选文件不是可执行程序。");
    EXPECT_EQ(package_tree(location), before);
    EXPECT_FALSE(receipt("prog-windows"));
}

TEST_F(LinuxPrograms, AnArchiveLaunchFileGetsItsExecuteBitsBackAndAShellScriptRunsThroughSh) {
    // The script has no "#!" line and no execute bit in the archive: /bin/sh runs it all the same.
    const fs::path tree = box / "tree";
    write_package_file(tree / "Tool/run.sh", "printf archive > marker\n");
    write_package_file(tree / "Tool/padding.bin", noise(70'000));
    fs::permissions(tree / "Tool/run.sh", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path zip = box / "tool.zip";
    const std::string make = "cd '" + tree.string() + "' && /usr/bin/bsdtar --format zip -cf '" + zip.string() + "' Tool";
    ASSERT_EQ(std::system(make.c_str()), 0);

    const auto installed = install_extension_package("prog-archive", zip, location.string());
    ASSERT_TRUE(installed) << installed.error();
    const fs::path root = fs::canonical(location) / "prog-archive";
    EXPECT_EQ(mode_of(root / "run.sh") & 0111u, 0111u);
    EXPECT_EQ(mode_of(root / "padding.bin") & 0111u, 0u);
    EXPECT_EQ(launched_marker("prog-archive", root), "archive");
}

TEST_F(LinuxPrograms, AnEntryWithoutALinuxBuildAnswersItsMessageAndTouchesNothing) {
    seam.reset();  // the compiled-in catalogue
    const fs::path package = compiled("SumatraPDF", "x");
    for (const char* id : {"sumatrapdf", "whisper-cpp", "handbrake", "gpt-sovits"}) {
        SCOPED_TRACE(id);
        const auto before = package_tree(location);
        EXPECT_EQ(install_extension_package(id, package, location.string()).error(), "该工具暂不提供 Linux 版本。");
        EXPECT_EQ(package_tree(location), before);
        EXPECT_FALSE(receipt(id));
    }
}

TEST(ReleaseChecksums, AssetDigestsAreReadFromEitherKindOfChecksumFile) {
    const std::string a(64, 'a'), b(64, 'B');
    struct Case {
        std::string file, asset;
        std::optional<std::string> digest;
    };
    const std::vector<Case> cases{
        {a + "  yt-dlp\n" + b + "  yt-dlp_linux\n", "yt-dlp_linux", std::string(64, 'b')},
        {a + " *yt-dlp_linux\r\n", "yt-dlp_linux", a},
        {a + "  yt-dlp_linux.zip\n", "yt-dlp_linux", std::nullopt},
        {"\n  " + a + "\n", "typst.tar.xz", a},  // a lone digest: the ".sha256" file of one asset
        {a.substr(1) + "  yt-dlp_linux\n", "yt-dlp_linux", std::nullopt},
        {"", "yt-dlp_linux", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(extensions::sha256_for_asset(c.file, c.asset), c.digest);
    }
}

// A release server on the loopback that answers for github.com (a test authority vouches for it):
// yt-dlp's "latest" checksum address redirects to the tagged release, as GitHub does.
struct ReleaseServer : LinuxPrograms {
    test::TestCertificate authority{box / "authority.pem", "DNS:github.com"};
    std::string sums;
    int sums_requests = 0;
    bool gone = false;
    std::unique_ptr<test::LocalHttpServer> server;
    std::optional<extensions::ScopedChecksumClientForTest> client;

    ReleaseServer() {
        seam.reset();  // the compiled-in catalogue: yt-dlp's Linux column names its SHA2-256SUMS
        auto https = authority.make_server();
        https->Get("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://github.com/yt-dlp/yt-dlp/releases/download/2026.12.01/SHA2-256SUMS", 302);
        });
        https->Get("/yt-dlp/yt-dlp/releases/download/2026.12.01/SHA2-256SUMS", [this](const httplib::Request&, httplib::Response& res) {
            ++sums_requests;
            if (gone) res.status = 404;
            else res.set_content(sums, "text/plain");
        });
        server = std::make_unique<test::LocalHttpServer>(std::move(https), true);
        auto settings = base::shared_download_http_client_settings();
        settings.ca_file = authority.pem_file().string();
        settings.connect_to = {"github.com:443:127.0.0.1:" + std::to_string(server->port())};
        auto built = base::HttpClient::build(settings);
        EXPECT_TRUE(built) << built.error();
        if (built) client.emplace(*built);
    }
};

TEST_F(ReleaseServer, APackageIsCheckedAgainstTheChecksumFileOfItsRelease) {
    const fs::path good = compiled("yt-dlp_linux", "yt-dlp");
    const std::string digest = *hash_extension_package(good);
    sums = std::string(64, '0') + "  yt-dlp.exe\n" + digest + "  yt-dlp_linux\n";

    // One byte changed: refused with both digests, nothing installed.
    const fs::path changed = box / "changed" / "yt-dlp_linux";
    std::string bytes = read_package_file(good);
    bytes[bytes.size() - 1] = '\x01';
    write_package_file(changed, bytes);
    const auto before = package_tree(location);
    const auto refused = install_extension_package("yt-dlp", changed, location.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "安装包校验不通过，请重新下载。期望 " + digest + "，实际 " + *hash_extension_package(changed) + "。");
    EXPECT_EQ(package_tree(location), before);
    EXPECT_FALSE(receipt("yt-dlp"));
    EXPECT_EQ(sums_requests, 1);

    // The published file: installed and verified.
    const auto installed = install_extension_package("yt-dlp", good, location.string());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(installed->verified);
    EXPECT_EQ(read_package_file(fs::canonical(location) / "yt-dlp" / "yt-dlp"), read_package_file(good));
    EXPECT_EQ(sums_requests, 2);
}

TEST_F(ReleaseServer, AChecksumFileThatCannotBeUsedRefusesTheInstall) {
    const fs::path good = compiled("yt-dlp_linux", "yt-dlp");
    sums = std::string(64, '0') + "  yt-dlp.exe\n";
    EXPECT_EQ(install_extension_package("yt-dlp", good, location.string()).error(),
              "校验文件中没有 yt-dlp_linux 的校验值。");
    gone = true;  // the release no longer has the file
    const auto unreachable = install_extension_package("yt-dlp", good, location.string());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "无法下载校验文件：服务器返回 HTTP 404 Not Found");
    EXPECT_TRUE(top_entries(location).empty());
    EXPECT_FALSE(receipt("yt-dlp"));

    // A tool that publishes no checksum file installs unverified, without asking anything.
    const fs::path gallery = compiled("gallery-dl.bin", "gallery");
    const auto unverified = install_extension_package("gallery-dl", gallery, location.string());
    ASSERT_TRUE(unverified) << unverified.error();
    EXPECT_FALSE(unverified->verified);
}

}  // namespace
