// Unpacking archives with an archiver installed on this computer (7-Zip, bsdtar, Bandizip,
// WinRAR or 360zip), for the model and material archives the program cannot read itself.
//
// The archiver never writes into the destination directly: it runs into a fresh private folder
// (mode 0700) beside the destination, which is checked after the archiver ended (no link,
// device, FIFO or socket; at most the extraction ceiling of bytes) and only then renamed onto
// the destination. Whatever goes wrong, the private folder is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::library {

inline constexpr const char* no_archive_extractor_message =
    "NO_CONTROLLED_ARCHIVE_EXTRACTOR: 未检测到可自动解压此压缩包的工具。请安装 7-Zip、360 压缩、Bandizip 或 WinRAR。";
inline constexpr const char* extraction_cancelled_message = "解压已被新的拖拽取消。";

// WinRAR's place in the order is taken on Linux by RARLAB's console `unrar` / `rar` (the RarLab
// kind) or by Debian's `unrar-free` (installed as `unrar`), which take other switches.
enum class ArchiverKind { SevenZip, SystemTar, Bandizip, WinRar, RarLab, UnrarFree, Zip360 };

struct Archiver {
    ArchiverKind kind;
    std::filesystem::path program;
    std::string label;  // the name used in messages
};

// The Linux places of 7-Zip and bsdtar looked at after the folders of PATH (tests empty them).
struct ArchiverFixedPaths {
    std::vector<std::filesystem::path> seven_zip{"/usr/bin/7zz", "/usr/bin/7z"};
    std::vector<std::filesystem::path> system_tar{"/usr/bin/bsdtar"};
};

// Test seam: replaces the fixed places while it lives.
class ScopedArchiverFixedPaths {
public:
    explicit ScopedArchiverFixedPaths(ArchiverFixedPaths paths);
    ~ScopedArchiverFixedPaths();
    ScopedArchiverFixedPaths(const ScopedArchiverFixedPaths&) = delete;
    ScopedArchiverFixedPaths& operator=(const ScopedArchiverFixedPaths&) = delete;

private:
    ArchiverFixedPaths previous_;
};

// Test seam: how the wait for 360zip's late output pauses between its checks (a virtual clock).
class ScopedLateOutputPause {
public:
    explicit ScopedLateOutputPause(std::function<void(std::chrono::milliseconds)> pause);
    ~ScopedLateOutputPause();
    ScopedLateOutputPause(const ScopedLateOutputPause&) = delete;
    ScopedLateOutputPause& operator=(const ScopedLateOutputPause&) = delete;
};

// The folders of PATH, split at ":" (empty parts skipped).
std::vector<std::filesystem::path> path_folders();

// The first archiver found, in this order: 7-Zip ("7zz", "7z", "7za" in each folder of PATH, then
// the fixed places; a 7-Zip whose banner reports a version below 21 counts as not found); bsdtar
// (in each folder of PATH, then the fixed place; only for rar, tar, bz2, 7z, gz and xz); Bandizip,
// WinRAR, 360zip (find_archiver_executable). A file counts when it is a regular file with
// execute permission. None when nothing is found.
std::optional<Archiver> choose_archiver(const std::filesystem::path& archive);

// The archiver's arguments for unpacking the archive into the destination.
std::vector<std::string> archiver_arguments(const Archiver& archiver, const std::filesystem::path& archive,
                                            const std::filesystem::path& destination);

// An archiver installed on this computer: each folder of PATH joined with each name; the first
// fixed path that exists; then the uninstall entries (machine-wide 64-bit view, 32-bit view,
// per-user) whose lower-cased `DisplayName` holds every keyword: `InstallLocation` joined with
// each name, else the file of `DisplayIcon` (before its first ",", trimmed, unquoted).
std::optional<std::filesystem::path> find_archiver_executable(const std::vector<std::string>& names,
                                                              const std::vector<std::string>& keywords,
                                                              const std::vector<std::string>& fixed_paths);

// Whether the folder holds, at any depth, an entry that is neither a folder nor a link. Folders
// and entries that cannot be read are skipped; links are never followed.
bool folder_has_any_file(const std::filesystem::path& folder);

// The drag an extraction is made for: a newer drag moves the counter of drags away from the
// token the extraction started with.
struct ExtractionDrag {
    const std::atomic<std::uint64_t>* generation;
    std::uint64_t token;
    bool superseded() const { return generation->load() != token; }
};

// Unpacks the archive into the destination (removed first when anything is there) with the
// first archiver found. A run for a drag gives up with extraction_cancelled_message as soon as
// the drag is superseded, and succeeds whenever any file was extracted; a run without one (a
// conversion) needs the archiver to exit with 0.
// Both stop the archiver when the extracted bytes pass the ceiling. Messages: the system's text
// when the destination cannot be prepared; no_archive_extractor_message; "无法启动" + label + "："
// + the system's text; "无法读取" + label + "状态：" + the system's text; label + "解压模型包失败："
// + the archiver's error output (or its exit code); "压缩包中没有可转换的文件。"; the messages of
// walk_extracted_tree.
std::expected<void, std::string> extract_archive_with_installed_tool(const std::filesystem::path& archive,
                                                                     const std::filesystem::path& destination,
                                                                     std::optional<ExtractionDrag> drag = std::nullopt);

}  // namespace vantorel::library
