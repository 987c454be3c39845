/*
 * Answers name questions by reading image names from the platform's process table; the search by
 * name applies the check for one process to the listed ids until one matches.
 */
#include "base/process_query.hpp"

#include <algorithm>

#include "platform/process_table.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

bool is_process_running_by_name(std::string_view image_name) {
    if (image_name.empty()) return true;
    return std::ranges::any_of(platform::list_process_ids(), [&](pid_t pid) { return is_process_running_with_name(pid, image_name); });
}

bool is_process_running_with_name(pid_t pid, std::string_view image_name) {
    const auto found = platform::process_image_name(pid);
    // Liveness is asked last, only for a process whose name has matched.
    return found && platform::image_name_matches(*found, image_name) && platform::process_is_live(pid);
}

std::optional<std::string> process_exe_name_lowercase(pid_t pid) {
    const auto found = platform::process_image_name(pid);
    if (!found || found->name.empty() || !platform::is_valid_utf8(found->name)) return std::nullopt;
    return platform::ascii_lowercase(found->name);
}

}  // namespace vantorel::base
