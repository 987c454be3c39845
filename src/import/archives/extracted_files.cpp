/*
 * Walks an extracted folder and checks what it holds. A general walk hands each entry to a
 * callback that chooses to go on, enter or stop; the stricter walk builds on it, adding up bytes
 * and refusing anything but folders and regular files. The collecting function sorts that walk's
 * files and treats an empty result as an error. The byte ceiling is one atomic value for the whole
 * process, which a scoped object can replace for a time.
 */
#include "import/archives/extracted_files.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>

#include "base/file_io.hpp"


namespace vantorel::library {

namespace {

std::atomic<std::uint64_t>& ceiling_value() {
    static std::atomic<std::uint64_t> value{extracted_bytes_ceiling_default};
    return value;
}

std::string io_text(const std::error_code& ec) { return base::error_text(ec); }

}  // namespace

std::uint64_t extracted_bytes_ceiling() { return ceiling_value().load(); }

// Swaps and remembers the old value in one atomic step; nested objects must end in reverse order.
ScopedExtractedBytesCeiling::ScopedExtractedBytesCeiling(std::uint64_t bytes)
    : previous_(ceiling_value().exchange(bytes)) {}

ScopedExtractedBytesCeiling::~ScopedExtractedBytesCeiling() { ceiling_value().store(previous_); }

bool walk_without_links(const std::filesystem::path& folder,
                        const std::function<bool(const std::error_code&)>& unlisted,
                        const std::function<WalkAction(const std::filesystem::path&, std::filesystem::file_type,
                                                       const std::error_code&)>& visit) {
    namespace fs = std::filesystem;
    // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack.
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) {
            // The callback decides whether an unreadable folder ends the walk or is passed over;
            // this includes the starting folder.
            if (!unlisted(ec)) return false;
            continue;
        }
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code status_ec;
            // Reports a link as a link, not as its target.
            const auto type = it->symlink_status(status_ec).type();
            switch (visit(it->path(), status_ec ? fs::file_type::none : type, status_ec)) {
            case WalkAction::Next:
                break;
            case WalkAction::Enter:
                // Opened only after the current folder is done. Visitors must not answer Enter for
                // a link, as opening it would lead to its target.
                stack.push_back(it->path());
                break;
            case WalkAction::Stop:
                return false;
            }
        }
    }
    return true;
}

std::expected<ExtractedTree, std::string> walk_extracted_tree(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    ExtractedTree tree;
    std::string failure;
    // Read once, so a change during the walk has no effect on it.
    const std::uint64_t ceiling = extracted_bytes_ceiling();
    const auto unlisted = [&](const std::error_code& ec) {
        failure = "读取解压目录失败：" + io_text(ec);
        // Unlike folder_has_any_file, one unreadable folder fails this walk, since its content
        // would go unchecked.
        return false;
    };
    const auto visit = [&](const fs::path& path, fs::file_type type, const std::error_code& ec) {
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) return WalkAction::Next;  // gone meanwhile
            failure = "读取解压文件信息失败：" + io_text(ec);
            return WalkAction::Stop;
        }
        if (type == fs::file_type::directory) return WalkAction::Enter;
        if (type != fs::file_type::regular) {  // links, devices, FIFOs and sockets never reach a package
            failure = extraction_link_message;
            return WalkAction::Stop;
        }
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (size_ec) {
            failure = "读取解压文件信息失败：" + io_text(size_ec);
            return WalkAction::Stop;
        }
        // Stays at the maximum instead of wrapping: at 5 below it, a file of 10 bytes would
        // otherwise bring the sum round to 4 and under the ceiling.
        tree.bytes = size > std::numeric_limits<std::uint64_t>::max() - tree.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : tree.bytes + size;
        // A total equal to the ceiling still passes.
        if (tree.bytes > ceiling) {
            failure = extraction_too_large_message;
            return WalkAction::Stop;
        }
        tree.files.push_back(path);
        return WalkAction::Next;
    };
    // Each path that stops the walk has filled in the failure text before.
    if (!walk_without_links(folder, unlisted, visit)) return std::unexpected(std::move(failure));
    return tree;
}

std::expected<std::vector<std::filesystem::path>, std::string> collect_extracted_files(
    const std::filesystem::path& folder) {
    auto tree = walk_extracted_tree(folder);
    if (!tree) return std::unexpected(tree.error());
    // The walk follows the order of the file system, which may differ between runs; sorting makes
    // the result repeatable.
    auto files = std::move(tree->files);
    // std::filesystem::path compares component by component.
    std::ranges::sort(files);
    if (files.empty()) return std::unexpected(std::string("压缩包中没有可转换的文件。"));
    return files;
}

}  // namespace vantorel::library
