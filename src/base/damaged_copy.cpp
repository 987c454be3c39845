/*
 * Saves bytes into a new sibling of a state file, trying numbered names until one is free, and
 * flushes them before reporting success.
 */
#include "base/damaged_copy.hpp"

#include <fcntl.h>

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::base {

std::expected<void, std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes) {
    const std::string base = fmt::format("{}.damaged-{}", path.filename().string(), unix_time_seconds());
    for (unsigned attempt = 1;; ++attempt) {
        const std::filesystem::path copy = path.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
        // O_EXCL makes the check and the creation one step, so an earlier copy is not overwritten:
        // if x.damaged-100 is taken, x.damaged-100-2 is tried next.
        auto file = open_file(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!file) {
            if (file.error() == std::errc::file_exists) continue;
            return std::unexpected(error_text(file.error()));
        }
        auto written = write_all(file->get(), copy, bytes);
        if (written) written = sync_fd(file->get(), copy);
        // The close is checked too, since some file systems report a failed write only then.
        if (written) written = file->close();
        if (!written) {
            std::error_code ignored;
            std::filesystem::remove(copy, ignored);
            return std::unexpected(error_text(written.error()));
        }
        return {};
    }
}

}  // namespace vantorel::base
