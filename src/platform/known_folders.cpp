#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/unicode_text.hpp"

namespace vantorel::platform {
namespace {

bool usable_folder_text(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !text.empty() && text.front() == '/' && is_valid_utf8(text);
}

std::filesystem::path password_entry_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        usable_folder_text(found->pw_dir)) {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); usable_folder_text(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); usable_folder_text(home)) return std::filesystem::path(home) / ".config";
    return password_entry_home() / ".config";
}

std::filesystem::path user_programs_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); usable_folder_text(xdg))
        return std::filesystem::path(xdg) / "Programs";
    if (const char* home = std::getenv("HOME"); usable_folder_text(home))
        return std::filesystem::path(home) / ".local" / "share" / "Programs";
    return password_entry_home() / ".local" / "share" / "Programs";
}

}  // namespace vantorel::platform
