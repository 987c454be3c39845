/*
 * Brings the stored status of a linked record in line with what is on disk now, changing the
 * record in memory only; storing it is left to the caller.
 */
#include "library/store/link_status.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/unicode_text.hpp"

namespace vantorel::library {

void refresh_link_status(LocalResourceFile& record) {
    if (platform::trim_unicode(record.import_mode) != "link") return;
    const std::string path(platform::trim_unicode(record.file_path));
    std::error_code error;
    const auto status = std::filesystem::status(path, error);  // follows links
    // A dangling symbolic link and an empty path both count as missing.
    if (error || !std::filesystem::exists(status)) {
        record.import_status = "missing";
        record.import_issue = missing_link_issue;
        return;
    }
    // Only the status set above is undone, so another status and its issue text survive.
    if (record.import_status == "missing") {
        record.import_status = "ready";
        record.import_issue.clear();
    }
}

}  // namespace vantorel::library
