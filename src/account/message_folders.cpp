/*
 * Works the folder out anew on each call, so a changed environment variable takes effect at the
 * next use.
 */
#include "account/message_folders.hpp"

#include <cstdlib>
#include <string_view>

#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

std::filesystem::path messages_directory() {
    if (const char* value = std::getenv("VANTOREL_MESSAGES_DIR")) {
        const std::string_view text(value);
        if (platform::is_valid_utf8(text) && !platform::trim_unicode(text).empty()) return std::filesystem::path(text);
    }
    const std::filesystem::path settings = base::manager_settings_path();
    // A bare file name has an empty parent, which would make the image folder relative to the
    // working directory.
    if (settings.has_parent_path()) return settings.parent_path();
    return base::manager_config_dir();
}

std::filesystem::path message_images_dir() { return messages_directory() / "message-images"; }

}  // namespace vantorel::account
