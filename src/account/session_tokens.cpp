#include "account/session_tokens.hpp"

#include <algorithm>

#include "account/account_states.hpp"
#include "base/file_io.hpp"
#include "base/folder_layout.hpp"

namespace vantorel::account {

std::filesystem::path refresh_token_path() {
    return base::manager_config_dir() / "credentials" / "client-refresh-token.dat";
}

void clear_access_token() {
    auto cache = account::client_access_token_cache().lock();
    if (!cache) return;
    std::string& token = **cache;
    std::fill(token.begin(), token.end(), '\0');
    token.clear();
    token.shrink_to_fit();
}

std::expected<void, std::string> delete_stored_refresh_token() {
    return delete_stored_refresh_token([](const std::filesystem::path& file) -> std::expected<void, std::error_code> {
        std::error_code error;
        if (!std::filesystem::remove(file, error) && error) return std::unexpected(error);
        return {};
    });
}

std::expected<void, std::string> delete_stored_refresh_token(const FileRemover& remove) {
    const auto path = refresh_token_path();
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return {};
    if (auto removed = remove(path); !removed) return std::unexpected("无法删除本地刷新令牌：" + base::error_text(removed.error()));
    return {};
}

}  // namespace vantorel::account
