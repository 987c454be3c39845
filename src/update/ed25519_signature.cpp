#include "update/ed25519_signature.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"

namespace vantorel::update {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex_digits(std::string_view text, bool lower_only) {
    return std::ranges::all_of(text, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
    });
}

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BigNum big() { return BigNum(BN_new(), BN_free); }

// Point decompression of RFC 8032 section 5.1.3: y below p, and x² = (y² − 1) / (d·y² + 1)
// having a root (x = 0 only with the sign bit clear).
bool decompresses(std::string_view key_bytes) {
    if (key_bytes.size() != 32) return false;
    unsigned char little[32];
    std::copy(key_bytes.begin(), key_bytes.end(), little);
    const bool x_sign = (little[31] & 0x80) != 0;
    little[31] &= 0x7F;

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    auto p = big(), y = big(), d = big(), t = big(), u = big(), v = big(), x = big(), e = big(), one = big();
    if (!ctx || !p || !y || !d || !t || !u || !v || !x || !e || !one) return false;
    BN_one(one.get());
    // p = 2^255 − 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    if (!BN_lebin2bn(little, 32, y.get())) return false;
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = −121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());                // y²
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());     // u = y² − 1
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());     // v = d·y² + 1

    // x = u·v³·(u·v⁷)^((p−5)/8)
    auto v3 = big(), uv7 = big();
    BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
    BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
    BN_mod_mul(t.get(), t.get(), v.get(), p.get(), ctx.get());       // v⁷
    BN_mod_mul(uv7.get(), u.get(), t.get(), p.get(), ctx.get());
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 5);
    BN_rshift(e.get(), e.get(), 3);
    BN_mod_exp(x.get(), uv7.get(), e.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), u.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), v3.get(), p.get(), ctx.get());

    // v·x² must be u or −u.
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(t.get(), t.get(), v.get(), p.get(), ctx.get());
    auto minus_u = big();
    BN_mod_sub(minus_u.get(), p.get(), u.get(), p.get(), ctx.get());
    const bool root = BN_cmp(t.get(), u.get()) == 0;
    const bool root_times_i = BN_cmp(t.get(), minus_u.get()) == 0;
    if (!root && !root_times_i) return false;
    // x·sqrt(−1) is zero exactly when x is.
    if (BN_is_zero(x.get()) && x_sign) return false;
    return true;
}

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string_view trimmed(std::string_view text) { return base::trim_unicode_whitespace(text); }

}  // namespace

std::expected<std::string, std::string> decode_hex_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        if (high < 0 || low < 0) return std::unexpected(std::string("invalid digit found in string"));
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

bool is_ed25519_public_point(std::string_view key_bytes) { return decompresses(key_bytes); }

std::string signed_digest_text(std::string_view format_line, std::string_view key_id, std::string_view version,
                               std::string_view sha256) {
    std::string text;
    text.append(format_line).append("\nkey-id:").append(key_id);
    text.append("\nversion:").append(version).append("\nsha256:").append(sha256).push_back('\n');
    return text;
}

std::expected<void, std::string> verify_signed_digest(const SignatureContext& context, std::string_view version,
                                                      std::string_view sha256, std::string_view signature,
                                                      std::string_view key_id, std::string_view algorithm) {
    const auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
    const auto algorithm_text = trimmed(algorithm);
    if (algorithm_text.size() != 7 || base::ascii_lowercase(algorithm_text) != "ed25519")
        return fail(context.messages.unsupported_algorithm);

    const auto version_text = trimmed(version);
    const std::string digest = base::ascii_lowercase(trimmed(sha256));
    const auto key_id_text = trimmed(key_id);
    if (digest.size() != 64 || version_text.empty() || !is_hex_digits(digest, true) || key_id_text != context.key_label)
        return fail(context.messages.invalid_metadata);

    const std::string message = signed_digest_text(context.format_line, key_id_text, version_text, digest);

    const auto key_text = trimmed(context.public_key_text);
    if (key_text.size() != 64 || !is_hex_digits(key_text, false)) return fail(context.messages.invalid_public_key);
    const auto key = decode_hex_text(key_text);
    if (!key || key->size() != 32 || !decompresses(*key)) return fail(context.messages.invalid_public_key);

    const auto signature_bytes = base::decode_base64_strict(trimmed(signature));
    if (!signature_bytes) return fail(context.messages.invalid_base64);
    if (signature_bytes->size() != 64) return fail(context.messages.invalid_length);

    if (!ed25519_verify(*key, *signature_bytes, message)) return fail(context.messages.verification_failed);
    return {};
}

}  // namespace vantorel::update
