/*
 * Follows a download from its name to its final file, using real files in a scratch folder. A
 * reservation picks the first free name, claims it with a marker file and opens a partial file in
 * the same folder. The bytes go into that partial file, and a commit then moves it to the target
 * without replacing anything found there. A reservation dropped before its commit removes both
 * helper files, while a killed process leaves them behind. The remaining tests cover the name
 * itself: how it is derived from a server's suggestion or the URL, and which folder updates go to.
 */
#include "update/download_target.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::update;
using vantorel::base::commit_temp_file_no_replace;
using vantorel::base::write_all;
using vantorel::test::ScratchDir;

TEST(DownloadTarget, ReservesTheNameWithMarkerAndPartialFile) {
    ScratchDir dir;
    fs::path partial;
    {
        // No step of this test creates the downloads folder, so the reservation has to do it.
        auto reservation = reserve_unique_download_target(dir / "downloads/setup.msi");
        ASSERT_TRUE(reservation.has_value()) << reservation.error();
        EXPECT_EQ(reservation->target_path, dir / "downloads/setup.msi");
        EXPECT_EQ(reservation->marker.path(), dir / "downloads/.setup.msi.vantorel-download");
        partial = reservation->partial.path().value();
        const std::string name = partial.filename();
        // With process id 4321 the partial name starts with ".vantorel-download-4321-". The checks
        // fix only this start and the "-0.part" end, so whatever may stand between them is left
        // open.
        const std::string prefix = ".vantorel-download-" + std::to_string(::getpid()) + "-";
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means "starts with".
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_TRUE(name.ends_with("-0.part")) << name;
        EXPECT_EQ(partial.parent_path(), dir / "downloads");
        EXPECT_TRUE(reservation->file.valid());
        // Comparing the whole set also proves that setup.msi itself does not exist yet: the target
        // appears only at the commit.
        EXPECT_EQ(ScratchDir::names_in(dir / "downloads"),
                  (std::set<std::string>{".setup.msi.vantorel-download", name}));
    }
    // Dropped uncommitted: partial file and marker are gone, the name is free again.
    EXPECT_TRUE(ScratchDir::names_in(dir / "downloads").empty());
}

// The first candidate is the plain name, and the count then starts at 2. A candidate is taken when
// a file has that name or when a marker claims it.
TEST(DownloadTarget, NumberedNamesSkipTakenOnesAndLeftoverMarkers) {
    ScratchDir dir;
    dir.write("setup.msi", "x");
    // The reservation is a temporary that dies at the end of this statement and gives its name
    // back. That is why setup-2.msi is free again until the next line writes a real file there.
    EXPECT_EQ(reserve_unique_download_target(dir / "setup.msi")->target_path, dir / "setup-2.msi");
    dir.write("setup-2.msi", "x");
    EXPECT_EQ(reserve_unique_download_target(dir / "setup.msi")->target_path, dir / "setup-3.msi");

    // The number goes before the last extension only. README has none, so the number ends the
    // name, and a.tar.gz becomes a.tar-2.gz rather than a-2.tar.gz.
    dir.write("README", "x");
    EXPECT_EQ(reserve_unique_download_target(dir / "README")->target_path, dir / "README-2");
    dir.write("a.tar.gz", "x");
    EXPECT_EQ(reserve_unique_download_target(dir / "a.tar.gz")->target_path, dir / "a.tar-2.gz");

    // A marker left by a crashed download claims its name.
    dir.write(".model.onnx.vantorel-download", "");
    EXPECT_EQ(reserve_unique_download_target(dir / "model.onnx")->target_path, dir / "model-2.onnx");

    // A reservation that is still held claims its name too.
    auto first = reserve_unique_download_target(dir / "pack.zip");
    // Both reservations stay alive to the end of the test, so the second one meets the first one's
    // marker although pack.zip itself was never written.
    auto second = reserve_unique_download_target(dir / "pack.zip");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->target_path, dir / "pack.zip");
    EXPECT_EQ(second->target_path, dir / "pack-2.zip");
    // Two reservations in one process share the process id in their partial names, so another part
    // of the name has to keep them apart.
    EXPECT_NE(first->partial.path(), second->partial.path());
}

