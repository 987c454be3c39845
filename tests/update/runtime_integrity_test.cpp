/*
 * Tests the chain that decides whether a manifest, and through it a native core, is trusted. At
 * the bottom are hex decoding and the check of the Ed25519 public key. Above them a signature over
 * a short text is verified, which ties version, key label and manifest digest together, and then
 * the whole manifest. The upper tests look up digests in verified manifests.
 * ScopedRuntimeIntegrityTrust swaps the process-wide key and catalogue for test values, so it must
 * stay alive during the calls it is meant for.
 */
#include "update/runtime_integrity.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"
#include "update/ed25519_signature.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using test::TestSigner;

TEST(HexText, DecodesPairsAndNamesTheBadDigit) {
    // The length is given because the first byte is zero; without it the string would end there.
    // Upper and lower case digits may be mixed.
    EXPECT_EQ(update::decode_hex_text("00fFa0"), std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(update::decode_hex_text(""), std::string());
    EXPECT_EQ(update::decode_hex_text("0g"), std::unexpected(std::string("invalid digit found in string")));
    // A space is a bad digit like any other; the decoder does not skip white space, so callers
    // have to trim first.
    EXPECT_EQ(update::decode_hex_text("00 1"), std::unexpected(std::string("invalid digit found in string")));
}

TEST(Ed25519PublicKey, OnlyPointsThatDecompressPass) {
    TestSigner signer;
    // The first 64 hex digits are the 32 bytes of the key. The cut drops whatever follows them in
    // the key text.
    const auto key = update::decode_hex_text(signer.public_key_text().substr(0, 64));
    ASSERT_TRUE(key);
    EXPECT_TRUE(update::is_ed25519_public_point(*key));
    // y = 1 is the neutral point; y = 2 has no x; y ≥ p is not canonical; x = 0 with the sign bit.
    std::string neutral(32, '\0'), no_root(32, '\0'), too_large(32, '\xff'), negative_zero(32, '\0');
    // The encoding is little-endian: byte 0 is the lowest, and the top bit of byte 31 holds the
    // sign of x. With 0xff everywhere and 0x7f at the end, y is 2^255 - 1, which is above p =
    // 2^255 - 19. For y = 1 the only x is 0, which cannot be negative, so setting the sign bit
    // makes the point invalid.
    neutral[0] = 1;
    no_root[0] = 2;
    too_large[31] = '\x7f';
    negative_zero[0] = 1;
    negative_zero[31] = '\x80';
    EXPECT_TRUE(update::is_ed25519_public_point(neutral));
    EXPECT_FALSE(update::is_ed25519_public_point(no_root));
    EXPECT_FALSE(update::is_ed25519_public_point(too_large));
    EXPECT_FALSE(update::is_ed25519_public_point(negative_zero));
    // A key must have exactly 32 bytes; one too few is refused.
    EXPECT_FALSE(update::is_ed25519_public_point(std::string(31, '\0')));
}

TEST(RuntimeIntegrityTrust, BuiltInValuesAreUsable) {
    const auto trust = update::builtin_runtime_integrity_trust();
    EXPECT_EQ(trust.key_label.size(), 34u);
    EXPECT_EQ(trust.format_line.size(), 29u);
    // The built-in key text ends with a line break. It has to be trimmed before decoding, as the
    // decoder takes no white space.
    EXPECT_TRUE(trust.public_key_text.ends_with("\r\n"));
    const auto key = update::decode_hex_text(base::trim_unicode_whitespace(trust.public_key_text));
    ASSERT_TRUE(key);
    EXPECT_TRUE(update::is_ed25519_public_point(*key));
    // No earlier release is built in, so the tests that need one supply a catalogue of their own.
    EXPECT_TRUE(update::reviewed_runtime_catalogue().empty());
}

// Each step of the runtime integrity signature check gives its own message.
TEST(RuntimeIntegritySignature, EachCauseHasItsMessage) {
    TestSigner signer;
    // Makes the test signer's public key the trusted one until the end of the test.
    update::ScopedRuntimeIntegrityTrust trust(signer.trust());
    const std::string digest = base::bytes_sha256_hex("manifest");
    const std::string label(test::test_key_label);
    // The signature covers the format line, the label, the version and the digest, not the
    // manifest itself. Changing one of them afterwards makes it invalid.
    const std::string good = signer.sign(update::signed_digest_text(test::test_format_line, label, "0.2.13", digest));
    // A genuine signature by the right key over a text that lacks only its final line feed. It
    // must fail, because the signed text has to match byte for byte.
    const std::string without_last_line_feed = [&] {
        auto text = update::signed_digest_text(test::test_format_line, label, "0.2.13", digest);
        text.pop_back();
        return signer.sign(text);
    }();
    std::string upper_digest = digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string version, sha256, signature, key_id, algorithm;
        std::string message;  // empty: success
    };
    // The second row shows what is tolerated: white space around each value, an upper-case digest
    // and an upper-case algorithm name. Each later row spoils one thing. The 64 signature bytes
    // take 88 Base64 characters, so cutting at 86 drops the "==" padding and the text is refused.
    // The 63 bytes are proper Base64 of the wrong length. The 0.2.14 row fails because the
    // signature was made for 0.2.13.
    const std::vector<Case> cases{
        {"0.2.13", digest, good, label, "ed25519", ""},
        {" 0.2.13 ", upper_digest, " " + good + "\n", label + " ", " ED25519 ", ""},
        {"0.2.13", digest, good, label, "ed25519ph", "Unsupported runtime integrity signature algorithm."},
        {"0.2.13", digest, good, label, "eddsa", "Unsupported runtime integrity signature algorithm."},
        {"0.2.13", digest.substr(1), good, label, "ed25519", "Runtime integrity signature metadata is invalid."},
        {"0.2.13", digest.substr(1) + "g", good, label, "ed25519", "Runtime integrity signature metadata is invalid."},
        {"", digest, good, label, "ed25519", "Runtime integrity signature metadata is invalid."},
        {"0.2.13", digest, good, base::ascii_lowercase(label) == label ? "TEST" + label.substr(4) : label, "ed25519",
         "Runtime integrity signature metadata is invalid."},
        {"0.2.13", digest, good.substr(0, 86), label, "ed25519", "Runtime integrity signature is not valid Base64."},
        {"0.2.13", digest, base::encode_base64(std::string(63, 'x')), label, "ed25519",
         "Runtime integrity signature has an invalid length."},
        {"0.2.14", digest, good, label, "ed25519", "Runtime integrity signature verification failed."},
        {"0.2.13", digest, without_last_line_feed, label, "ed25519", "Runtime integrity signature verification failed."},
    };
    for (const auto& c : cases) {
        const auto result = update::verify_runtime_integrity_signature(c.version, c.sha256, c.signature, c.key_id, c.algorithm);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.version << " " << c.algorithm << ": " << (result ? "" : result.error());
        } else {
            EXPECT_EQ(result, std::unexpected(c.message)) << c.version << " " << c.signature << " " << c.algorithm;
        }
    }
}

