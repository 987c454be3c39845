// The account session's stores: the access token in memory, the refresh token in the user's
// keyring (the Secret Service; where none answers, a file that only the user can read) and the
// device id file, and the one step that takes tokens out of a web API reply and stores them.
// Nothing here touches the network.
//
// The refresh token file, credentials/client-refresh-token.dat, is used only while no keyring
// answers: the folder is 0700 and the file 0600, both the user's own, neither followed when it is
// a link, and a file of another owner or readable by others is refused. It holds the plain token,
// so it is protected by its permissions alone. A file of earlier versions (the token encrypted
// under a key kept in the same folder) is read once and its token moved into the keyring, or
// rewritten in the plain form when no keyring answers.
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

// credentials/client-refresh-token.dat in the configuration folder: the token file.
std::filesystem::path refresh_token_path();

// client-device-id in the configuration folder.
std::filesystem::path client_device_id_path();

// A copy of the access token in memory; empty without a session or when the cache is unusable.
std::string cached_client_access_token();

// Empties the in-memory access token (overwriting it first); an unusable cache is passed over.
void clear_access_token();

// Deletes one file; the system's error on failure.
using FileRemover = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

// Removes the keyring's item and the token file (when it is a regular file or a link); none of
// them stored is success, and so is a keyring that does not answer. Failure:
// "无法删除本地刷新令牌：" and the cause. `remove` replaces the file's deletion (tests).
std::expected<void, std::string> delete_stored_refresh_token();
std::expected<void, std::string> delete_stored_refresh_token(const FileRemover& remove);

// After trimming: 48 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_refresh_token(std::string_view text);

// After trimming: 32 to 4096 bytes without space, tab, line feed, form feed or carriage return.
bool is_valid_access_token(std::string_view text);

// Takes `accessToken` and `refreshToken` out of a reply's `data`: false when `data` is no object
// or holds neither; otherwise both must be there and well formed. The trimmed access token
// replaces the cache first, then the refresh token is stored in the keyring (a token file left
// from before is removed) or, when no keyring answers, written over the token file; the cache is
// cleared again when that fails. On success both members are removed, `data` gains
// `authenticated` true and the answer is true.
std::expected<bool, std::string> store_session_tokens(nlohmann::json& data);

// The stored refresh token: from the token file when there is one (moved into the keyring when one
// answers), else from the keyring. None when nothing is stored or it is a malformed token; a
// message when the file is refused or cannot be read or decrypted, or the keyring fails.
std::expected<std::optional<std::string>, std::string> load_stored_refresh_token();

// The stored device id (64 hexadecimal digits in either case, as stored), or a new one of 64
// lower-case digits from the system's random source, written in place of whatever was there.
std::expected<std::string, std::string> load_or_create_client_device_id();

// True for exactly 64 characters 0-9, a-f, A-F.
bool is_client_device_id(std::string_view text);

}  // namespace vantorel::account