// Goes through the commit by hand, step by step: write, close, move the partial file to the
// target, release the marker. The test after this one expects the same result from a single call.
TEST(DownloadTarget, CommitOfThePartialFile) {
    ScratchDir dir;
    auto reservation = reserve_unique_download_target(dir / "model.onnx");
    ASSERT_TRUE(reservation.has_value());
    ASSERT_TRUE(write_all(reservation->file.get(), *reservation->partial.path(), "weights").has_value());
    ASSERT_TRUE(reservation->file.close().has_value());
    // Moving the partial file into the call hands over its ownership, so the reservation no longer
    // has a file to delete when it is destroyed.
    ASSERT_TRUE(commit_temp_file_no_replace(std::move(reservation->partial), reservation->target_path).has_value());
    // The marker goes last, so the name stays claimed until the real file stands there. The
    // reservation is still in scope at the listing below, so it is this call, not the destructor,
    // that removes the marker.
    reservation->marker.release();
    EXPECT_EQ(ScratchDir::read(dir / "model.onnx"), "weights");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"model.onnx"});

    // A file that appears at the target after the reservation is never overwritten.
    auto late = reserve_unique_download_target(dir / "late.bin");
    ASSERT_TRUE(late.has_value());
    dir.write("late.bin", "someone else's");
    // The error is the system's text for EEXIST. The reservation's own check cannot prevent this
    // case, because the file arrived later; the commit itself has to refuse.
    EXPECT_EQ(commit_temp_file_no_replace(std::move(late->partial), late->target_path).error(), "File exists");
    EXPECT_EQ(ScratchDir::read(dir / "late.bin"), "someone else's");
}

// One call takes the whole reservation and does the closing, the move and the marker removal. It
// is passed by move, so the caller must not use the reservation afterwards.
TEST(DownloadTarget, CommitOfTheReservation) {
    ScratchDir dir;
    auto reservation = reserve_unique_download_target(dir / "model.onnx");
    ASSERT_TRUE(reservation.has_value());
    ASSERT_TRUE(write_all(reservation->file.get(), *reservation->partial.path(), "weights").has_value());
    // The partial file is still open here: the commit closes it.
    const auto committed = commit_reserved_download(std::move(*reservation));
    ASSERT_TRUE(committed.has_value()) << committed.error();
    // The commit returns the final path, which can differ from the requested one when the
    // reservation had to take a numbered name.
    EXPECT_EQ(*committed, dir / "model.onnx");
    EXPECT_EQ(ScratchDir::read(dir / "model.onnx"), "weights");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"model.onnx"});

    // A file that appears at the target meanwhile is kept; partial file and marker go.
    auto late = reserve_unique_download_target(dir / "late.bin");
    ASSERT_TRUE(late.has_value());
    ASSERT_TRUE(write_all(late->file.get(), *late->partial.path(), "mine").has_value());
    // This time the file is closed before the commit, so together with the first half the test
    // shows that the commit accepts an open file and a closed one.
    ASSERT_TRUE(late->file.close().has_value());
    dir.write("late.bin", "someone else's");
    EXPECT_EQ(commit_reserved_download(std::move(*late)).error(), "File exists");
    EXPECT_EQ(ScratchDir::read(dir / "late.bin"), "someone else's");
    // The set holds only the two real files, so a failed commit cleans up as thoroughly as a
    // successful one, and "mine" is gone with its partial file.
    EXPECT_EQ(ScratchDir::names_in(dir.root()), (std::set<std::string>{"late.bin", "model.onnx"}));
}

TEST(DownloadTarget, Failures) {
    ScratchDir dir;
    // Neither an empty path nor the root directory has a file name to reserve, so both give the
    // function's own message instead of a system error.
    EXPECT_EQ(reserve_unique_download_target("").error(), "下载目录无效。");
    EXPECT_EQ(reserve_unique_download_target("/").error(), "下载目录无效。");
    dir.write("blocker", "b");
    // "blocker" is a regular file, so no folder can be made below it. The system's ENOTDIR text is
    // passed on unchanged.
    EXPECT_EQ(reserve_unique_download_target(dir / "blocker/sub/file.zip").error(), "Not a directory");
}

