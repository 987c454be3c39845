// Protecting secrets for the current user before they are stored (the bridge session token, the
// account's refresh token).
//
// The bytes are encrypted with AES-256-GCM under a random 32-byte key that only this user can
// read: the key file `credentials/data-protection.key` in the configuration folder (mode 0600,
// the folder 0700), made on the first protection. Every protection uses a fresh random nonce, so
// protecting the same bytes twice gives different results.
//
// The protected form is fixed, because other programs of the same user (the Blender add-on
// reading the bridge token file) decrypt it too:
//
//   byte 0        format, always 0x01 (also the GCM additional authenticated data)
//   bytes 1..12   the 96-bit GCM nonce
//   then          the ciphertext, as long as the input
//   last 16       the GCM authentication tag
//
// The key file holds exactly the 32 raw key bytes, nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::base {

inline constexpr std::uint8_t protected_data_format = 0x01;
inline constexpr std::size_t protected_data_nonce_size = 12;
inline constexpr std::size_t protected_data_tag_size = 16;
inline constexpr std::size_t data_protection_key_size = 32;

// `credentials/data-protection.key` in the configuration folder.
std::filesystem::path data_protection_key_path();

// The refusal for an input of this many bytes: "本地安全令牌不能为空" for none,
// "本地安全令牌长度无效" for 4 GiB or more; none when the length is acceptable.
std::optional<std::string> protect_input_error(std::uint64_t length);

// Protection under the key in one key file.
class DataProtector {
public:
    explicit DataProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

    // The protected bytes, or protect_input_error's refusal (then the key file is not touched),
    // or "Windows 无法加密本地安全令牌：" followed by the cause when the key cannot be read or
    // made or the encryption fails.
    std::expected<std::string, std::string> protect(std::string_view bytes) const;

    // The original bytes, or the cause as a text when the key file is missing or unreadable or
    // the data was changed, cut short, or protected under another key. Callers put their own
    // message around the cause. Never creates a key.
    std::expected<std::string, std::string> unprotect(std::string_view protected_bytes) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
};

// DataProtector of data_protection_key_path().
std::expected<std::string, std::string> protect_with_dpapi(std::string_view bytes);
std::expected<std::string, std::string> unprotect_with_dpapi(std::string_view protected_bytes);

}  // namespace vantorel::base
