// The account session's stores used when signing out locally: the access token in memory and the
// refresh token file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace vantorel::account {

// credentials/client-refresh-token.dat in the configuration folder.
std::filesystem::path refresh_token_path();

// Empties the in-memory access token (overwriting it first); an unusable cache is passed over.
void clear_access_token();

// Deletes one file; the system's error on failure.
using FileRemover = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

// Deletes the refresh token file when it is a regular file; a missing file is success. Failure:
// "无法删除本地刷新令牌：" and the system's error text. `remove` replaces the deletion (tests).
std::expected<void, std::string> delete_stored_refresh_token();
std::expected<void, std::string> delete_stored_refresh_token(const FileRemover& remove);

}  // namespace vantorel::account