// Runs the full cycle of reserve, write and commit eight times at once for one name. A name must
// stay taken without a gap, first by the marker and then by the committed file, or two runs could
// end at the same target.
TEST(DownloadTarget, ConcurrentReservationsOfOneNameGetDistinctNames) {
    ScratchDir dir;
    // Gives each run its own text, so that the contents can later show whether one download
    // replaced another. It is atomic because the runs share it.
    std::atomic<int> next{0};
    // The return type is spelled out because the branches return different types: two give
    // std::unexpected, the last one the commit's result.
    const auto committed = vantorel::test::race8([&]() -> std::expected<fs::path, std::string> {
        auto reservation = reserve_unique_download_target(dir / "setup.msi");
        if (!reservation) return std::unexpected(reservation.error());
        const std::string bytes = "download " + std::to_string(next++);
        if (auto written = write_all(reservation->file.get(), *reservation->partial.path(), bytes); !written)
            return std::unexpected(written.error().message());
        return commit_reserved_download(std::move(*reservation));
    });
    std::set<std::string> names, contents;
    for (const auto& path : committed) {
        ASSERT_TRUE(path.has_value()) << path.error();
        names.insert(path->filename());
        contents.insert(ScratchDir::read(*path));
    }
    // The names run from 1 to 8 without a hole, so runs that lose a name move on to the next
    // number and do not fail or skip.
    EXPECT_EQ(names, (std::set<std::string>{"setup.msi", "setup-2.msi", "setup-3.msi", "setup-4.msi", "setup-5.msi",
                                            "setup-6.msi", "setup-7.msi", "setup-8.msi"}));
    // Eight different texts mean that no run's bytes were lost or written into another run's file.
    EXPECT_EQ(contents.size(), 8u);
    // No marker or partial file is left.
    EXPECT_EQ(ScratchDir::names_in(dir.root()), names);
}

TEST(DownloadTarget, ADanglingLinkTakesItsName) {
    ScratchDir dir;
    // The link points to a file that does not exist. fs::exists follows links and would report
    // setup.msi as absent, so the reservation has to look at the link itself.
    fs::create_symlink(dir / "gone.msi", dir / "setup.msi");
    auto reservation = reserve_unique_download_target(dir / "setup.msi");
    ASSERT_TRUE(reservation.has_value()) << reservation.error();
    EXPECT_EQ(reservation->target_path, dir / "setup-2.msi");
    ASSERT_TRUE(commit_reserved_download(std::move(*reservation)).has_value());
    // The link is still a link and its destination was not created, so nothing was written through
    // it.
    EXPECT_TRUE(fs::is_symlink(dir / "setup.msi"));
    EXPECT_FALSE(fs::exists(dir / "gone.msi"));
}

