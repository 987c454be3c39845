/*
 * Runs the choice of an archive program, and extraction through it, against shell scripts on a
 * private PATH, so that the tests decide what a tool prints, writes and exits with. The fixture
 * builds the sandbox, writes the scripts and reads back the arguments they recorded; the choice
 * and extraction tests then check the answer together with what is left on disk. Extractions for a
 * drag share one atomic counter: a drag holds the count it was taken at, and raising the counter
 * puts it out of date. The last test links real tools into that PATH instead and feeds them
 * archives with hostile entries.
 */
#include "import/archives/archive_extractors.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "import/archives/extracted_files.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The counter of drags the extractions for a drag are held to.
std::atomic<std::uint64_t> drags{0};

// A drag for the present count, or none.
std::optional<ExtractionDrag> current_drag(bool drag) {
    // The two modes differ when a tool fails: without a drag its partial output is refused, with
    // one it is accepted, as the exit code cases below expect.
    if (!drag) return std::nullopt;
    // The pointer refers to the live counter and the number is a snapshot, so a later ++drags
    // makes the two differ. The counter has static storage, so the pointer stays valid for an
    // extraction on another thread.
    return ExtractionDrag{&drags, drags.load()};
}
using test::ConfigSandbox;
using test::ScratchDir;

// A private PATH holding fake archivers: shell scripts that answer a 7-Zip banner when called
// without arguments, record their arguments (one a line) in <name>.args and run a body that
// finds the destination they were given in $DEST.
class FakeArchivers {
public:
    // Both lists of fixed paths are empty, so that an archiver installed on the test machine
    // cannot be picked up in place of a fake.
    FakeArchivers() : fixed_(ArchiverFixedPaths{{}, {}}) {
        fs::create_directories(bin());
        // PATH is replaced, not extended: a real 7z or bsdtar on the machine would otherwise
        // compete with the scripts.
        sandbox_.env().set("PATH", bin().string());
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path root() const { return dir_.root(); }
    ConfigSandbox& sandbox() { return sandbox_; }

    // Adding a name again replaces its script. The script looks for its destination after -o: or
    // -o, then after -C, and falls back to the last argument. The -o: pattern has to stand before
    // -o*, which matches it too and would leave the colon: -o:/dest must give /dest, not :/dest.
    fs::path add(const std::string& name, const std::string& body, const std::string& banner = "7-Zip (a) 23.01 (x64)",
                 const std::string& shell = "/bin/sh") {
        const fs::path script = bin() / name;
        // The script sets a PATH of its own because the inherited one holds just the fakes, and
        // mkdir, head or sleep would not be found. A call without arguments leaves before the
        // recording, so asking for the banner does not overwrite the arguments of an extraction.
        const std::string text = "#!" + shell + R"(
PATH=/usr/bin:/bin
if [ $# -eq 0 ]; then echo ")" + banner + R"(  : Copyright"; exit 0; fi
printf '%s\n' "$@" > ")" + (root() / (name + ".args")).string() + R"("
DEST=""; prev=""; last=""
for a in "$@"; do
  case "$a" in -o:*) DEST="${a#-o:}";; -o*) DEST="${a#-o}";; esac
  if [ "$prev" = "-C" ]; then DEST="$a"; fi
  prev="$a"; last="$a"
done
[ -z "$DEST" ] && DEST="$last"
)" + body + "\n";
        ScratchDir::write_at(script, text);
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    void remove(const std::string& name) { fs::remove(bin() / name); }

