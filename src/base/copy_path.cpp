/*
 * Copies a folder tree or a single file, choosing the copy routine from the source's status and
 * refusing other kinds of source.
 */
#include "base/copy_path.hpp"

#include <system_error>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"

namespace vantorel::base {

std::expected<std::uint64_t, std::string> copy_path(const std::filesystem::path& source,
                                                    const std::filesystem::path& target) {
    std::error_code error;
    const auto status = std::filesystem::status(source, error);
    if (!error && std::filesystem::is_directory(status)) return base::copy_dir_recursive(source, target);
    if (!error && std::filesystem::is_regular_file(status)) {
        // A bare target name such as a.txt has an empty parent, so there is no folder to create
        // before the copy.
        if (const auto parent = target.parent_path(); !parent.empty()) {
            std::filesystem::create_directories(parent, error);
            if (error) return std::unexpected(base::error_text(error));
        }
        return base::copy_file_contents(source, target);
    }
    return std::unexpected(std::string("路径不存在或不可读取"));
}

}  // namespace vantorel::base
