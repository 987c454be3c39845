#include "update/update_security.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"
#include "update/test_signer.hpp"

namespace vantorel::update {
namespace {

using test::ScratchDir;
using test::TestSigner;

// The failure text of a check, empty on success.
std::string message_of(const std::expected<void, std::string>& result) { return result ? std::string() : result.error(); }

constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(UpdateDigest, FilesAgreeWithTheBytesAroundTheBlockSize) {
    ScratchDir dir;
    EXPECT_EQ(sha256_hex_of_file(dir.write("empty", "")), std::string(empty_digest));
    EXPECT_EQ(sha256_hex_of_bytes(""), empty_digest);
    EXPECT_EQ(sha256_hex_of_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    for (const std::size_t size : {65'535u, 65'536u, 65'537u, 3u * 65'536u + 1u}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65'536) & 0xFF);
        const auto file = dir.write("data-" + std::to_string(size), bytes);
        EXPECT_EQ(sha256_hex_of_file(file), sha256_hex_of_bytes(bytes)) << size;
    }
}

TEST(UpdateDigest, UnreadableFilesGiveTheSystemsText) {
    ScratchDir dir;
    EXPECT_EQ(sha256_hex_of_file(dir / "missing.msi").error(), "No such file or directory");
    EXPECT_EQ(sha256_hex_of_file(dir.root()).error(), "Is a directory");
}

TEST(UpdateHexText, RowsOfTheUpdateKeyDecoder) {
    EXPECT_EQ(decode_hex_text("00fF7a"), std::string("\x00\xff\x7a", 3));
    for (const std::string_view text : {"+1", " 1", "1 ", "0x"})
        EXPECT_EQ(decode_hex_text(text).error(), "invalid digit found in string") << text;
}

constexpr std::string_view label = "test-update-key-label-1";  // 23 characters
constexpr std::string_view format_line = "test-update-text-1";    // 18 characters

// The scalar L, the order of the Ed25519 group, little-endian.
constexpr unsigned char group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The Base64 signature with its S half replaced by S + L (still below 2^256, since S < L).
std::string with_s_plus_order(const std::string& signature) {
    std::string bytes = base::decode_base64_strict(signature).value();
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(bytes[32 + i]) + group_order[i] + carry;
        bytes[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    EXPECT_EQ(carry, 0u);
    return base::encode_base64(bytes);
}

// The Base64 text with the unused low bits of its last data character set.
std::string with_unused_bits_set(std::string text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto last = text.find_last_not_of('=');
    text[last] = alphabet[alphabet.find(text[last]) | 1];
    return text;
}

TEST(UpdateSignature, EachStepHasItsMessage) {
    TestSigner signer;
    const UpdateSigningKey key{signer.public_key_text(), std::string(label), std::string(format_line)};
    const std::string digest = sha256_hex_of_bytes("package bytes");
    const std::string lines = signed_digest_text(format_line, label, "0.2.14", digest);
    const std::string good = signer.sign(lines);
    const std::string without_last_line_feed = signer.sign(lines.substr(0, lines.size() - 1));
    std::string upper_digest = digest;
    for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upper_label(label);
    for (auto& c : upper_label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string unpadded = good.substr(0, good.find('='));
    const std::string with_space = good.substr(0, 40) + " " + good.substr(40);
    const std::string bytes63 = base::encode_base64(std::string(63, 'x'));
    const std::string bytes65 = base::encode_base64(std::string(65, 'x'));
    const std::string label_text(label);

    struct Case {
        std::string version, sha256, signature, key_id, algorithm;
        std::string_view message;  // empty: success
    };
    const std::vector<Case> cases{
        {"0.2.14", digest, good, label_text, "ed25519", ""},
        {"0.2.14", digest, good, label_text, " ED25519 ", ""},
        {"0.2.14", digest, good, label_text, "ed25519ph", unsupported_update_algorithm_message},
        {"0.2.14", digest, good, label_text, "eddsa", unsupported_update_algorithm_message},
        {"0.2.14", digest, good, label_text, "", unsupported_update_algorithm_message},
        // The algorithm is checked first.
        {"", "g", "", "", "rsa", unsupported_update_algorithm_message},
        {"0.2.14", upper_digest, good, label_text, "ed25519", ""},
        {"0.2.14", "  " + digest + "\n", good, label_text, "ed25519", ""},
        {"0.2.14", digest.substr(0, 63), good, label_text, "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest + "0", good, label_text, "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest.substr(0, 63) + "g", good, label_text, "ed25519", invalid_update_metadata_message},
        {"", digest, good, label_text, "ed25519", invalid_update_metadata_message},
        {"  ", digest, good, label_text, "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest, good, upper_label, "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest, good, label_text + "x", "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest, good, label_text + " ", "ed25519", ""},
        {" 0.2.14 ", digest, good, label_text, "ed25519", ""},
        // Metadata is checked before the signature is read.
        {"0.2.14", digest + "0", "not base64", label_text, "ed25519", invalid_update_metadata_message},
        {"0.2.14", digest, unpadded, label_text, "ed25519", invalid_update_base64_message},
        {"0.2.14", digest, with_space, label_text, "ed25519", invalid_update_base64_message},
        {"0.2.14", digest, with_unused_bits_set(good), label_text, "ed25519", invalid_update_base64_message},
        {"0.2.14", digest, " " + good + "\r\n", label_text, "ed25519", ""},
        {"0.2.14", digest, bytes63, label_text, "ed25519", invalid_update_signature_length_message},
        {"0.2.14", digest, bytes65, label_text, "ed25519", invalid_update_signature_length_message},
        {"0.2.14", digest, "", label_text, "ed25519", invalid_update_signature_length_message},
        {"0.2.14", digest, without_last_line_feed, label_text, "ed25519", update_verification_failed_message},
        {"0.2.14", digest, with_s_plus_order(good), label_text, "ed25519", update_verification_failed_message},
        {"0.2.15", digest, good, label_text, "ed25519", update_verification_failed_message},
        {"0.2.14", sha256_hex_of_bytes("other"), good, label_text, "ed25519", update_verification_failed_message},
    };
    for (const auto& c : cases) {
        const auto result = verify_update_signature(key, c.version, c.sha256, c.signature, c.key_id, c.algorithm);
        const std::string where = "version [" + c.version + "] sha256 [" + c.sha256 + "] signature [" + c.signature +
                                  "] key id [" + c.key_id + "] algorithm [" + c.algorithm + "]";
        if (c.message.empty()) EXPECT_TRUE(result.has_value()) << where << ": " << result.error();
        else EXPECT_EQ(message_of(result), c.message) << where;
    }
}

TEST(UpdateSignature, AnUnusableKeyIsReportedBeforeTheSignatureIsRead) {
    TestSigner signer;
    const std::string digest = sha256_hex_of_bytes("package bytes");
    const std::string good = signer.sign(signed_digest_text(format_line, label, "0.2.14", digest));
    const std::string hex = signer.public_key_text().substr(0, 64);
    std::string off_curve = "02" + std::string(62, '0');  // y = 2 has no x on the curve

    for (const std::string& key_text : {hex.substr(0, 63), hex.substr(0, 63) + "z", off_curve, std::string(),
                                        hex + "00"}) {
        const UpdateSigningKey key{key_text, std::string(label), std::string(format_line)};
        for (const std::string& signature : {good, std::string("not base64"), std::string("AA==")}) {
            EXPECT_EQ(message_of(verify_update_signature(key, "0.2.14", digest, signature, label, "ed25519")),
                      invalid_update_public_key_message)
                << "key [" << key_text << "] signature [" << signature << "]";
        }
    }
    // Key text as it is compiled in: the digits followed by CR LF, trimmed before use.
    ASSERT_TRUE(signer.public_key_text().ends_with("\r\n"));
    const UpdateSigningKey key{signer.public_key_text(), std::string(label), std::string(format_line)};
    EXPECT_TRUE(verify_update_signature(key, "0.2.14", digest, good, label, "ed25519").has_value());
}

TEST(UpdateSignature, TheCompiledKeyIsUsableAndNoTestKeyPassesIt) {
    const auto& compiled = compiled_update_signing_key();
    EXPECT_EQ(compiled.key_label.size(), 23u);
    EXPECT_EQ(compiled.format_line.size(), 18u);
    EXPECT_EQ(compiled.public_key_text.size(), 66u);
    EXPECT_TRUE(compiled.public_key_text.ends_with("\r\n"));
    const auto key = decode_hex_text(base::trim_unicode_whitespace(compiled.public_key_text));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(is_ed25519_public_point(*key));
    // The component manifests are signed by a different key with its own label.
    EXPECT_NE(compiled.public_key_text, builtin_runtime_integrity_trust().public_key_text);
    EXPECT_NE(compiled.key_label, builtin_runtime_integrity_trust().key_label);

    // The five-text form checks against the compiled key: its label is the only accepted key id,
    // and a signature by any other key fails verification.
    TestSigner signer;
    const std::string digest = sha256_hex_of_bytes("package bytes");
    const std::string forged = signer.sign(signed_digest_text(compiled.format_line, compiled.key_label, "0.2.14", digest));
    EXPECT_EQ(message_of(verify_update_signature("0.2.14", digest, forged, compiled.key_label, "ed25519")),
              update_verification_failed_message);
    EXPECT_EQ(message_of(verify_update_signature("0.2.14", digest, forged, label, "ed25519")),
              invalid_update_metadata_message);
}

}  // namespace
}  // namespace vantorel::update
