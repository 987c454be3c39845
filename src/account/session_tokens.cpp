#include "account/session_tokens.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "account/account_states.hpp"
#include "base/data_protection.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/random_hex.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

namespace {

// The longest device-id file that is read: the id is 64 hexadecimal digits.
constexpr std::size_t max_device_id_file_bytes = 4096;

bool is_refresh_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Overwrites the text before it is released.
void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
    text.shrink_to_fit();
}

// The member when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The folder of the credentials, made with its ancestors and kept private to the user.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(base::error_text(std::error_code(errno, std::generic_category())));
    return {};
}

// Two threads that find the device id missing at the same moment make one id between them.
std::mutex device_id_creation;

}  // namespace

std::filesystem::path refresh_token_path() {
    return base::manager_config_dir() / "credentials" / "client-refresh-token.dat";
}

std::filesystem::path client_device_id_path() { return base::manager_config_dir() / "client-device-id"; }

std::string cached_client_access_token() {
    auto cache = account::client_access_token_cache().lock();
    if (!cache) return {};
    return **cache;
}

void clear_access_token() {
    auto cache = account::client_access_token_cache().lock();
    if (!cache) return;
    wipe(**cache);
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

bool is_valid_refresh_token(std::string_view text) {
    const auto token = platform::trim_unicode(text);
    return token.size() >= 48 && token.size() <= 128 && std::ranges::all_of(token, is_refresh_token_char);
}

bool is_valid_access_token(std::string_view text) {
    const auto token = platform::trim_unicode(text);
    if (token.size() < 32 || token.size() > 4096) return false;
    return std::ranges::none_of(token, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

bool is_client_device_id(std::string_view text) { return text.size() == 64 && std::ranges::all_of(text, is_hex_digit); }

std::expected<bool, std::string> store_session_tokens(nlohmann::json& data) {
    if (!data.is_object()) return false;
    auto access = string_member(data, "accessToken");
    auto refresh = string_member(data, "refreshToken");
    if (!access && !refresh) return false;
    if (!refresh) return std::unexpected("登录响应缺少刷新令牌");
    if (!access) return std::unexpected("登录响应缺少访问令牌");
    if (!is_valid_refresh_token(*refresh)) return std::unexpected("登录刷新令牌格式无效");
    if (!is_valid_access_token(*access)) return std::unexpected("登录访问令牌格式无效");
    const std::string refresh_token(platform::trim_unicode(*refresh));
    {
        auto cache = account::client_access_token_cache().lock();
        if (!cache) return std::unexpected("登录访问令牌状态不可用");
        wipe(**cache);
        **cache = std::string(platform::trim_unicode(*access));
    }
    wipe(*access);

    auto protected_bytes = base::protect_with_dpapi(refresh_token);
    if (!protected_bytes) {
        clear_access_token();
        return std::unexpected(protected_bytes.error());
    }
    const auto path = refresh_token_path();
    if (auto folder = make_private_folder(path.parent_path()); !folder) {
        clear_access_token();
        return std::unexpected("无法创建刷新令牌目录：" + folder.error());
    }
    base::AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = base::write_file_atomically(path, *protected_bytes, options); !written) {
        clear_access_token();
        return std::unexpected("无法保存本地刷新令牌：" + written.error());
    }
    data.erase("accessToken");
    data.erase("refreshToken");
    data["authenticated"] = true;
    return true;
}

std::expected<std::optional<std::string>, std::string> load_stored_refresh_token() {
    const auto path = refresh_token_path();
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return std::nullopt;
    auto bytes = base::read_file_bytes(path);
    if (!bytes) return std::unexpected("无法读取本地刷新令牌：" + base::error_text(bytes.error()));
    if (bytes->empty()) return std::unexpected("保存的本地安全令牌为空");
    if (bytes->size() > 0xFFFFFFFFull) return std::unexpected("保存的本地安全令牌长度无效");
    auto plain = base::unprotect_with_dpapi(*bytes);
    if (!plain) return std::unexpected("Windows 无法解密本地安全令牌：" + plain.error());
    if (!platform::is_valid_utf8(*plain)) {
        wipe(*plain);
        return std::unexpected("本地刷新令牌格式无效");
    }
    std::string token(platform::trim_unicode(*plain));
    wipe(*plain);
    if (!is_valid_refresh_token(token)) return std::nullopt;
    return token;
}

std::expected<std::string, std::string> load_or_create_client_device_id() {
    const auto path = client_device_id_path();
    const auto stored = [&]() -> std::optional<std::string> {
        // Read on every request to the web service: a FIFO or a link to a device there must
        // neither hang nor fill the memory (an id is 64 hexadecimal digits; a little white space is allowed).
        auto bytes = base::read_regular_file(path, max_device_id_file_bytes);
        if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
        const auto id = platform::trim_unicode(*bytes);
        if (!is_client_device_id(id)) return std::nullopt;
        return std::string(id);
    };
    if (auto id = stored()) return *id;

    std::lock_guard creating(device_id_creation);
    if (auto id = stored()) return *id;  // made by another thread meanwhile
    auto id = base::random_hex_32();
    if (!id) return std::unexpected("Unable to persist client device ID: " + id.error());
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("Unable to create client device directory: " + base::error_text(error));
    if (auto written = base::write_file_atomically(path, *id); !written)
        return std::unexpected("Unable to persist client device ID: " + written.error());
    return *id;
}

}  // namespace vantorel::account
