// The account session's stores: the access token in memory, the refresh token file (protected
// for the current user) and the device id file, and the one step that takes tokens out of a web
// API reply and stores them. Nothing here touches the network.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vantorel::account {

// credentials/client-refresh-token.dat in the configuration folder.
std::filesystem::path refresh_token_path();

// client-device-id in the configuration folder.
std::filesystem::path client_device_id_path();

// A copy of the access token in memory; empty without a session or when the cache is unusable.
std::string cached_client_access_token();

// Empties the in-memory access token (overwriting it first); an unusable cache is passed over.
void clear_access_token();

// Deletes one file; the system's error on failure.
using FileRemover = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

// Deletes the refresh token file when it is a regular file; a missing file is success. Failure:
// "无法删除本地刷新令牌：" and the system's error text. `remove` replaces the deletion (tests).
std::expected<void, std::string> delete_stored_refresh_token();
std::expected<void, std::string> delete_stored_refresh_token(const FileRemover& remove);

// After trimming: 48 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_refresh_token(std::string_view text);

// After trimming: 32 to 4096 bytes without space, tab, line feed, form feed or carriage return.
bool is_valid_access_token(std::string_view text);

// Takes `accessToken` and `refreshToken` out of a reply's `data`: false when `data` is no object
// or holds neither; otherwise both must be there and well formed. The trimmed access token
// replaces the cache first, then the refresh token is protected and written over the token file
// (the cache is cleared again when that fails); on success both members are removed, `data`
// gains `authenticated` true and the answer is true.
std::expected<bool, std::string> store_session_tokens(nlohmann::json& data);

// The stored refresh token: none when there is no file or it holds a malformed token; a message
// when the file cannot be read or decrypted.
std::expected<std::optional<std::string>, std::string> load_stored_refresh_token();

// The stored device id (64 hexadecimal digits in either case, as stored), or a new one of 64
// lower-case digits from the system's random source, written in place of whatever was there.
std::expected<std::string, std::string> load_or_create_client_device_id();

// True for exactly 64 characters 0-9, a-f, A-F.
bool is_client_device_id(std::string_view text);

}  // namespace vantorel::account