// A download whose process is killed keeps nothing from cleaning up: its marker and partial file
// stay, and the marker keeps claiming the name for every later reservation in that folder.
TEST(DownloadTarget, AKilledDownloadLeavesItsClaimBehind) {
    ScratchDir dir;
    // A forked child, so that it reserves in this folder; it ends by SIGKILL before any cleanup.
    GTEST_FLAG_SET(death_test_style, "fast");
    // If the reservation or the write fails, the child ends with exit code 1. That is not a death
    // by signal, so the expectation fails instead of passing on an empty folder. SIGKILL cannot be
    // caught, so no destructor runs.
    EXPECT_EXIT(
        {
            auto reservation = reserve_unique_download_target(dir / "setup.msi");
            if (!reservation || !write_all(reservation->file.get(), *reservation->partial.path(), "half a package"))
                std::_Exit(1);
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    const auto left = ScratchDir::names_in(dir.root());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.contains(".setup.msi.vantorel-download"));
    const std::string partial = *std::ranges::find_if(left, [](const std::string& name) { return name.ends_with(".part"); });
    EXPECT_TRUE(partial.starts_with(".vantorel-download-")) << partial;
    // This process is the parent. The partial file was named in the child, so it must carry a
    // different process id.
    EXPECT_FALSE(partial.starts_with(".vantorel-download-" + std::to_string(::getpid()) + "-")) << "the child's own id";
    EXPECT_EQ(ScratchDir::read(dir / partial), "half a package");

    auto next = reserve_unique_download_target(dir / "setup.msi");
    ASSERT_TRUE(next.has_value()) << next.error();
    // setup.msi was never completed, yet its name is skipped: the marker alone decides, whether or
    // not its process still runs.
    EXPECT_EQ(next->target_path, dir / "setup-2.msi");
    EXPECT_FALSE(fs::exists(dir / "setup.msi"));
}

// A suggestion that is not blank is used, otherwise the last path segment of the URL. The chosen
// text is trimmed of white space, each forbidden or control character becomes one underscore, and
// dots at both ends are removed. If nothing is left, the fixed default name is the result.
TEST(DownloadFileName, SafeNamesFromTheSuggestionOrTheUrl) {
    struct Case {
        std::string suggested, url, expected;
    };
    // "../../etc/passwd" becomes ".._.._etc_passwd" and then loses its leading dots, giving
    // "_.._etc_passwd". The "..." row ends at the default, not at x.msi, because the suggestion
    // was already chosen when it became empty. Percent escapes stay encoded, so "%2F" cannot turn
    // into a separator. Literals such as "a\x7f" "b" are split because the b would otherwise be
    // read as another hex digit.
    const std::vector<Case> cases{
        {"a<b>:c", "https://h/x.msi", "a_b__c"},
        {"q\"*?|/\\z", "https://h/x.msi", "q______z"},
        {" setup.msi ", "https://h/x.msi", "setup.msi"},
        {"", "https://h/dir/", "vantorel-manager.msi"},
        {"", "https://h", "vantorel-manager.msi"},
        {"...", "https://h/x.msi", "vantorel-manager.msi"},
        {" .. ", "https://h/x.msi", "vantorel-manager.msi"},
        // Only the dots at both ends go; the spaces they uncover stay.
        {" . . ", "https://h/x.msi", " "},
        {". a .", "https://h/x.msi", " a "},
        {"a\x7f" "b", "https://h/x.msi", "a_b"},
        {"a\xc2\x85" "b", "https://h/x.msi", "a_b"},
        {"a\x01\x1f" "b", "https://h/x.msi", "a__b"},
        {"渲染器\xc2\xa0安装包.msi", "https://h/x.msi", "渲染器\xc2\xa0安装包.msi"},
        {"../../etc/passwd", "https://h/x.msi", "_.._etc_passwd"},
        {"  ", "https://h/pkg/setup%201.2.msi?x=1#f", "setup%201.2.msi"},
        {"", "https://h/a%20b.msi?x=1", "a%20b.msi"},
        {"", "https://h/%2e%2e%2Fsecret", "%2e%2e%2Fsecret"},
        {"", "mailto:x", "vantorel-manager.msi"},
        {"", "not a url", "vantorel-manager.msi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_download_file_name(c.suggested, c.url), c.expected) << "[" << c.suggested << "] " << c.url;
}

// The ending is compared without regard to case and is added only when missing. "msi" without a
// dot does not count as an ending, and the trailing dot of "setup.msi." is removed before the
// check, so it gains no second ending.
TEST(DownloadFileName, UpdatePackagesEndInMsi) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Release.MSI", "Release.MSI"},
        {"setup.exe", "setup.exe.msi"},
        {"", "vantorel-manager.msi"},
        {"msi", "msi.msi"},
        {"setup.msi.", "setup.msi"},
        {"a:b.Msi", "a_b.Msi"},
    };
    for (const auto& [suggested, expected] : cases)
        EXPECT_EQ(update_package_file_name(suggested, "https://h/dir/"), expected) << suggested;
    // A name taken from the URL gets the ending too, even when it already has another one such as
    // .zip.
    EXPECT_EQ(update_package_file_name("", "https://h/v/Vantorel_0.2.14_x64.zip"), "Vantorel_0.2.14_x64.zip.msi");
}

TEST(DownloadFileName, UpdatesLiveUnderTheLibraryRoot) {
    vantorel::test::ConfigSandbox sandbox;
    const fs::path root = sandbox.root() / "library";
    // The configured path is wrapped in quotes and spaces, as a pasted path may be. Both have to
    // be stripped before the folder names are appended.
    vantorel::test::ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                                         nlohmann::json{{"rootDirectory", " \"" + root.string() + "\" "}}.dump());
    EXPECT_EQ(update_download_directory(), root / "vantorel" / "updates");
    // Asking for the folder must not create it; that is left to whoever stores a file there.
    EXPECT_FALSE(fs::exists(root));
}

// 100,000 files: on a memory file system when one can be written.
std::unique_ptr<ScratchDir> fast_scratch_dir() {
    // The constructor throws when it cannot set up a folder there, and the test then runs in the
    // default place, only more slowly.
    try {
        return std::make_unique<ScratchDir>("/dev/shm");
    } catch (const std::exception&) {
        return std::make_unique<ScratchDir>();
    }
}

// The search for a free name has an upper limit. With all numbers up to 100,000 claimed it has to
// give up with a message instead of counting on.
TEST(DownloadTarget, EveryNameTaken) {
    const auto scratch = fast_scratch_dir();
    const ScratchDir& dir = *scratch;
    // Markers claim "x.bin" and "x-2.bin" … "x-100000.bin".
    for (int n = 1; n <= 100'000; ++n) {
        const std::string name = n == 1 ? ".x.bin.vantorel-download" : ".x-" + std::to_string(n) + ".bin.vantorel-download";
        // O_EXCL makes the open fail if the file already exists, so each valid descriptor stands
        // for one more distinct marker. Each one is closed at once, as 100,000 open files would
        // exceed the usual descriptor limit.
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(reserve_unique_download_target(dir / "x.bin").error(), "同名下载文件过多，请更换保存目录。");
    // The 100,001st name is never tried.
    EXPECT_FALSE(fs::exists(dir / ".x-100001.bin.vantorel-download"));
}

}  // namespace
