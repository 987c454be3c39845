#include "platform/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/errno_text.hpp"
#include "platform/known_folders.hpp"

namespace vantorel::platform {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path user_cache_dir() {
    if (auto named = absolute_variable("XDG_CACHE_HOME")) return *named;
    if (auto home = absolute_variable("HOME")) return *home / ".cache";
    // The roaming folder is "<home>/.config" when nothing better is known; its sibling ".cache".
    return roaming_app_data_dir().parent_path() / ".cache";
}

std::filesystem::path system_temp_dir() {
    if (auto named = absolute_variable("TMPDIR")) return *named;
    return "/tmp";
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) return std::unexpected(error.message());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected("文件夹不属于当前用户：" + folder.string());
    return {};
}

}  // namespace vantorel::platform
