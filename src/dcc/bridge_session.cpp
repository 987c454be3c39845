#include "dcc/bridge_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/random_hex.hpp"
#include "dcc/dcc_states.hpp"
#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::dcc {

namespace {

// The token's folder, private to this user: created 0700 with its missing ancestors, or an
// existing one tightened to 0700. A symbolic link in its place is refused (the token would land
// wherever it points). The system's text on failure.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(base::error_text(error));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(platform::errno_text(errno));
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(platform::errno_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(platform::errno_text(errno));
    return {};
}

}  // namespace

std::filesystem::path bridge_session_token_path() { return base::manager_config_dir() / "bridge" / "session-token.dpapi"; }

std::filesystem::path legacy_bridge_session_token_path() {
    return base::manager_config_dir() / "bridge" / "session-token";
}

std::expected<void, std::string> init_bridge_session_token() {
    auto& shared = dcc::bridge_session_token();
    if (!shared.get()) {
        if (auto fresh = base::random_hex_32()) shared.set_once(std::move(*fresh));
    }
    const auto token = shared.get();
    if (!token) return std::unexpected(std::string("Bridge 会话令牌初始化失败。"));

    const auto path = bridge_session_token_path();
    if (auto folder = make_private_folder(path.parent_path()); !folder)
        return std::unexpected("无法创建 Bridge 安全目录：" + folder.error());

    // The token is protected by where it lies: a 0600 file of this user in a 0700 folder of this
    // user, which every reader checks. Renamed over the target: a symbolic link planted at the
    // token's path is replaced, not followed.
    base::AtomicWriteOptions private_file;
    private_file.mode = 0600;
    if (auto written = base::write_file_atomically(path, *token, private_file); !written)
        return std::unexpected("无法写入 Bridge 会话令牌：" + written.error());

    std::error_code error;
    const auto legacy = legacy_bridge_session_token_path();
    if (std::filesystem::is_regular_file(legacy, error)) {
        if (!std::filesystem::remove(legacy, error) && error)
            return std::unexpected("无法移除旧版 Bridge 会话令牌：" + base::error_text(error));
    }
    return {};
}

}  // namespace vantorel::dcc
