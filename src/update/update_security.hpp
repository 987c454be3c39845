// The checks of an application update package, made by the desktop program when it downloads a
// package and again by the update helper before it installs one: SHA-256 digests, the Ed25519
// signature of the signed update text, hexadecimal text and dotted version numbers.
//
// Everything here is stateless and reaches no shell, window or network code, so that the update
// helper can link it on its own. Also part of this module: `decode_hex_text`
// (update/ed25519_signature.hpp) and `parse_dotted_version` (update/dotted_version.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/dotted_version.hpp"
#include "update/ed25519_signature.hpp"

namespace vantorel::update {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, streamed in 64 KiB blocks; the
// system's error text when the file cannot be opened or read.
std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex_of_bytes(std::string_view bytes);

// The key that signs update packages: its public half as 64 hexadecimal digits (white space
// around them is trimmed), its 23-character label (the only accepted key id) and the
// 18-character first line of the signed update text.
struct UpdateSigningKey {
    std::string public_key_text;
    std::string key_label;
    std::string format_line;
};

// The key compiled into this program from the build settings; the desktop program and the update
// helper carry the same one.
const UpdateSigningKey& compiled_update_signing_key();

// The failure texts of the update signature check, in the order of its steps.
inline constexpr std::string_view unsupported_update_algorithm_message = "Unsupported update signature algorithm.";
inline constexpr std::string_view invalid_update_metadata_message = "Update signature metadata is invalid.";
inline constexpr std::string_view invalid_update_public_key_message = "The embedded update public key is invalid.";
inline constexpr std::string_view invalid_update_base64_message = "Update signature is not valid Base64.";
inline constexpr std::string_view invalid_update_signature_length_message = "Update signature has an invalid length.";
inline constexpr std::string_view update_verification_failed_message = "Update signature verification failed.";

// Checks the signature of an update package against the compiled key. In this order, the first
// failing step giving its message:
//   1. the algorithm, trimmed, is "ed25519" in any ASCII case;
//   2. the version (trimmed) is not empty, the digest (trimmed, lower-cased) is 64 hex digits and
//      the key id (trimmed) equals the key label byte for byte;
//   3. the key is 64 hex digits that decode to a point of the curve;
//   4. the signature, trimmed, is strict Base64 of exactly 64 bytes;
//   5. the Ed25519 signature verifies over
//      "<format line>\nkey-id:<key id>\nversion:<version>\nsha256:<digest>\n".
// `sha256` is the digest the server announced or the one computed from the file, as the caller's
// step requires.
std::expected<void, std::string> verify_update_signature(std::string_view version, std::string_view sha256,
                                                         std::string_view signature, std::string_view key_id,
                                                         std::string_view algorithm);

// The same check against the given key.
std::expected<void, std::string> verify_update_signature(const UpdateSigningKey& key, std::string_view version,
                                                         std::string_view sha256, std::string_view signature,
                                                         std::string_view key_id, std::string_view algorithm);

}  // namespace vantorel::update
