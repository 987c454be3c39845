// The check of a signed digest statement: four lines (a format line, "key-id:", "version:",
// "sha256:") signed with Ed25519 by a fixed key. Each kind of signed text (update packages,
// component manifests) brings its own key, key label, format line and messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantorel::update {

// The bytes spelled in hexadecimal, two characters per byte; "invalid digit found in string" at
// the first pair that is not a base-16 number. Callers pass text of even length.
std::expected<std::string, std::string> decode_hex_text(std::string_view text);

// The failure texts of one kind of signed text, one per step of the check.
struct SignatureMessages {
    std::string_view unsupported_algorithm;
    std::string_view invalid_metadata;
    std::string_view invalid_public_key;
    std::string_view invalid_base64;
    std::string_view invalid_length;
    std::string_view verification_failed;
};

struct SignatureContext {
    std::string_view public_key_text;  // 64 hex digits; white space around them is trimmed
    std::string_view key_label;
    std::string_view format_line;
    SignatureMessages messages;
};

// "<format line>\nkey-id:<key id>\nversion:<version>\nsha256:<digest>\n".
std::string signed_digest_text(std::string_view format_line, std::string_view key_id, std::string_view version,
                               std::string_view sha256);

// Checks, in this order: the algorithm (trimmed, "ed25519" in any case), the metadata (digest
// trimmed and lower-cased, 64 hex digits; version not empty; key id trimmed, equal to the label),
// the public key (64 hex digits, 32 bytes, a point that decompresses), the signature (trimmed,
// strict Base64, 64 bytes) and the Ed25519 verification of the signed text. The first failing
// step gives its message.
std::expected<void, std::string> verify_signed_digest(const SignatureContext& context, std::string_view version,
                                                      std::string_view sha256, std::string_view signature,
                                                      std::string_view key_id, std::string_view algorithm);

// True when the 32 bytes encode a point of the Ed25519 curve (RFC 8032 section 5.1.3).
bool is_ed25519_public_point(std::string_view key_bytes);

}  // namespace vantorel::update