// The signature passed here is no Base64 at all and would fail by itself. Getting the key message
// instead proves that the key is examined first.
TEST(RuntimeIntegritySignature, TheKeyIsCheckedBeforeTheSignature) {
    TestSigner signer;
    const std::string digest = base::bytes_sha256_hex("manifest");
    const std::string key_message = "The embedded runtime integrity public key is invalid.";
    // "02" followed by 62 zeros decodes well but is y = 2, which has no x. The others include an
    // odd number of digits, letters that are no hex digits, and 66 digits, which make 33 bytes.
    for (const std::string& key : std::vector<std::string>{std::string("02") + std::string(62, '0'), std::string(63, '0'), std::string(64, 'z'),
                                  std::string(66, '0'), std::string()}) {
        // Each round starts from a fresh copy of the good trust, so the public key is the only
        // thing that differs.
        auto trust = signer.trust();
        trust.public_key_text = key;
        update::ScopedRuntimeIntegrityTrust scoped(trust);
        EXPECT_EQ(update::verify_runtime_integrity_signature("0.2.13", digest, "not base64!", std::string(test::test_key_label),
                                                             "ed25519"),
                  std::unexpected(key_message))
            << key;
    }
}

// A manifest passes only if its version is in range, its schema is the expected one and the
// signature fits these exact bytes.
TEST(SignedManifestEnvelope, VersionBoundsSchemaAndExactBytes) {
    TestSigner signer;
    update::ScopedRuntimeIntegrityTrust trust(signer.trust());
    const std::vector<std::pair<std::string, bool>> versions{
        {"0.1.198", false}, {"0.1.199", true}, {"0.2.0", true}, {"0.2.13", true},
        {"0.2.14", false},  {"0.2", false},    {"0.2.13.1", false}, {"1.0.0", false},
    };
    for (const auto& [version, accepted] : versions) {
        const auto text = test::manifest_text(version);
        // Each text is signed correctly for its own version, so a refusal can only come from the
        // version rule.
        const auto verified = update::verify_signed_manifest_envelope(text, signer.sign_manifest(text, version));
        EXPECT_EQ(verified.has_value(), accepted) << version;
        if (verified) {
            EXPECT_EQ(verified->version, version);
        }
    }

    const auto text = test::manifest_text("0.2.13");
    const auto signature = signer.sign_manifest(text, "0.2.13");
    EXPECT_TRUE(update::verify_signed_manifest_envelope(text, signature));
    // One added space means the same JSON but a different digest, so the check works on the raw
    // text and not on the parsed content.
    EXPECT_FALSE(update::verify_signed_manifest_envelope(text + " ", signature));
    EXPECT_FALSE(update::verify_signed_manifest_envelope(text, signer.sign_manifest(text, "0.2.13", "another-label")));

    auto other_schema = json::parse(text);
    // The changed manifest is signed again below, which leaves the schema as the only reason to
    // refuse it.
    other_schema["schema"] = "vantorel-runtime-integrity-v1";
    const auto other_text = other_schema.dump();
    EXPECT_FALSE(update::verify_signed_manifest_envelope(other_text, signer.sign_manifest(other_text, "0.2.13")));
    EXPECT_FALSE(update::verify_signed_manifest_envelope("[]", signature));
}

