/*
 * Unpacks an archive by choosing an installed archiver, running it as a child process into a
 * private folder, checking what it wrote and renaming that folder onto the destination. While the
 * child runs, a loop watches for a newer drag and for too many extracted bytes, and ends the
 * process tree on either. The folder is judged again once the archiver has ended, because the loop
 * sees only moments in between. The destination must be cleared first, since this also creates the
 * parent in which the private folder is made. One mutex guards the two replaceable settings, the
 * fixed paths and the pause.
 */
#include "import/archives/archive_extractors.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pipe_drain.hpp"
#include "base/process_helpers.hpp"
#include "import/archives/extracted_files.hpp"
#include "platform/failure_log.hpp"
#include "platform/process_launch.hpp"
#include "platform/registry_store.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::PipeDrain;

// Also the longest a running archiver goes between two waits before the drag and the ceiling are
// looked at again.
constexpr auto poll_interval = 100ms;
constexpr auto late_output_interval = 200ms;
constexpr auto late_output_limit = 300s;
constexpr auto banner_limit = 10s;
// Compared with the major number alone: 21.07 passes, 16.02 does not.
constexpr int oldest_safe_seven_zip = 21;

// Guards both settings below; whoever uses their references must hold it.
std::mutex& seam_mutex() {
    static std::mutex mutex;
    return mutex;
}

ArchiverFixedPaths& fixed_paths_in_force() {
    static ArchiverFixedPaths paths;
    return paths;
}

// An empty function means a real sleep.
std::function<void(std::chrono::milliseconds)>& late_output_pause() {
    static std::function<void(std::chrono::milliseconds)> pause;
    return pause;
}

void pause_for_late_output() {
    std::function<void(std::chrono::milliseconds)> pause;
    {
        // The function is copied under the lock and called after its release, so a long pause
        // blocks nobody and a pause that sets up a seam itself cannot deadlock.
        std::lock_guard lock(seam_mutex());
        pause = late_output_pause();
    }
    if (pause) pause(std::chrono::duration_cast<std::chrono::milliseconds>(late_output_interval));
    else std::this_thread::sleep_for(late_output_interval);
}

// Hands out a copy, so callers can go through the paths without holding the lock.
ArchiverFixedPaths current_fixed_paths() {
    std::lock_guard lock(seam_mutex());
    return fixed_paths_in_force();
}

using base::is_executable_file;

std::string ascii_lower(std::string_view text) { return base::ascii_lowercase(text); }

// Bounded: an archiver that lists every file must not fill the memory.
constexpr std::size_t archiver_output_limit = 1'000'000;

// Polls the pidfd for up to `interval`; true once the process has ended.
bool wait_for_end(const platform::TrackedProcess& process, std::chrono::milliseconds interval) {
    // A pidfd becomes readable when its process ends, which cuts the wait short.
    pollfd entry{process.pidfd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(interval.count()));
    // A timeout (0) or a failed poll, such as one interrupted by a signal (-1), falls back to
    // asking the process itself.
    return ready > 0 || !process.alive();
}

// The major version a 7-Zip banner reports ("7-Zip [64] 26.02 : ...", "7-Zip (z) 22.01 (x64)").
std::optional<int> seven_zip_banner_version(std::string_view banner) {
    const auto at = banner.find("7-Zip");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the name, so that its own 7 is not taken for the version.
    std::string_view rest = banner.substr(at + 5);
    const auto line_end = rest.find('\n');
    if (line_end != std::string_view::npos) rest = rest.substr(0, line_end);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A number counts only at the start of a word. In " [64] 26.02" the 64 follows a bracket
        // and is passed over, while 26 follows a space.
        const bool starts_word = i == 0 || rest[i - 1] == ' ';
        if (!starts_word || rest[i] < '0' || rest[i] > '9') continue;
        int major = 0;
        const auto [end, error] = std::from_chars(rest.data() + i, rest.data() + rest.size(), major);
        // The dot is required, so a lone number is no version; a number too large for an int is
        // passed over as well.
        if (error == std::errc() && end < rest.data() + rest.size() && *end == '.') return major;
    }
    return std::nullopt;
}

