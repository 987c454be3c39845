#include "account/session_tokens.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "account/account_states.hpp"
#include "base/data_protection.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/random_hex.hpp"
#include "platform/private_folders.hpp"
#include "platform/secret_store.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"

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

// The folder of the credentials, made with its ancestors: a real folder (not a link) of the
// current user, mode 0700.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    if (auto made = platform::ensure_private_folder(folder); !made) return made;
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(base::error_text(std::error_code(errno, std::generic_category())));
    return {};
}

// The refresh token's item in the user's keyring: one per configuration folder.
platform::SecretKey refresh_token_key() {
    return platform::SecretKey{"client-refresh-token", base::manager_config_dir().string()};
}

constexpr const char* refresh_token_label = "Vantorel Manager 账号刷新令牌";

// The file the refresh token is kept in when no keyring answers: opened without following a link
// (neither the credentials folder nor the file itself), and read only when it is a regular file
// of the current user that nobody else can read or write. None when it is missing.
std::expected<std::optional<std::string>, std::string> read_private_token_file(const std::filesystem::path& path) {
    const auto errno_message = [](int error) { return base::error_text(std::error_code(error, std::generic_category())); };
    platform::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("本地刷新令牌文件不安全：" + path.parent_path().string() + " 不是文件夹");
        return std::unexpected("无法读取本地刷新令牌：" + errno_message(errno));
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return std::unexpected("无法读取本地刷新令牌：" + errno_message(errno));
    if (info.st_uid != ::geteuid())
        return std::unexpected("本地刷新令牌文件不安全：" + path.parent_path().string() + " 不属于当前用户");
    platform::UniqueFd file(::openat(folder.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return std::unexpected("本地刷新令牌文件不安全：" + path.string() + " 是符号链接");
        return std::unexpected("无法读取本地刷新令牌：" + errno_message(errno));
    }
    if (::fstat(file.get(), &info) != 0) return std::unexpected("无法读取本地刷新令牌：" + errno_message(errno));
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_uid != ::geteuid()) return std::unexpected("本地刷新令牌文件不安全：" + path.string() + " 不属于当前用户");
    if ((info.st_mode & 077) != 0)
        return std::unexpected(fmt::format("本地刷新令牌文件不安全：{} 的权限为 {:04o}，其他用户可以访问", path.string(),
                                           info.st_mode & 07777));
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe(bytes);
            return std::unexpected("无法读取本地刷新令牌：" + errno_message(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    return bytes;
}

// Removes the token file when it is there; the system's text otherwise.
std::expected<void, std::error_code> remove_token_file(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::remove(file, error) && error) return std::unexpected(error);
    return {};
}

// Writes the token file: the private folder first, then the file (mode 0600) in place of any
// earlier one.
std::expected<void, std::string> write_token_file(const std::string& token) {
    const auto path = refresh_token_path();
    if (auto folder = make_private_folder(path.parent_path()); !folder)
        return std::unexpected("无法创建刷新令牌目录：" + folder.error());
    base::AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = base::write_file_atomically(path, token, options); !written)
        return std::unexpected("无法保存本地刷新令牌：" + written.error());
    return {};
}

// Keeps the refresh token: in the user's keyring, and then no token file stays on disk; in the
// private token file when no keyring answers. A keyring that answers with a failure (locked, a
// refused prompt) fails the save.
std::expected<void, std::string> save_refresh_token(const std::string& token) {
    auto stored = platform::store_secret(refresh_token_key(), refresh_token_label, token);
    if (stored) {
        // A file left behind would be read before the keyring: when it cannot be removed it
        // is brought to the same token instead.
        if (remove_token_file(refresh_token_path())) return {};
        return write_token_file(token);
    }
    if (!stored.error().unavailable) return std::unexpected("无法保存本地刷新令牌：" + stored.error().message);
    return write_token_file(token);
}

// The refresh token that the file holds, in either of its forms: the plain token written when no
// keyring answered, or the encrypted form of earlier versions (its first byte is the format
// byte, which no token starts with). `legacy` tells which.
std::expected<std::optional<std::string>, std::string> token_of_file(std::string bytes, bool& legacy) {
    if (bytes.empty()) return std::unexpected("保存的本地安全令牌为空");
    if (bytes.size() > 0xFFFFFFFFull) return std::unexpected("保存的本地安全令牌长度无效");
    legacy = static_cast<unsigned char>(bytes.front()) == base::protected_data_format;
    std::string plain;
    if (legacy) {
        auto decrypted = base::unprotect_with_dpapi(bytes);
        if (!decrypted) return std::unexpected("Windows 无法解密本地安全令牌：" + decrypted.error());
        plain = std::move(*decrypted);
    } else {
        plain = bytes;
    }
    wipe(bytes);
    if (!platform::is_valid_utf8(plain)) {
        wipe(plain);
        return std::unexpected("本地刷新令牌格式无效");
    }
    std::string token(platform::trim_unicode(plain));
    wipe(plain);
    if (!is_valid_refresh_token(token)) {
        wipe(token);
        return std::nullopt;
    }
    return token;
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

std::expected<void, std::string> delete_stored_refresh_token() { return delete_stored_refresh_token(remove_token_file); }

std::expected<void, std::string> delete_stored_refresh_token(const FileRemover& remove) {
    if (auto cleared = platform::clear_secret(refresh_token_key()); !cleared && !cleared.error().unavailable)
        return std::unexpected("无法删除本地刷新令牌：" + cleared.error().message);
    const auto path = refresh_token_path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) return {};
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

    if (auto saved = save_refresh_token(refresh_token); !saved) {
        clear_access_token();
        return std::unexpected(saved.error());
    }
    data.erase("accessToken");
    data.erase("refreshToken");
    data["authenticated"] = true;
    return true;
}

std::expected<std::optional<std::string>, std::string> load_stored_refresh_token() {
    // A token file comes first: it was written after the keyring's item, when no keyring
    // answered, or by an earlier version (encrypted beside its key). Its token is moved into the
    // keyring when one answers now, and an encrypted one is at least rewritten in the plain
    // private form, so that the old file is read once; a move that fails is written on stderr and
    // tried again at the next load.
    auto file = read_private_token_file(refresh_token_path());
    if (!file) return std::unexpected(file.error());
    if (*file) {
        bool legacy = false;
        auto token = token_of_file(std::move(**file), legacy);
        if (!token || !*token) return token;
        auto stored = platform::store_secret(refresh_token_key(), refresh_token_label, **token);
        if (stored) {
            if (auto removed = remove_token_file(refresh_token_path()); !removed)
                fmt::print(stderr, "[Vantorel account] the refresh token is in the keyring, but {} stays: {}\n",
                           refresh_token_path().string(), base::error_text(removed.error()));
        } else if (legacy) {
            if (auto rewritten = write_token_file(**token); !rewritten)
                fmt::print(stderr, "[Vantorel account] the old refresh token file was not rewritten: {}\n",
                           rewritten.error());
        } else if (!stored.error().unavailable) {
            fmt::print(stderr, "[Vantorel account] the refresh token was not moved into the keyring: {}\n",
                       stored.error().message);
        }
        return token;
    }

    auto secret = platform::lookup_secret(refresh_token_key());
    if (!secret) {
        if (secret.error().unavailable) return std::nullopt;
        return std::unexpected("无法读取本地刷新令牌：" + secret.error().message);
    }
    if (!*secret) return std::nullopt;
    std::string token(platform::trim_unicode(**secret));
    wipe(**secret);
    if (!is_valid_refresh_token(token)) {
        wipe(token);
        return std::nullopt;
    }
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