TEST(SignedManifestFiles, OriginPairLimitsAndOwnReleasePair) {
    TestSigner signer;
    test::ScratchDir dir;
    const auto own = test::manifest_text("0.2.13");
    const auto own_signature = signer.sign_manifest(own, "0.2.13");
    // The second argument is the folder where this program's own manifest pair is looked for; it
    // is still empty at this point.
    update::ScopedRuntimeIntegrityTrust trust(signer.trust(test::catalogue_text({}), dir / "bin"));

    // The origin pair: the signature file may hold up to 256 bytes (white space trimmed).
    dir.write("folder/vantorel-runtime-origin.json", own);
    // Pads the file to exactly 256 bytes, whatever the length of the signature. One more space
    // below makes 257 and the pair is refused, although trimming would leave the same signature.
    dir.write("folder/vantorel-runtime-origin.sig", own_signature + std::string(256 - own_signature.size(), ' '));
    ASSERT_TRUE(update::load_runtime_origin_manifest(dir / "folder"));
    EXPECT_EQ(update::load_runtime_origin_manifest(dir / "folder")->version, "0.2.13");
    dir.write("folder/vantorel-runtime-origin.sig", own_signature + std::string(257 - own_signature.size(), ' '));
    EXPECT_FALSE(update::load_runtime_origin_manifest(dir / "folder"));
    // Puts the good signature back, so that the next refusal is not caused by it.
    dir.write("folder/vantorel-runtime-origin.sig", own_signature);
    // 131,073 bytes is 128 KiB plus one.
    dir.write("folder/vantorel-runtime-origin.json", own + std::string(131'073 - own.size(), ' '));
    EXPECT_FALSE(update::load_runtime_origin_manifest(dir / "folder"));
    EXPECT_FALSE(update::load_runtime_origin_manifest(dir / "elsewhere"));

    // Beside the executable: this program's own version gives the two origin files, byte for byte.
    EXPECT_TRUE(update::load_signed_component_manifest(dir / "target").empty());
    dir.write("bin/runtime-integrity.json", own);
    dir.write("bin/runtime-integrity.sig", own_signature);
    // The result pairs each target path with its bytes. The source names change on the way:
    // runtime-integrity becomes vantorel-runtime-origin in the target folder.
    const auto files = update::load_signed_component_manifest(dir / "target");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].target, dir / "target" / "vantorel-runtime-origin.json");
    EXPECT_EQ(files[0].bytes, own);
    EXPECT_EQ(files[1].target, dir / "target" / "vantorel-runtime-origin.sig");
    EXPECT_EQ(files[1].bytes, own_signature);

    // This pair is signed correctly and its version is within the accepted range, yet it yields no
    // files, because it does not belong to the version that is running.
    const auto older = test::manifest_text("0.2.12");
    dir.write("bin/runtime-integrity.json", older);
    dir.write("bin/runtime-integrity.sig", signer.sign_manifest(older, "0.2.12"));
    EXPECT_TRUE(update::load_signed_component_manifest(dir / "target").empty());
}

