// An Ed25519 key pair made for one test, and the signed manifests and catalogues it produces
// for the runtime integrity checks.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"
#include "update/ed25519_signature.hpp"
#include "update/runtime_integrity.hpp"

namespace vantorel::test {

// Both texts go into what sign_manifest() signs and into the record trust() returns. The two sides
// agree only while they use the same values, so they are defined once here.
inline constexpr std::string_view test_key_label = "test-runtime-integrity-key-label-1";  // 34 characters
inline constexpr std::string_view test_format_line = "test-runtime-integrity-text-1";     // 29 characters

// Each object makes its own key, so a signature from one signer does not verify against the public
// key of another. Sign and hand out the trust record from the same object.
class TestSigner {
public:
    TestSigner() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                      EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        // The checks run in order and stop at the first failure, so a null context is never passed
        // on. The context frees itself when the throw leaves the constructor.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
            throw std::runtime_error("cannot make an Ed25519 key");
        // Key generation leaves the caller owning the key; from here key_ frees it.
        key_.reset(key);
    }

    // 64 hex digits, with the CR LF the built-in key text carries.
    std::string public_key_text() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char b : raw) {
            // The high half comes first: the byte 0xA7 becomes "a7", so 32 bytes give 64 digits.
            text.push_back(digits[b >> 4]);
            text.push_back(digits[b & 0x0F]);
        }
        return text + "\r\n";
    }

    // The Base64 signature of the bytes.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        // In and out: the room in the buffer before the call, the bytes written after it. An
        // Ed25519 signature fills all 64.
        std::size_t length = sizeof signature;
        // The digest argument stays null because Ed25519 does its own hashing, and the message has
        // to go in with one call rather than in pieces.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1)
            throw std::runtime_error("cannot sign");
        return base::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), length));
    }

    // The signature of a manifest text as the release process makes it.
    std::string sign_manifest(std::string_view manifest_text, std::string_view version,
                              std::string_view key_label = test_key_label) const {
        // The signature covers the manifest's SHA-256 and not the text itself, so even a change of
        // white space in the manifest makes it void. Another key_label gives a signature made
        // under a label that trust() does not carry.
        return sign(update::signed_digest_text(test_format_line, key_label, version, base::bytes_sha256_hex(manifest_text)));
    }

    // By default the catalogue is well formed but lists no release, and no executable folder is
    // set.
    update::RuntimeIntegrityTrust trust(std::string catalogue = R"({"schema":"vantorel-trusted-runtime-releases-v1","releases":[]})",
                                        std::optional<std::filesystem::path> executable_folder = std::nullopt) const {
        return {public_key_text(), std::string(test_key_label), std::string(test_format_line), std::move(catalogue),
                std::move(executable_folder)};
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// A manifest text of the given version listing a native core digest.
inline std::string manifest_text(std::string_view version, std::string_view native_digest = std::string(64, 'a')) {
    // The extra braces make embeddedAssets an array with one object in it. Sign and store the
    // returned string as it is, since dumping it again with another indent changes its digest.
    return nlohmann::json{{"schema", "vantorel-runtime-integrity-v2"},
                          {"version", version},
                          {"keyId", test_key_label},
                          {"signatureAlgorithm", "ed25519"},
                          {"embeddedAssets", {{{"role", "native-material-core"}, {"path", "native/core.dll"}, {"sha256", native_digest}}}}}
        .dump(2);
}

// A catalogue of releases (manifest text, signature).
inline std::string catalogue_text(const std::vector<std::pair<std::string, std::string>>& releases) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    // The manifest goes in as a string, not as nested JSON, so the exact bytes that were signed
    // come back when the catalogue is parsed.
    for (const auto& [manifest, signature] : releases) list.push_back({{"manifest", manifest}, {"signature", signature}});
    return nlohmann::json{{"schema", "vantorel-trusted-runtime-releases-v1"}, {"releases", list}}.dump();
}

}  // namespace vantorel::test
