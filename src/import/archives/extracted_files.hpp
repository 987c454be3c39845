// Walks over what an archiver extracted: the files it holds, never through links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::library {

// 8 GiB: the most an extraction may write, counted in bytes of extracted files.
inline constexpr std::uint64_t extracted_bytes_ceiling_default = 8'589'934'592ULL;
inline constexpr const char* extraction_too_large_message = "压缩包解压内容超过 8 GB，已取消转换。";
inline constexpr const char* extraction_link_message = "压缩包包含链接文件，无法安全转换为 ZIP。";

// The ceiling in force (the default, or a test's).
std::uint64_t extracted_bytes_ceiling();

// Test seam: lowers the ceiling while it lives.
class ScopedExtractedBytesCeiling {
public:
    explicit ScopedExtractedBytesCeiling(std::uint64_t bytes);
    ~ScopedExtractedBytesCeiling();
    ScopedExtractedBytesCeiling(const ScopedExtractedBytesCeiling&) = delete;
    ScopedExtractedBytesCeiling& operator=(const ScopedExtractedBytesCeiling&) = delete;

private:
    std::uint64_t previous_;
};

// The regular files below the folder (depth first with an explicit stack, links never followed),
// sorted component by component, so "a/b" comes before "a-b". Messages: "读取解压目录失败：" or
// "读取解压文件信息失败：" + the system's text; a symbolic link, device, FIFO or socket gives
// extraction_link_message; more bytes than the ceiling extraction_too_large_message; no file at
// all "压缩包中没有可转换的文件。". Entries that vanish while listing are skipped.
std::expected<std::vector<std::filesystem::path>, std::string> collect_extracted_files(
    const std::filesystem::path& folder);

// What a walk does with an entry it met.
enum class WalkAction { Next, Enter, Stop };

// Walks the folder depth first with an explicit stack, never through links. `visit` gets each
// entry's path and its own type (file_type::none with the error when that cannot be read) and
// answers what to do; a folder entered that cannot be listed goes to `unlisted`, which answers
// whether to go on. False when the walk was stopped.
bool walk_without_links(const std::filesystem::path& folder,
                        const std::function<bool(const std::error_code&)>& unlisted,
                        const std::function<WalkAction(const std::filesystem::path&, std::filesystem::file_type,
                                                       const std::error_code&)>& visit);

// What a walk of an extraction folder found, without the sorting and the empty check.
struct ExtractedTree {
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;  // saturating sum of the files' lengths
};

// The walk of collect_extracted_files, with the same messages except the one for no file.
std::expected<ExtractedTree, std::string> walk_extracted_tree(const std::filesystem::path& folder);

}  // namespace vantorel::library