    // Gives the arguments of the latest call that had some, since the script truncates the file
    // each time. A tool that was never run that way gives an empty list, and an argument with a
    // line break would come back as two.
    std::vector<std::string> arguments(const std::string& name) const {
        std::ifstream in(root() / (name + ".args"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Members are destroyed in reverse order, so the sandbox outlives the scratch folder that its
    // PATH points into.
    ConfigSandbox sandbox_;
    ScratchDir dir_;
    ScopedArchiverFixedPaths fixed_;
};

// A body for add(), which sets $DEST before it. The file lies in a subfolder so that the tests
// also see nested output arrive.
constexpr const char* writes_file = R"(mkdir -p "$DEST/sub" && echo data > "$DEST/sub/out.txt")";

TEST(ArchiverChoice, TableOrderAndArguments) {
    FakeArchivers fakes;
    for (const char* name : {"7z", "bsdtar", "Bandizip.exe", "WinRAR.exe", "360zip.exe"}) fakes.add(name, writes_file);
    const fs::path seven = fakes.root() / "a.7z";
    const fs::path zip = fakes.root() / "a.zip";
    // This folder is never created: the steps build argument lists and start no extraction.
    const fs::path out = "/dest";

    struct Step {
        const char* removed;  // taken off PATH before the step
        fs::path archive;
        std::string label;
        std::vector<std::string> arguments;
    };
    const std::vector<Step> steps{
        {nullptr, seven, "7-Zip", {"x", "-y", "-o/dest", seven.string()}},
        {"7z", seven, "系统归档工具", {"-xf", seven.string(), "-C", "/dest"}},
        {nullptr, zip, "Bandizip", {"x", "-y", "-o:/dest", zip.string()}},  // never the system tar
        {"Bandizip.exe", zip, "WinRAR", {"x", "-ibck", "-inul", "-y", zip.string(), "/dest"}},
        {"WinRAR.exe", zip, "360压缩", {"-X", zip.string(), "/dest"}},
    };
    // Removals add up from step to step. bsdtar is still on PATH when the zip steps run, so
    // Bandizip winning there shows that the system tar is passed over, not that it is absent.
    for (const auto& step : steps) {
        if (step.removed) fakes.remove(step.removed);
        const auto chosen = choose_archiver(step.archive);
        // An ASSERT, because the next lines dereference the choice.
        ASSERT_TRUE(chosen) << step.label;
        EXPECT_EQ(chosen->label, step.label);
        EXPECT_EQ(archiver_arguments(*chosen, step.archive, out), step.arguments) << step.label;
    }
    fakes.remove("360zip.exe");
    EXPECT_FALSE(choose_archiver(zip));
    // Choosing worked from the archive's name alone; the file is made before extracting so that
    // the expected message can come from the lack of a tool, not from a missing archive.
    ScratchDir::write_at(zip, "z");
    EXPECT_EQ(extract_archive_with_installed_tool(zip, fakes.root() / "out"),
              std::unexpected(std::string(no_archive_extractor_message)));
}

// On Linux WinRAR's place (after 7-Zip, the system tar and Bandizip, before 360zip) is taken by
// RARLAB's `unrar` or `rar`, or by Debian's unrar-free installed as `unrar`, each with its switches.
TEST(ArchiverChoice, LinuxRarToolsTakeWinRarsPlace) {
    FakeArchivers fakes;
    const fs::path rar = ScratchDir::write_at(fakes.root() / "a.rar", "rar");
    const fs::path zip = fakes.root() / "a.zip";
    // 360zip is there from the start, so rar wins by its place in the order and not for want of a
    // rival.
    fakes.add("360zip.exe", writes_file);
    fakes.add("rar", writes_file);
    auto chosen = choose_archiver(zip);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->program, fakes.bin() / "rar");
    EXPECT_EQ(chosen->label, "WinRAR");
    // The destination ends in a slash because rar and unrar take a last argument without one for
    // the name of a member to extract.
    EXPECT_EQ(archiver_arguments(*chosen, zip, "/dest"), (std::vector<std::string>{"x", "-inul", "-y", zip.string(), "/dest/"}));

    fakes.add("unrar", writes_file);  // looked for before rar
    EXPECT_EQ(choose_archiver(zip)->program, fakes.bin() / "unrar");

    // The script has to go first, since create_symlink fails on a name that exists.
    fakes.remove("unrar");
    fakes.add("unrar-free", writes_file);
    fs::create_symlink(fakes.bin() / "unrar-free", fakes.bin() / "unrar");
    chosen = choose_archiver(rar);
    ASSERT_TRUE(chosen);
    // The chosen program stays the link, yet the switches expected next are those of unrar-free,
    // so what the link leads to decides them, not the name unrar.
    EXPECT_EQ(chosen->program, fakes.bin() / "unrar");
    EXPECT_EQ(archiver_arguments(*chosen, rar, "/dest"), (std::vector<std::string>{"-x", "-f", rar.string(), "/dest/"}));
    // An extraction through it lands in the destination.
    const fs::path out = fakes.root() / "work" / "payload";
    // These switches include neither -o nor -C, so the fake takes its last argument as the
    // destination.
    ASSERT_TRUE(extract_archive_with_installed_tool(rar, out));
    EXPECT_EQ(ScratchDir::read(out / "sub" / "out.txt"), "data\n");

    // 7-Zip, the system tar and Bandizip still come first.
    fakes.add("Bandizip.exe", writes_file);
    EXPECT_EQ(choose_archiver(zip)->label, "Bandizip");
}

// Each step adds a name that is preferred to the ones already there, so the expected order is 7zz,
// 7z, 7za. The last steps show that a preferred name is passed over when its banner is too old or
// the file cannot be run.
TEST(ArchiverChoice, SevenZipNamesAndBannerVersion) {
    FakeArchivers fakes;
    const fs::path archive = fakes.root() / "a.7z";
    fakes.add("7za", writes_file);
    ASSERT_TRUE(choose_archiver(archive));
    EXPECT_EQ(choose_archiver(archive)->program, fakes.bin() / "7za");
    fakes.add("7z", writes_file);
    EXPECT_EQ(choose_archiver(archive)->program, fakes.bin() / "7z");
    fakes.add("7zz", writes_file, "7-Zip 16.02");  // old releases write through links: not taken
    EXPECT_EQ(choose_archiver(archive)->program, fakes.bin() / "7z");
    // The same path now answers with a newer banner and is taken, so the earlier refusal of 7zz
    // must not stick to it.
    fakes.add("7zz", writes_file, "7-Zip (z) 22.01 (x64)");
    EXPECT_EQ(choose_archiver(archive)->program, fakes.bin() / "7zz");
    // Not executable: not found.
    fs::permissions(fakes.bin() / "7zz", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(choose_archiver(archive)->program, fakes.bin() / "7z");
}

TEST(ExtractArchive, RecordsArgumentsAndMovesTheOutputInPlace) {
    FakeArchivers fakes;
    const fs::path archive = ScratchDir::write_at(fakes.root() / "model.7z", "7z");
    const fs::path destination = fakes.root() / "work" / "payload";
    // Left in the destination beforehand to show that the output replaces the folder and is not
    // merged into it.
    ScratchDir::write_at(destination / "stale.txt", "old");
    fakes.add("7z", writes_file);

    const auto extracted = extract_archive_with_installed_tool(archive, destination);
    ASSERT_TRUE(extracted) << extracted.error();
    const auto arguments = fakes.arguments("7z");
    // Stops here on a wrong count, because the checks below index the list.
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "x");
    EXPECT_EQ(arguments[1], "-y");
    // A private folder beside the destination, renamed onto it afterwards.
    EXPECT_TRUE(arguments[2].starts_with("-o" + (fakes.root() / "work" / ".payload.extract-").string())) << arguments[2];
    EXPECT_EQ(arguments[3], archive.string());
    EXPECT_EQ(ScratchDir::read(destination / "sub" / "out.txt"), "data\n");
    EXPECT_FALSE(fs::exists(destination / "stale.txt"));
    // The private folder was made in here as well, so a second name would mean that it was left
    // behind.
    EXPECT_EQ(ScratchDir::names_in(fakes.root() / "work"), (std::set<std::string>{"payload"}));
}

TEST(ExtractArchive, ExitCodesAndStartFailures) {
    struct Case {
        const char* body;
        bool cancellable;
        std::string answer;  // empty: success
    };
    // A failure message ends in the tool's error output with the outer blanks trimmed, or in the
    // exit code when there is none: "  CRC Failed : a.txt  " gives "CRC Failed : a.txt", and a
    // silent exit 2 gives "2". A drag forgives exit 2 only when a file arrived. Empty folders
    // count as no output, and a link or a pipe is refused even though the tool succeeded and wrote
    // a regular file too.
    const std::vector<Case> cases{
        {R"(echo data > "$DEST/a.txt"; echo "  CRC Failed : a.txt  " >&2; exit 2)", false, "7-Zip解压模型包失败：CRC Failed : a.txt"},
        {R"(echo data > "$DEST/a.txt"; exit 2)", true, ""},  // a drag takes what arrived
        {"exit 2", false, "7-Zip解压模型包失败：2"},
        {"exit 2", true, "7-Zip解压模型包失败：2"},
        {"exit 0", false, "压缩包中没有可转换的文件。"},
        {R"(mkdir "$DEST/empty"; exit 0)", true, "压缩包中没有可转换的文件。"},
        {R"(ln -s /etc "$DEST/etc"; echo x > "$DEST/a.txt")", true, extraction_link_message},
        {R"(mkfifo "$DEST/pipe"; echo x > "$DEST/a.txt")", false, extraction_link_message},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so that the listing below shows leftovers of this case
        // alone.
        FakeArchivers fakes;
        const fs::path archive = ScratchDir::write_at(fakes.root() / "model.7z", "7z");
        fakes.add("7z", c.body);
        const fs::path destination = fakes.root() / "out";
        const auto answer = extract_archive_with_installed_tool(archive, destination, current_drag(c.cancellable));
        if (c.answer.empty()) {
            EXPECT_TRUE(answer) << c.body << ": " << answer.error();
        } else {
            EXPECT_EQ(answer, std::unexpected(c.answer)) << c.body;
            // Nothing of a refused extraction stays behind.
            EXPECT_TRUE(ScratchDir::names_in(fakes.root()).count("out") == 0) << c.body;
            // The private folder takes its name from the destination, so for "out" it would start
            // with ".out.".
            for (const auto& name : ScratchDir::names_in(fakes.root())) EXPECT_FALSE(name.starts_with(".out.")) << name;
        }
    }

    FakeArchivers fakes;
    const fs::path archive = ScratchDir::write_at(fakes.root() / "model.rar", "rar");
    // The script is executable and therefore chosen, but its interpreter does not exist, so
    // starting it fails with ENOENT, whose text ends the message.
    fakes.add("Bandizip.exe", "exit 0", "", "/nonexistent/interpreter");
    EXPECT_EQ(extract_archive_with_installed_tool(archive, fakes.root() / "out"),
              std::unexpected(std::string("无法启动Bandizip：No such file or directory")));
}

// Waits until the process has ended. A zombie counts as ended, because its entry stays in /proc
// until its parent collects it, which may be later than the kill.
bool process_gone(pid_t pid) {
    return test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold blanks or ")", so the state
        // letter is found from the last one: in "12 (a) b) Z 1" it is two characters further on.
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    });
}

