#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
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

// The value of one entry of user-dirs.dirs (a line `NAME="value"`, shell quoting), with a leading
// "$HOME" replaced by the home folder; none when the file lacks it or the value is unusable.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name, const std::filesystem::path& home) {
    std::ifstream in(roaming_app_data_dir() / "user-dirs.dirs");
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(in, line)) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (!text.starts_with(name) || text.substr(name.size()).substr(0, 1) != "=") continue;
        text.remove_prefix(name.size() + 1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        if (!is_valid_utf8(text)) continue;
        if (text == "$HOME") found = home;
        else if (text.starts_with("$HOME/")) found = home / std::string(text.substr(6));
        else if (text.starts_with('/')) found = std::filesystem::path(std::string(text));
    }
    return found;
}

std::optional<std::filesystem::path> user_folder(std::string_view xdg_name, std::string_view fallback) {
    const auto home = user_home_dir();
    if (!home) return std::nullopt;
    if (auto named = xdg_user_dir(xdg_name, *home)) return named;
    return *home / std::string(fallback);
}

}  // namespace

std::optional<std::filesystem::path> user_home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> user_documents_dir() { return user_folder("XDG_DOCUMENTS_DIR", "Documents"); }

std::optional<std::filesystem::path> user_desktop_dir() { return user_folder("XDG_DESKTOP_DIR", "Desktop"); }

std::optional<std::filesystem::path> user_downloads_dir() { return user_folder("XDG_DOWNLOAD_DIR", "Downloads"); }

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
