/*
 * GoogleTest cases for listing, checking and unpacking a portable ComfyUI archive through an
 * external tar-like program. Most cases put a shell script in the archiver's place, so its output
 * and exit code are chosen by the test and its arguments can be read back. The layout check needs
 * no process and gets hand-built entry lists. The final test runs a real archiver over an archive
 * made with bsdtar, then over damaged copies.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comfyui/portable_package.hpp"
#include "comfyui/portable_release.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
namespace fs = std::filesystem;

// Replaces existing content, so a test can call it again on the same path. The temporary stream
// closes at the end of the statement, so the bytes are in the file before an archiver starts.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An archiver that prints the file "listing" as its standard output, some noise on standard
// error, and exits with the code in the file "exit" (0 when there is none); it records its
// arguments in "arguments".
struct ScriptedArchiver {
    // Declared first because program is built from its root.
    test::ScratchDir dir;
    fs::path program = dir.root() / "tar";
    // Declared last so it is destroyed first, ending the override while the script's directory
    // still exists.
    std::optional<ScopedComfyUiPortableEndpoints> scope;

    ScriptedArchiver() {
        // The listing is printed before the exit code is looked up, so a failing run still
        // delivers its output. With no listing file the output is empty.
        write_file(program, "#!/bin/sh\n"
                            "d=\"$(dirname \"$0\")\"\n"
                            "printf '%s\\n' \"$@\" > \"$d/arguments\"\n"
                            "echo 'some warning' >&2\n"
                            "cat \"$d/listing\" 2>/dev/null\n"
                            "[ -f \"$d/exit\" ] && exit \"$(cat \"$d/exit\")\"\n"
                            "exit 0\n");
        ::chmod(program.c_str(), 0755);
        ComfyUiPortableEndpoints endpoints;
        endpoints.archiver = program.string();
        scope.emplace(std::move(endpoints));
    }
    void listing(const std::string& text) { write_file(dir.root() / "listing", text); }
    // Stays in force for later runs until overwritten; exit_code(0) brings success back.
    void exit_code(int code) { write_file(dir.root() / "exit", std::to_string(code)); }
    // Each run overwrites the file, so this shows the latest call only, one argument per line.
    std::string arguments() const {
        std::ifstream in(dir.root() / "arguments");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Flattens either result into one comparable string: a folder "a" and a file "b/c.txt" give
// "a[d];b/c.txt;", a failure gives its error text.
std::string listing_outcome(const std::expected<std::vector<PackageEntry>, std::string>& listed) {
    if (!listed) return listed.error();
    std::string out;
    for (const auto& e : *listed) out += e.path + (e.folder ? "[d]" : "") + ";";
    return out;
}

TEST(ListPackageEntries, ReadsTheListingLineByLine) {
    ScriptedArchiver tar;
    struct Case {
        std::string listing;
        std::string outcome;
    };
    // Names are trimmed, backslashes become slashes, and outer slashes go, a trailing one marking
    // a folder. Lines left empty, such as "//", are dropped, while "./x" and duplicates stay as
    // they are. One bad line fails the whole listing, even after a good "ok". The byte 0xff can
    // never occur in valid UTF-8.
    const Case cases[] = {
        {"a/\nb/c.txt\n", "a[d];b/c.txt;"},
        {"a/\r\nb/c.txt\r\n", "a[d];b/c.txt;"},
        {"dir/\n", "dir[d];"},
        {"  x\\y\\z  \n\n\n//\n/lead\n./x\n", "x/y/z;lead;./x;"},
        {"dup\ndup\n", "dup;dup;"},
        {"dir//\n", "dir[d];"},
        {"ok\n../x\n", "ComfyUI 安装包包含不安全路径。"},
        {"a\\..\\b\n", "ComfyUI 安装包包含不安全路径。"},
        {"C:/x\n", "ComfyUI 安装包包含不安全路径。"},
        {"bad \xff name\n", "ComfyUI 安装包目录清单格式无效。"},
        {"", ""},
    };
    for (const auto& c : cases) {
        tar.listing(c.listing);
        EXPECT_EQ(listing_outcome(list_package_entries("/tmp/archive.7z")), c.outcome) << c.listing;
    }
    EXPECT_EQ(tar.arguments(), "-tf\n/tmp/archive.7z\n");
}

TEST(ListPackageEntries, OutputLimitExitCodeAndMissingArchiver) {
    ScriptedArchiver tar;
    std::string exact(package_listing_limit, 'a');
    // Every 100th byte becomes a line feed, leaving names of 99 characters. The expected count
    // rounds up: 250 bytes would give two full lines and a rest of 50, and (250 + 99) / 100 = 3.
    for (std::size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
    tar.listing(exact);
    const auto listed = list_package_entries("x.7z");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), (package_listing_limit + 99) / 100);  // the last line has no line feed
    // The limit is inclusive: exactly that many bytes pass, one more is refused.
    tar.listing(exact + "b");
    EXPECT_EQ(listing_outcome(list_package_entries("x.7z")), "ComfyUI 安装包目录清单过大。");

    tar.listing("ComfyUI_windows_portable/ComfyUI/main.py\n");
    // The listing itself is good here, so only the exit code can cause the failures.
    tar.exit_code(1);
    EXPECT_EQ(listing_outcome(list_package_entries("x.7z")), "无法检查 ComfyUI 安装包。");
    EXPECT_EQ(extract_package("x.7z", "/tmp/dest").error(), "无法解压 ComfyUI 安装包。");
    EXPECT_EQ(tar.arguments(), "-xf\nx.7z\n-C\n/tmp/dest\n");
    tar.exit_code(0);
    EXPECT_TRUE(extract_package("x.7z", "/tmp/dest"));

    ComfyUiPortableEndpoints missing;
    missing.archiver = (tar.dir.root() / "no-such-tar").string();
    // Overrides the scripted archiver until the end of the test, and is destroyed before tar's own
    // scope.
    ScopedComfyUiPortableEndpoints scope(missing);
    const auto listed_missing = list_package_entries("x.7z");
    ASSERT_FALSE(listed_missing);
    // A program that cannot be started gives the same prefix for listing and extracting, followed
    // by a detail, unlike the fixed messages for a nonzero exit.
    EXPECT_TRUE(listed_missing.error().starts_with("无法解压 ComfyUI 安装包：")) << listed_missing.error();
    EXPECT_GT(listed_missing.error().size(), std::string("无法解压 ComfyUI 安装包：").size());
    EXPECT_TRUE(extract_package("x.7z", "/tmp/dest").error().starts_with("无法解压 ComfyUI 安装包："));
}

std::vector<PackageEntry> entries(std::initializer_list<const char*> paths) {
    std::vector<PackageEntry> out;
    for (const char* p : paths) out.push_back(PackageEntry{p, false});
    return out;
}

TEST(CheckPortablePackageEntries, RequiresTheLayoutInExactCase) {
    const char* main = "ComfyUI_windows_portable/ComfyUI/main.py";
    // Both spellings, python_embeded and python_embedded, are accepted; extra entries and order do
    // not matter.
    EXPECT_TRUE(check_portable_package_entries(entries({main, "ComfyUI_windows_portable/python_embeded/python.exe"})));
    EXPECT_TRUE(check_portable_package_entries(entries({"ComfyUI_windows_portable/python_embedded/python.exe", "x", main})));
    // In turn: nothing, either half alone, a wrong-case Main.py, a differently named Python
    // folder, and Python outside the common top folder.
    for (const auto& listing :
         {entries({}), entries({main}), entries({"ComfyUI_windows_portable/python_embeded/python.exe"}),
          entries({"ComfyUI_windows_portable/ComfyUI/Main.py", "ComfyUI_windows_portable/python_embeded/python.exe"}),
          entries({main, "ComfyUI_windows_portable/python/python.exe"}),
          entries({main, "other/python_embeded/python.exe"})}) {
        const auto checked = check_portable_package_entries(listing);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "ComfyUI 安装包内容不完整。");
    }
}

TEST(PortablePackage, TheRealArchiverListsAndExtractsA7zArchive) {
    test::ScratchDir dir;
    const fs::path tree = dir.root() / "tree";
    write_file(tree / "ComfyUI_windows_portable/ComfyUI/main.py", "print('hi')\n");
    write_file(tree / "ComfyUI_windows_portable/python_embeded/python.exe", "MZ");
    write_file(tree / "ComfyUI_windows_portable/run_nvidia_gpu.bat", "@echo off\r\n");
    const fs::path archive = dir.root() / "portable.7z";
    // Changing into the tree first makes the stored names start at ComfyUI_windows_portable, as
    // the layout check requires.
    const std::string make = "cd '" + tree.string() + "' && bsdtar --format 7zip -cf '" + archive.string() +
                             "' ComfyUI_windows_portable";
    ASSERT_EQ(std::system(make.c_str()), 0);

    const auto listed = list_package_entries(archive);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(check_portable_package_entries(*listed));
    const fs::path destination = dir.root() / "out";
    // tar's -C option changes into a directory that must already exist.
    fs::create_directories(destination);
    ASSERT_TRUE(extract_package(archive, destination));
    EXPECT_TRUE(fs::is_regular_file(destination / "ComfyUI_windows_portable/ComfyUI/main.py"));
    EXPECT_TRUE(fs::is_regular_file(destination / "ComfyUI_windows_portable/python_embeded/python.exe"));

    // A damaged archive fails the listing.
    const fs::path damaged = dir.root() / "damaged.7z";
    std::ifstream in(archive, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A 7z file keeps its directory of entries at the end, so the first half alone cannot be
    // listed.
    write_file(damaged, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(listing_outcome(list_package_entries(damaged)), "无法检查 ComfyUI 安装包。");
    write_file(damaged, "not an archive at all");
    EXPECT_EQ(listing_outcome(list_package_entries(damaged)), "无法检查 ComfyUI 安装包。");
}

}  // namespace