// The process id a fake wrote to the file; 0 when none came. The shell creates the file before
// it writes the number, so the wait is for the number, not for the file.
pid_t read_pid(const fs::path& file) {
    // Stays 0 when no number comes in time, which the caller's ASSERT_GT turns into a failure.
    pid_t pid = 0;
    test::eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

TEST(ExtractArchive, NewerDragKillsTheToolAndItsChildren) {
    FakeArchivers fakes;
    const fs::path archive = ScratchDir::write_at(fakes.root() / "model.7z", "7z");
    const fs::path pids = fakes.root() / "pids";
    // The script starts a sleep in the background, records that child's id ($!) and then its own
    // ($$), and stays in wait. Killing the script alone would leave the sleep running, which the
    // check on the child would catch.
    fakes.add("7z", "sleep 300 & echo $! > \"" + (fakes.root() / "child").string() + "\"; echo $$ > \"" +
                        pids.string() + "\"; echo partial > \"$DEST/a.txt\"; wait");
    // Taken before the thread starts, so that the count raised below is sure to differ from it.
    const auto drag = current_drag(true);
    // The lambda refers to locals of the test. The future of std::async waits in its destructor
    // and is declared after them, so they outlive the thread even when an ASSERT returns early.
    auto answer = std::async(std::launch::async, [&] {
        return extract_archive_with_installed_tool(archive, fakes.root() / "out", drag);
    });
    // Waiting for both numbers makes sure that both processes exist before the drag goes out of
    // date.
    const pid_t tool = read_pid(pids);
    const pid_t child = read_pid(fakes.root() / "child");
    // The newer drag comes before any check, so that a failed one does not leave the extraction
    // waiting for the tool's 300 s.
    const auto started = std::chrono::steady_clock::now();
    ++drags;
    ASSERT_GT(tool, 0);
    ASSERT_GT(child, 0);
    // The tool would sleep for 300 s: an answer well before that means it was stopped. The bounds
    // are loose on purpose, so that a loaded machine does not fail the test.
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    // The tool may have written a.txt by now. A drag that is out of date still gets the cancelled
    // message, not the partial files that a drag accepts from a failed tool.
    EXPECT_EQ(answer.get(), std::unexpected(std::string(extraction_cancelled_message)));
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(process_gone(child));
    EXPECT_FALSE(fs::exists(fakes.root() / "out"));
}

TEST(ExtractArchive, CeilingStopsTheToolWhileItWrites) {
    FakeArchivers fakes;
    const ScopedExtractedBytesCeiling ceiling(1000);
    const fs::path archive = ScratchDir::write_at(fakes.root() / "model.tar", "tar");
    // 4000 bytes against a ceiling of 1000. The tool then sleeps instead of ending, so the size
    // has to be noticed while it runs; a check after its exit would come 300 s later.
    fakes.add("bsdtar", R"(head -c 4000 /dev/zero > "$DEST/big.bin"; exec sleep 300)");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(extract_archive_with_installed_tool(archive, fakes.root() / "out"),
              std::unexpected(std::string(extraction_too_large_message)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);  // stopped, not the tool's 300 s sleep
    // An exact listing: neither the destination nor its private folder may remain beside the
    // fixture's own files.
    EXPECT_EQ(ScratchDir::names_in(fakes.root()), (std::set<std::string>{"bin", "bsdtar.args", "model.tar"}));
}

// 360zip ends before it has written: its output is waited for on a virtual clock.
TEST(ExtractArchive, LateOutputOf360zip) {
    for (const bool writes : {true, false}) {
        FakeArchivers fakes;
        const fs::path archive = ScratchDir::write_at(fakes.root() / "model.rar", "rar");
        fakes.add("360zip.exe", "exit 0");
        std::chrono::milliseconds virtual_time{0};
        // Stands in for the real pause between two checks, so minutes of waiting pass at once. The
        // file is written when the clock reads exactly 10 s, so the steps have to add up to that
        // value; a step length that jumped over it would leave the file unwritten.
        const ScopedLateOutputPause pause([&](std::chrono::milliseconds step) {
            virtual_time += step;
            // The last recorded argument is the folder the tool was really given, which is the
            // private one and not "out".
            if (writes && virtual_time == 10s) ScratchDir::write_at(fs::path(fakes.arguments("360zip.exe").back()) / "a.txt", "x");
        });
        const auto answer = extract_archive_with_installed_tool(archive, fakes.root() / "out");
        if (writes) {
            EXPECT_TRUE(answer) << answer.error();
            EXPECT_EQ(ScratchDir::read(fakes.root() / "out" / "a.txt"), "x");
            EXPECT_EQ(virtual_time, 10s + 400ms);  // two unchanged checks after the file came
        } else {
            EXPECT_EQ(answer, std::unexpected(std::string("压缩包中没有可转换的文件。")));
            // With no file at all the wait gives up after 300 s of virtual time, and the answer is
            // the same as for a tool that wrote nothing.
            EXPECT_EQ(virtual_time, 300s);
        }
    }
}

TEST(FindArchiverExecutable, UninstallEntriesInViewOrder) {
    FakeArchivers fakes;
    const auto machine = ScratchDir::write_at(fakes.root() / "m64" / "360zip.exe", "");
    const auto machine32 = ScratchDir::write_at(fakes.root() / "m32" / "360zip.exe", "");
    const auto user = ScratchDir::write_at(fakes.root() / "user" / "360zip.exe", "");
    const auto located = ScratchDir::write_at(fakes.root() / "loc" / "360zip.exe", "");
    for (const auto& file : {machine, machine32, user, located}) fs::permissions(file, fs::perms::owner_all);
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string key32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    // The icon value has a leading blank, quotes and an icon index, as in ` "/x/360zip.exe",0`,
    // and the search must bring it down to the bare path.
    const auto icon_entry = [](const fs::path& file) {
        return nlohmann::ordered_json{{"DisplayName", "360压缩"}, {"DisplayIcon", " \"" + file.string() + "\",0"}};
    };
    // ordered_json keeps the keys as inserted, while plain json would sort them and hide the order
    // this test is about.
    nlohmann::ordered_json machine_file;
    // This entry comes first and its folder does hold a 360zip.exe, but its name has "360" without
    // "压缩". Were one of the two words enough, the first search would answer with the file in
    // "loc".
    machine_file[key + "zz-other"] = {{"DisplayName", "360 安全卫士"}, {"InstallLocation", (fakes.root() / "loc").string()}};
    machine_file[key + "360zip"] = icon_entry(machine);
    machine_file[key32 + "360zip"] = icon_entry(machine32);
    nlohmann::ordered_json user_file;
    user_file[key + "360zip"] = icon_entry(user);
    // Captures by reference, so each call writes both registry files as they stand after the
    // latest erase or change.
    const auto write = [&] {
        ConfigSandbox::write(fakes.sandbox().machine_registry(), machine_file.dump());
        ConfigSandbox::write(fakes.sandbox().config_dir() / "registry.json", user_file.dump());
    };
    // PATH holds no 360zip.exe and the fixed path does not exist, which leaves the uninstall
    // entries to decide the answer.
    const auto find = [] { return find_archiver_executable({"360zip.exe"}, {"360", "压缩"}, {"C:\\nowhere\\360zip.exe"}); };

    write();
    EXPECT_EQ(find(), machine);
    machine_file.erase(key + "360zip");
    write();
    EXPECT_EQ(find(), machine32);
    machine_file.erase(key32 + "360zip");
    write();
    EXPECT_EQ(find(), user);
    // Installation folder first, entries in file order (not sorted).
    user_file = nlohmann::ordered_json{{key + "zzz", {{"DisplayName", "360 压缩"}, {"InstallLocation", (fakes.root() / "loc").string()}}},
                                       {key + "aaa", icon_entry(user)}};
    write();
    // Sorted by key, aaa would come first and give the user's file. The blank in "360 压缩" also
    // shows that the two words need not be adjacent.
    EXPECT_EQ(find(), located);
    user_file.clear();
    write();
    // The machine's file still holds zz-other, so the empty answer shows that it is passed over
    // even with nothing else to find.
    EXPECT_EQ(find(), std::nullopt);
    // And the chosen archiver follows it.
    user_file[key + "360zip"] = icon_entry(user);
    write();
    const auto chosen = choose_archiver(fakes.root() / "a.rar");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->kind, ArchiverKind::Zip360);
    EXPECT_EQ(chosen->program, user);
}

TEST(FolderHasAnyFile, SkipsFoldersAndLinks) {
    ScratchDir dir;
    fs::create_directories(dir / "a" / "b");
    EXPECT_FALSE(folder_has_any_file(dir.root()));
    fs::create_symlink("/etc/hostname", dir / "a" / "link");
    fs::create_directory_symlink("/etc", dir / "a" / "dirlink");
    // A walk that followed dirlink would find the files in /etc and answer true.
    EXPECT_FALSE(folder_has_any_file(dir.root()));
    // The file is empty: its presence counts, not its size.
    dir.write("a/b/file", "");
    EXPECT_TRUE(folder_has_any_file(dir.root()));
    // A missing folder answers false and does not throw.
    EXPECT_FALSE(folder_has_any_file(dir / "missing"));
}

// Hostile archives made with bsdtar -P (which keeps "..", absolute names and links), unpacked
// by every archiver this machine has: nothing lands outside, no link comes through.
TEST(ExtractArchive, HostileArchivesStayInside) {
    const fs::path bsdtar = "/usr/bin/bsdtar";
    if (::access(bsdtar.c_str(), X_OK) != 0) GTEST_SKIP() << "bsdtar is needed to make the archives";
    ScratchDir dir;
    // Lies outside the extraction folders, so a file turning up in it has escaped.
    const auto canary = dir / "canary";
    fs::create_directories(canary);
    const auto source = dir / "src";
    ScratchDir::write_at(source / "x", "x");
    fs::create_directory_symlink(canary, source / "l");
    fs::create_symlink("/etc/hostname", source / "lf");
    // Packs the members under changed names: bsdtar's -s takes ",pattern,replacement,", with
    // commas because the paths contain slashes. ",^x$,l/pwn," stores x as l/pwn, and the anchors
    // leave l and lf alone.
    const auto make = [&](const std::string& name, const std::string& format, const std::string& members,
                          const std::string& rename) {
        const auto archive = dir / "archives" / name;
        fs::create_directories(archive.parent_path());
        const std::string command = bsdtar.string() + " " + format + " -P -cf '" + archive.string() + "' -C '" +
                                    source.string() + "' -s '" + rename + "' " + members;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the path.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return archive;
    };
    // The order of the members matters: in "l x" the link l is stored before the file l/pwn, so a
    // tool that follows what it has just unpacked would write pwn into the canary folder.
    const std::vector<fs::path> archives{
        make("dotdot.tar", "", "x", ",^x$,../canary/x,"),
        make("absolute.tar", "", "x", ",^x$," + (canary / "abs").string() + ","),
        make("through.tar", "", "l x", ",^x$,l/pwn,"),
        make("filelink.tar.gz", "-z", "lf x", ",^x$,y,"),
        make("through.tar.xz", "-J", "l x", ",^x$,l/pwn,"),
        make("through.7z", "--format 7zip", "l x", ",^x$,l/pwn,"),
        make("dotdot.7z", "--format 7zip", "x", ",^x$,../canary/x,"),
    };

    int tools = 0;
    for (const char* tool : {"7zz", "7z", "7za", "bsdtar"}) {
        const fs::path installed = fs::path("/usr/bin") / tool;
        if (::access(installed.c_str(), X_OK) != 0) continue;
        ++tools;
        // Its PATH holds this one tool, so the choice cannot fall on another installed archiver.
        FakeArchivers only;
        fs::create_symlink(installed, only.bin() / tool);
        for (const auto& archive : archives) {
            for (const bool cancellable : {false, true}) {
                const auto destination = only.root() / "out";
                const auto answer =
                    extract_archive_with_installed_tool(archive, destination, current_drag(cancellable));
                const std::string what = std::string(tool) + " " + archive.filename().string();
                EXPECT_TRUE(fs::is_empty(canary)) << what;
                // A refusal is as good as an extraction here; the contents are checked only when
                // there are some.
                if (answer) {
                    // The iterator does not enter linked folders by default, so a link shows up as
                    // an entry of its own.
                    for (const auto& entry : fs::recursive_directory_iterator(destination))
                        EXPECT_FALSE(entry.is_symlink()) << what << ": " << entry.path();
                }
                for (const auto& name : ScratchDir::names_in(only.root())) EXPECT_FALSE(name.starts_with(".out.")) << what;
                // The next round uses the same destination and must not find this round's files in
                // it.
                fs::remove_all(destination);
            }
        }
    }
    // Guards against a pass in which the loop skipped every tool and checked nothing.
    EXPECT_GT(tools, 0);
}

}  // namespace
}  // namespace vantorel::library