// Several releases may have shipped the same core. The lookup goes by digest and names the newest
// release that vouches for it.
TEST(ReviewedCatalogue, LatestVouchingReleaseWins) {
    TestSigner signer;
    test::ScratchDir dir;
    // Both catalogue releases list this digest, so 0.1.199 and 0.2.1 both match and 0.2.1 is the
    // answer.
    const std::string shared_digest = base::bytes_sha256_hex("old core");
    const std::string origin_digest = base::bytes_sha256_hex("origin core");
    const auto first = test::manifest_text("0.1.199", shared_digest);
    const auto second = test::manifest_text("0.2.1", shared_digest);
    const auto unsigned_release = test::manifest_text("0.2.2", shared_digest);
    update::ScopedRuntimeIntegrityTrust trust(signer.trust(test::catalogue_text({
        {first, signer.sign_manifest(first, "0.1.199")},
        {second, signer.sign_manifest(second, "0.2.1")},
        {unsigned_release, signer.sign_manifest(second, "0.2.1")},  // does not verify: left out
    })));
    // Three releases went in and two remain. An entry that fails is dropped on its own and does
    // not spoil the rest of the catalogue.
    ASSERT_EQ(update::reviewed_runtime_catalogue().size(), 2u);

    // The core file itself is never written: the digest is passed in, and the path only tells in
    // which folder to look for an origin pair.
    const auto core = dir / "native" / "VantorelMaterialCoreNative.dll";
    EXPECT_EQ(update::trusted_native_core_version(core, shared_digest), "0.2.1");
    EXPECT_EQ(update::trusted_native_core_version(core, origin_digest), std::nullopt);
    // The origin pair in the core's folder vouches as well.
    const auto origin = test::manifest_text("0.2.5", origin_digest);
    dir.write("native/vantorel-runtime-origin.json", origin);
    dir.write("native/vantorel-runtime-origin.sig", signer.sign_manifest(origin, "0.2.5"));
    EXPECT_EQ(update::trusted_native_core_version(core, origin_digest), "0.2.5");
    // Replaces the first digit with "x", which keeps the length but is neither a hex digit nor a
    // listed digest.
    EXPECT_EQ(update::trusted_native_core_version(core, base::ascii_lowercase("X") + origin_digest.substr(1)), std::nullopt);
}

TEST(ManifestEntryStringField, ExactlyOneMatch) {
    // The entries cover one clear match, two entries with the same source, a value that is a
    // number, and an entry that is a plain string instead of an object.
    const json manifest = {{"maxScriptAssets",
                            {{{"source", "a.ms"}, {"sourceSha256", "1"}},
                             {{"source", "b.ms"}, {"sourceSha256", "2"}},
                             {{"source", "b.ms"}, {"sourceSha256", "3"}},
                             {{"source", "c.ms"}, {"sourceSha256", 4}},
                             "d.ms"}}};
    EXPECT_EQ(update::manifest_entry_string_field(manifest, "maxScriptAssets", "source", "a.ms", "sourceSha256"), "1");
    // Two entries match and their digests differ. Nothing is returned, because taking the first
    // would hide the conflict.
    EXPECT_EQ(update::manifest_entry_string_field(manifest, "maxScriptAssets", "source", "b.ms", "sourceSha256"), std::nullopt);
    EXPECT_EQ(update::manifest_entry_string_field(manifest, "maxScriptAssets", "source", "c.ms", "sourceSha256"), std::nullopt);
    EXPECT_EQ(update::manifest_entry_string_field(manifest, "maxScriptAssets", "source", "d.ms", "sourceSha256"), std::nullopt);
    // A missing list, or a manifest that is not an object as in the next check, gives an empty
    // result and not an exception.
    EXPECT_EQ(update::manifest_entry_string_field(manifest, "bridgeAssets", "source", "a.ms", "sourceSha256"), std::nullopt);
    EXPECT_EQ(update::manifest_entry_string_field(json::array(), "maxScriptAssets", "source", "a.ms", "sourceSha256"),
              std::nullopt);
}

