/*
 * Binds the general digest and signature routines to update packages: it supplies the compiled key
 * and the update-specific failure texts, while hashing and verification are done by the functions
 * it calls. Both signature overloads end in the one that takes a key, so a check with the compiled
 * key and one with a given key follow the same steps.
 */
#include "update/update_security.hpp"

#include "base/file_utils.hpp"
#include "generated/update_signing_key.hpp"

namespace vantorel::update {

std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path) {
    return base::file_sha256_hex(path);
}

std::string sha256_hex_of_bytes(std::string_view bytes) { return base::bytes_sha256_hex(bytes); }

const UpdateSigningKey& compiled_update_signing_key() {
    // Built on the first call, once even with several threads, and kept until the program ends, so
    // callers may hold the reference.
    static const UpdateSigningKey key{std::string(update_public_key), std::string(update_key_label),
                                      std::string(update_format_line)};
    return key;
}

std::expected<void, std::string> verify_update_signature(std::string_view version, std::string_view sha256,
                                                         std::string_view signature, std::string_view key_id,
                                                         std::string_view algorithm) {
    return verify_update_signature(compiled_update_signing_key(), version, sha256, signature, key_id, algorithm);
}

std::expected<void, std::string> verify_update_signature(const UpdateSigningKey& key, std::string_view version,
                                                         std::string_view sha256, std::string_view signature,
                                                         std::string_view key_id, std::string_view algorithm) {
    // The messages are assigned by position, so their order must follow the fields of
    // SignatureContext; a swap would compile and report the wrong step.
    const SignatureContext context{key.public_key_text,
                                   key.key_label,
                                   key.format_line,
                                   {unsupported_update_algorithm_message, invalid_update_metadata_message,
                                    invalid_update_public_key_message, invalid_update_base64_message,
                                    invalid_update_signature_length_message, update_verification_failed_message}};
    return verify_signed_digest(context, version, sha256, signature, key_id, algorithm);
}

}  // namespace vantorel::update