// Old p7zip releases write through links that an archive created earlier in itself.
bool is_safe_seven_zip(const fs::path& program) {
    // Started without arguments, 7-Zip prints its banner and usage text and ends.
    auto started = platform::start_process({program, {}, platform::ChildOutput::Capture, std::nullopt});
    if (!started) return false;
    // Both pipes are drained while the process runs; a full pipe would block it until the
    // deadline.
    PipeDrain out(std::move(started->stdout_pipe), archiver_output_limit);
    PipeDrain err(std::move(started->stderr_pipe), archiver_output_limit);
    const auto deadline = std::chrono::steady_clock::now() + banner_limit;
    while (!wait_for_end(started->process, poll_interval)) {
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Reached after a normal end as well as after the deadline, and before the output is
    // collected.
    base::kill_process_tree(started->process);
    const auto version = seven_zip_banner_version(out.finish());
    // A banner without a readable version counts as too old.
    return version && *version >= oldest_safe_seven_zip;
}

// Nothing is remembered between calls, so each search may start one process per candidate and wait
// up to about ten seconds for each.
std::optional<fs::path> find_seven_zip() {
    std::vector<fs::path> candidates;
    // The folder outranks the name: 7za in the first folder is tried before 7zz in the second.
    for (const auto& folder : path_folders())
        for (const char* name : {"7zz", "7z", "7za"}) candidates.push_back(folder / name);
    for (const auto& fixed : current_fixed_paths().seven_zip) candidates.push_back(fixed);
    // The cheap file test comes first, so only executable files are started. A rejected one does
    // not end the search.
    for (const auto& candidate : candidates)
        if (is_executable_file(candidate) && is_safe_seven_zip(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_system_tar() {
    for (const auto& folder : path_folders())
        if (is_executable_file(folder / "bsdtar")) return folder / "bsdtar";
    for (const auto& fixed : current_fixed_paths().system_tar)
        if (is_executable_file(fixed)) return fixed;
    return std::nullopt;
}

// Expects the extension in lower case and without its dot. "zip" and "tgz" are not in the list, so
// such archives go on to the other archivers.
bool system_tar_reads(std::string_view extension) {
    static constexpr std::array<std::string_view, 6> formats{"rar", "tar", "bz2", "7z", "gz", "xz"};
    return std::ranges::find(formats, extension) != formats.end();
}

// Blanks are trimmed before the quotes, not after, so blanks inside the quotes stay. The result is
// a string of its own, independent of the caller's text.
std::string unquote_trimmed(std::string_view text) {
    text = platform::trim_unicode(text);
    while (text.size() >= 1 && text.front() == '"') text.remove_prefix(1);
    while (text.size() >= 1 && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

// The file the uninstall entry points at, when its display name holds every keyword.
std::optional<fs::path> archiver_of_uninstall_entry(platform::RegistryRoot root, const std::string& key,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& keywords) {
    // A missing name becomes empty text and fails on the first non-empty keyword.
    const std::string display = ascii_lower(platform::read_registry_string(root, key, "DisplayName").value_or(""));
    // Only ASCII letters are folded; a keyword such as "压缩" must match byte for byte.
    for (const auto& keyword : keywords)
        if (display.find(ascii_lower(keyword)) == std::string::npos) return std::nullopt;
    const std::string location(
        platform::trim_unicode(platform::read_registry_string(root, key, "InstallLocation").value_or("")));
    for (const auto& name : names) {
        const fs::path candidate = fs::path(location) / name;
        // With an empty location the candidate would be a bare name, looked up in the current
        // folder, so it is not considered.
        if (!location.empty() && is_executable_file(candidate)) return candidate;
    }
    const std::string icon = platform::read_registry_string(root, key, "DisplayIcon").value_or("");
    // Cuts off the icon index: "C:\\A\\b.exe,0" becomes "C:\\A\\b.exe". Without a comma, find
    // gives npos and the whole text is kept.
    const fs::path icon_file = unquote_trimmed(std::string_view(icon).substr(0, icon.find(',')));
    if (!icon_file.empty() && is_executable_file(icon_file)) return icon_file;
    return std::nullopt;
}

// A failed removal is only logged, so it never changes the result of the extraction.
void remove_private_folder(const fs::path& folder) {
    platform::log_failure(base::remove_path_if_exists(folder), "[extract] removing {}", folder.string());
}

// Removes whatever is at the destination and creates its parent folders.
std::expected<void, std::string> clear_destination(const fs::path& destination) {
    if (auto removed = base::remove_path_if_exists(destination); !removed) return removed;
    std::error_code ec;
    // A bare file name has no parent, and there is nothing to create.
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return std::unexpected(base::error_text(ec));
    }
    return {};
}

// A fresh folder of this user's only, beside the destination on the same file system.
std::expected<fs::path, std::string> make_private_folder(const fs::path& destination) {
    // The parent must exist already, which clear_destination sees to.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // For "/m/car" the pattern is "/m/.car.extract-XXXXXX". mkdtemp writes the real name over the
    // six X in place, so the string must be writable and holds the created path afterwards.
    std::string pattern = (parent / ("." + destination.filename().string() + ".extract-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::error_text({errno, std::generic_category()}));
    return fs::path(pattern);
}

// How an archiver ended by itself. A non-zero exit code is not yet an error here; extract_into
// weighs it against the files found.
struct ToolEnd {
    int exit_code = 0;
    std::string error_output;
};

// Without a drag, as in a conversion, nothing can be superseded.
bool stale(const ExtractionDrag* drag) { return drag && drag->superseded(); }

// Bytes of the files in the folder (links not followed), stopping once past the ceiling.
bool past_ceiling(const fs::path& folder) {
    // Other failures, such as a link or an unreadable folder, do not stop the running archiver;
    // the walk after its end reports them. The message text is what tells the cases apart, so both
    // places must use the same constant.
    auto tree = walk_extracted_tree(folder);
    return !tree && tree.error() == extraction_too_large_message;
}

// Runs the archiver into the private folder, polling every 100 ms for a newer drag and for the
// ceiling; the archiver and everything it started are ended on either.
std::expected<ToolEnd, std::string> run_archiver(const Archiver& archiver, const fs::path& archive,
                                                 const fs::path& folder, const ExtractionDrag* drag) {
    auto started = platform::start_process(
        {archiver.program, archiver_arguments(archiver, archive, folder), platform::ChildOutput::Capture, std::nullopt});
    if (!started) return std::unexpected("无法启动" + archiver.label + "：" + started.error().message);
    // Both outputs are drained from the start, or an archiver that prints much would block on a
    // full pipe and never end.
    PipeDrain out(std::move(started->stdout_pipe), archiver_output_limit);
    PipeDrain err(std::move(started->stderr_pipe), archiver_output_limit);
    const auto& process = started->process;
    for (;;) {
        // Checked before the first wait too, so a drag that is already superseded ends the
        // archiver at once.
        if (stale(drag)) {
            base::kill_process_tree(process);
            return std::unexpected(std::string(extraction_cancelled_message));
        }
        if (past_ceiling(folder)) {
            base::kill_process_tree(process);
            return std::unexpected(std::string(extraction_too_large_message));
        }
        // No check follows the end of the process; what was written since the last one is caught
        // by the walk in extract_into.
        if (wait_for_end(process, poll_interval)) break;
    }
    const auto code = platform::wait_for_exit(process);
    if (!code) return std::unexpected("无法读取" + archiver.label + "状态：" + code.error());
    // The standard output is thrown away; only the error output goes into messages.
    out.finish();
    return ToolEnd{*code, err.finish()};
}

// What the folder holds, to tell whether a writer is still at work: the number of files and
// their bytes; none when the folder cannot be walked.
struct OutputSnapshot {
    // Keeps a folder that could not be walked apart from one that holds nothing.
    bool readable = false;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const OutputSnapshot&) const = default;
};

OutputSnapshot output_snapshot(const fs::path& folder) {
    auto tree = walk_extracted_tree(folder);
    // A walk that meets a link or passes the ceiling counts as unreadable too.
    if (!tree) return {};
    return {true, tree->files.size(), tree->bytes};
}

// 360zip may end before it has written anything. A drag takes the first file; a conversion
// waits until the output stayed unchanged over two checks.
std::expected<void, std::string> wait_for_late_output(const fs::path& folder, const ExtractionDrag* drag) {
    // 300 s at 200 ms each make 1500 checks.
    const auto checks = late_output_limit / late_output_interval;
    OutputSnapshot previous;
    int unchanged = 0;
    for (long check = 0; check < checks; ++check) {
        if (stale(drag)) return std::unexpected(std::string(extraction_cancelled_message));
        // Until a first file appears, the count of unchanged checks does not start.
        if (folder_has_any_file(folder)) {
            if (drag) return {};
            const OutputSnapshot now = output_snapshot(folder);
            // The first snapshot differs from the unreadable initial one. With snapshots A, B, B,
            // B the count runs 0, 0, 1, 2, so three equal ones in a row are needed; any change
            // starts again at 0.
            unchanged = (now.readable && now == previous) ? unchanged + 1 : 0;
            if (unchanged >= 2) return {};
            previous = now;
        }
        pause_for_late_output();
    }
    // Running out of time is no error here: the caller's walk judges whatever the folder holds.
    return {};
}

std::expected<void, std::string> extract_into(const Archiver& archiver, const fs::path& archive,
                                              const fs::path& folder, const ExtractionDrag* drag) {
    auto ended = run_archiver(archiver, archive, folder, drag);
    if (!ended) return std::unexpected(ended.error());
    // The other archivers are taken to have finished writing when their process ends.
    if (archiver.kind == ArchiverKind::Zip360) {
        if (auto waited = wait_for_late_output(folder, drag); !waited) return waited;
    }
    // This walk decides over drags as well: a link or too many bytes fails the extraction whatever
    // the exit code was.
    auto tree = walk_extracted_tree(folder);
    if (!tree) return std::unexpected(tree.error());
    const bool extracted = !tree->files.empty();
    // A drag only reads the files, so whatever arrived is used; a conversion deletes the source
    // archive afterwards and must not take a damaged or partial extraction for the whole.
    if (extracted && (drag || ended->exit_code == 0)) return {};
    // Tested before the empty folder is reported, so the archiver's own reason wins over the
    // general message.
    if (ended->exit_code != 0) {
        // The output may hold bytes that are not valid UTF-8. If nothing but blanks is left, the
        // exit code stands in, as in "7-Zip解压模型包失败：2".
        const std::string text(platform::trim_unicode(base::lossy_utf8(ended->error_output)));
        return std::unexpected(archiver.label + "解压模型包失败：" +
                               (text.empty() ? std::to_string(ended->exit_code) : text));
    }
    // Left for an archiver that exited with 0 and wrote no file.
    return std::unexpected(std::string("压缩包中没有可转换的文件。"));
}

// Short forms such as ".tgz" do not match and get no second pass.
bool is_compressed_tar_name(const fs::path& archive) {
    const std::string name = ascii_lower(archive.filename().string());
    return name.ends_with(".tar.gz") || name.ends_with(".tar.bz2") || name.ends_with(".tar.xz");
}

// The tar file that is the only entry of the folder.
std::optional<fs::path> lone_tar(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder and an empty one both give none.
    if (ec || it == fs::directory_iterator()) return std::nullopt;
    // Path and type are taken before the iterator moves on, because the entry is gone afterwards.
    const fs::path only = it->path();
    // The link itself is looked at, so a link named like a tar does not count as one.
    const bool file = it->symlink_status(ec).type() == fs::file_type::regular;
    // A second entry means that this is not just a wrapped tar, and the folder is used as it is.
    if (it.increment(ec); ec || it != fs::directory_iterator()) return std::nullopt;
    if (!file || base::lowercase_extension(only) != "tar") return std::nullopt;
    return only;
}

}  // namespace

// Keeps the paths it replaces, so nested seams must end in reverse order to bring the first ones
// back.
ScopedArchiverFixedPaths::ScopedArchiverFixedPaths(ArchiverFixedPaths paths) {
    std::lock_guard lock(seam_mutex());
    previous_ = std::exchange(fixed_paths_in_force(), std::move(paths));
}

ScopedArchiverFixedPaths::~ScopedArchiverFixedPaths() {
    std::lock_guard lock(seam_mutex());
    fixed_paths_in_force() = std::move(previous_);
}

ScopedLateOutputPause::ScopedLateOutputPause(std::function<void(std::chrono::milliseconds)> pause) {
    std::lock_guard lock(seam_mutex());
    late_output_pause() = std::move(pause);
}

// Goes back to the real sleep, not to an earlier function: ending an inner seam also ends an outer
// one.
ScopedLateOutputPause::~ScopedLateOutputPause() {
    std::lock_guard lock(seam_mutex());
    late_output_pause() = nullptr;
}

std::vector<fs::path> path_folders() {
    std::vector<fs::path> folders;
    const char* raw = std::getenv("PATH");
    // An unset PATH gives no folders, and the searches go on with their fixed places.
    if (raw == nullptr) return folders;
    std::string_view rest(raw);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        // A shell reads an empty part as the current folder; skipping it keeps that folder out of
        // the search. "/a::/b" gives "/a" and "/b".
        if (!part.empty()) folders.emplace_back(std::string(part));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::optional<fs::path> find_archiver_executable(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& keywords,
                                                 const std::vector<std::string>& fixed_paths) {
    for (const auto& folder : path_folders())
        for (const auto& name : names)
            if (is_executable_file(folder / name)) return folder / name;
    for (const auto& fixed : fixed_paths)
        if (is_executable_file(fixed)) return fs::path(fixed);
    static constexpr std::string_view uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    static constexpr std::string_view uninstall_32 =
        "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::array<std::pair<platform::RegistryRoot, std::string_view>, 3> roots{{
        {platform::RegistryRoot::LocalMachine, uninstall},
        {platform::RegistryRoot::LocalMachine, uninstall_32},
        {platform::RegistryRoot::CurrentUser, uninstall},
    }};
    // An entry that matches by name but leads to no executable file does not end the search.
    for (const auto& [root, key] : roots) {
        for (const auto& subkey : platform::list_registry_subkeys(root, key)) {
            const std::string path = std::string(key) + "\\" + subkey.name;
            if (auto found = archiver_of_uninstall_entry(root, path, names, keywords)) return found;
        }
    }
    return std::nullopt;
}

namespace {

// Which program answers to the RAR names: WinRAR's own, RARLAB's console tools, or unrar-free
// (which Debian installs under the name `unrar` through its alternatives).
ArchiverKind rar_kind_of(const fs::path& program) {
    const std::string name = ascii_lower(program.filename().string());
    // Covers UnRAR.exe as well, which then gets the WinRAR switches.
    if (name.ends_with(".exe")) return ArchiverKind::WinRar;
    std::error_code ec;
    // Follows the chain of links to the real file, since the name `unrar` alone does not tell the
    // two apart. If that fails, the RARLAB switches are used.
    const fs::path resolved = fs::canonical(program, ec);
    if (!ec && resolved.filename() == "unrar-free") return ArchiverKind::UnrarFree;
    return ArchiverKind::RarLab;
}

}  // namespace

std::optional<Archiver> choose_archiver(const fs::path& archive) {
    if (auto seven_zip = find_seven_zip()) return Archiver{ArchiverKind::SevenZip, *seven_zip, "7-Zip"};
    // For other extensions bsdtar is passed over even when it is installed.
    if (system_tar_reads(base::lowercase_extension(archive))) {
        if (auto tar = find_system_tar()) return Archiver{ArchiverKind::SystemTar, *tar, "系统归档工具"};
    }
    if (auto found = find_archiver_executable({"Bandizip.exe", "bz.exe"}, {"bandizip"},
                                              {"C:\\Program Files\\Bandizip\\Bandizip.exe",
                                               "C:\\Program Files (x86)\\Bandizip\\Bandizip.exe"}))
        return Archiver{ArchiverKind::Bandizip, *found, "Bandizip"};
    // The label stays "WinRAR" for all three RAR kinds; only the kind selects the switches.
    if (auto found = find_archiver_executable({"WinRAR.exe", "UnRAR.exe", "unrar", "rar"}, {"winrar"},
                                              {"C:\\Program Files\\WinRAR\\WinRAR.exe",
                                               "C:\\Program Files (x86)\\WinRAR\\WinRAR.exe"}))
        return Archiver{rar_kind_of(*found), *found, "WinRAR"};
    // Both keywords must be in the display name, as "360" alone would also match other programs
    // carrying that number.
    if (auto found = find_archiver_executable({"360zip.exe"}, {"360", "压缩"},
                                              {"C:\\Program Files\\360\\360zip\\360zip.exe",
                                               "C:\\Program Files (x86)\\360\\360zip\\360zip.exe"}))
        return Archiver{ArchiverKind::Zip360, *found, "360压缩"};
    return std::nullopt;
}

// Each element reaches the program as one argument, so a path with blanks needs no quotes. The -y
// switches answer questions in advance, since nobody is there to reply.
std::vector<std::string> archiver_arguments(const Archiver& archiver, const fs::path& archive,
                                            const fs::path& destination) {
    const std::string from = archive.string();
    const std::string to = destination.string();
    switch (archiver.kind) {
    case ArchiverKind::SevenZip:
        // 7-Zip wants the folder directly after -o, without a blank.
        return {"x", "-y", "-o" + to, from};
    case ArchiverKind::SystemTar:
        return {"-xf", from, "-C", to};
    case ArchiverKind::Bandizip:
        return {"x", "-y", "-o:" + to, from};
    case ArchiverKind::WinRar:
        // -ibck keeps WinRAR in the background and -inul turns its messages off.
        return {"x", "-ibck", "-inul", "-y", from, to};
    // Both take the destination as the last argument ending in a slash.
    case ArchiverKind::RarLab:
        return {"x", "-inul", "-y", from, to + "/"};
    case ArchiverKind::UnrarFree:
        return {"-x", "-f", from, to + "/"};
    case ArchiverKind::Zip360:
        return {"-X", from, to};
    }
    return {};
}

bool folder_has_any_file(const fs::path& folder) {
    // Going on past unreadable folders leaves a file as the only thing that stops the walk, which
    // the return below relies on.
    const auto skip_unlisted = [](const std::error_code&) { return true; };
    const auto visit = [](const fs::path&, fs::file_type type, const std::error_code& ec) {
        if (ec || type == fs::file_type::symlink) return WalkAction::Next;
        return type == fs::file_type::directory ? WalkAction::Enter : WalkAction::Stop;
    };
    // Stopped exactly when a file was met.
    return !walk_without_links(folder, skip_unlisted, visit);
}

std::expected<void, std::string> extract_archive_with_installed_tool(const fs::path& archive,
                                                                     const fs::path& destination,
                                                                     std::optional<ExtractionDrag> drag) {
    // Comes before the choice of an archiver, so the old content is gone even when none is found
    // or the extraction fails.
    if (auto cleared = clear_destination(destination); !cleared) return cleared;
    const auto archiver = choose_archiver(archive);
    if (!archiver) return std::unexpected(std::string(no_archive_extractor_message));
    // An absolute archive path can never be read as one of the archiver's switches.
    std::error_code ec;
    const fs::path source = fs::absolute(archive, ec);
    if (ec) return std::unexpected(base::error_text(ec));
    auto made = make_private_folder(destination);
    if (!made) return std::unexpected(made.error());
    fs::path folder = std::move(*made);
    // Points into the parameter, which outlives both runs.
    const ExtractionDrag* for_drag = drag ? &*drag : nullptr;
    auto extracted = extract_into(*archiver, source, folder, for_drag);
    // 7-Zip takes off one layer at a time: a compressed tar gives the tar, which is unpacked in turn.
    const auto inner = extracted && archiver->kind == ArchiverKind::SevenZip && is_compressed_tar_name(source)
                           ? lone_tar(folder)
                           : std::nullopt;
    if (inner) {
        // The second run gets its own folder, so the tar itself does not end up in the
        // destination.
        auto second = make_private_folder(destination);
        if (second) extracted = extract_into(*archiver, *inner, *second, for_drag);
        else extracted = std::unexpected(second.error());
        // Only now, because the second run read the tar from this folder.
        remove_private_folder(folder);
        // The second folder takes over for the steps below. If it could not be made, the old path
        // stays and its removal further down finds nothing left.
        if (second) folder = std::move(*second);
    }
    if (extracted) {
        // Something that appeared at the destination meanwhile makes this fail instead of being
        // overwritten.
        if (auto moved = base::rename_no_replace(folder, destination); !moved)
            extracted = std::unexpected(base::error_text(moved.error()));
    }
    // After a successful rename the private name no longer exists, so only failures need the
    // removal.
    if (!extracted) remove_private_folder(folder);
    return extracted;
}

}  // namespace vantorel::library