// A manifest can describe a component in two ways: as a bundle that lists the complete set of
// files, or through separate references for single files. When the bundle exists it decides; the
// second half covers manifests without one.
TEST(ManifestBundles, BundlesAndPerFileReferences) {
    using Components = std::vector<std::pair<std::string, std::string>>;
    const Components max_files{
        {"scripts/startup/VantorelMaxBridge.mse", "d1"},
        {"scripts/startup/VantorelMaterialConversionRules.mse", "d2"},
        {"scripts/startup/VantorelMaterialCore.dll", "d3"},
        {"scripts/startup/VantorelMaterialCoreNative.dll", "d4"},
        {"usermacros/VantorelMaxTools.mcr", "d5"},
    };
    json bundle = json::array();
    for (const auto& [path, digest] : max_files) bundle.push_back({{"path", path}, {"sha256", digest}});
    // The bundle gets a sixth entry that the component list lacks. The match below still succeeds,
    // so version files are left out of the comparison.
    bundle.push_back({{"path", "scripts/startup/VantorelMaxBridge.version"}, {"sha256", "d6"}});
    update::VerifiedManifest with_bundles{"0.2.13", {{"componentBundles", {{"3ds-max", bundle}}}}};
    // The last argument is the digest for the macro file in manifests without bundles. Here its
    // value "ignored" does not disturb the match.
    EXPECT_TRUE(update::manifest_bundle_matches_components(with_bundles, "3ds-max", max_files, "ignored"));
    Components changed = max_files;
    changed[2].second = "other";
    EXPECT_FALSE(update::manifest_bundle_matches_components(with_bundles, "3ds-max", changed, "ignored"));
    // Four correct files out of five are not enough; with a bundle the set has to be complete.
    EXPECT_FALSE(update::manifest_bundle_matches_components(with_bundles, "3ds-max",
                                                            Components(max_files.begin(), max_files.end() - 1), "ignored"));
    // A path listed twice in the bundle never matches.
    auto doubled = bundle;
    // Overwrites the fifth entry with a copy of the first, so the number of entries stays the
    // same.
    doubled[4] = doubled[0];
    EXPECT_FALSE(update::manifest_bundle_matches_components({"0.2.13", {{"componentBundles", {{"3ds-max", doubled}}}}},
                                                            "3ds-max", max_files, "ignored"));

    // Without bundles each path has its reference.
    update::VerifiedManifest per_file{
        "0.2.13",
        {{"maxScriptAssets",
          {{{"protected", "VantorelMaxBridge.mse"}, {"protectedSha256", "d1"}},
           {{"protected", "VantorelMaterialConversionRules.mse"}, {"protectedSha256", "d2"}}}},
         {"embeddedAssets",
          {{{"role", "managed-material-core"}, {"sha256", "d3"}}, {{"role", "native-material-core"}, {"sha256", "d4"}}}},
         {"bridgeAssets", {{{"bridge", "blender"}, {"path", "addons/vantorel_bridge/__init__.py"}, {"sha256", "b1"}}}}}};
    // Each file finds its digest by its own route: the .mse files by name in maxScriptAssets, the
    // two DLLs by role in embeddedAssets, and the .mcr file through the last argument. Digests are
    // compared with regard to case, so "D5" fails in the next check.
    EXPECT_TRUE(update::manifest_bundle_matches_components(per_file, "3ds-max", max_files, "d5"));
    EXPECT_FALSE(update::manifest_bundle_matches_components(per_file, "3ds-max", max_files, "D5"));
    // No reference covers the version file here. A path without a reference fails the match and is
    // not skipped.
    EXPECT_FALSE(update::manifest_bundle_matches_components(
        per_file, "3ds-max", {{"scripts/startup/VantorelMaxBridge.version", "d6"}}, "d5"));
    EXPECT_TRUE(update::manifest_bundle_matches_components(per_file, "blender",
                                                           {{"addons/vantorel_bridge/__init__.py", "b1"}}, "d5"));
    // bridgeAssets lists only __init__.py, so the autoload script has no reference and is refused.
    EXPECT_FALSE(update::manifest_bundle_matches_components(
        per_file, "blender", {{"scripts/startup/vantorel_bridge_autoload.py", "b2"}}, "d5"));
    // Without a bundle only the files handed in are checked, so an empty list matches.
    // Completeness is not tested on this route, and a caller that needs it has to check it
    // separately.
    EXPECT_TRUE(update::manifest_bundle_matches_components(per_file, "blender", {}, "d5"));
}

}  // namespace
}  // namespace vantorel
