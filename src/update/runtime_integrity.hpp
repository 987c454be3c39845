// Signed component manifests: the manifest each release ships beside its executable
// ("runtime-integrity.json" with "runtime-integrity.sig"), its copies in component folders
// ("vantorel-runtime-origin.json" / ".sig"), the built-in catalogue of earlier releases, and the
// questions the native core and the bridge code ask of them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/component_install.hpp"

namespace vantorel::update {

// What the checks of signed manifests trust: the Ed25519 public key (64 hex digits), its label
// (34 characters), the format line of the signed text (29 characters), the catalogue of reviewed
// earlier releases, and the folder of the running executable.
struct RuntimeIntegrityTrust {
    std::string public_key_text;
    std::string key_label;
    std::string format_line;
    std::string catalogue_text;
    // Unset: the folder of /proc/self/exe.
    std::optional<std::filesystem::path> executable_folder;
};

// The values this build ships.
RuntimeIntegrityTrust builtin_runtime_integrity_trust();

// Replaces the trusted values for its lifetime (tests); the catalogue is prepared again from the
// replacement at its first use.
class ScopedRuntimeIntegrityTrust {
public:
    explicit ScopedRuntimeIntegrityTrust(RuntimeIntegrityTrust trust);
    ~ScopedRuntimeIntegrityTrust();
    ScopedRuntimeIntegrityTrust(const ScopedRuntimeIntegrityTrust&) = delete;
    ScopedRuntimeIntegrityTrust& operator=(const ScopedRuntimeIntegrityTrust&) = delete;

private:
    std::shared_ptr<struct RuntimeIntegrityState> previous_;
};

// A manifest whose signature checked out: its version text as found, and the parsed object.
struct VerifiedManifest {
    std::string version;
    nlohmann::json manifest;
};

// The signature check of a manifest digest; the English message of the first failing step.
std::expected<void, std::string> verify_runtime_integrity_signature(std::string_view version, std::string_view sha256,
                                                                    std::string_view signature, std::string_view key_id,
                                                                    std::string_view signature_algorithm);

// The manifest when it is an object of schema "vantorel-runtime-integrity-v2" whose version has
// three parts between 0.1.199 and this program's version and whose signature covers its exact
// bytes; none otherwise.
std::optional<VerifiedManifest> verify_signed_manifest_envelope(std::string_view manifest_text,
                                                                std::string_view signature_text);

// The verified origin pair of a component folder (the manifest at most 131,072 bytes, the
// signature at most 256), or none.
std::optional<VerifiedManifest> load_runtime_origin_manifest(const std::filesystem::path& folder);

// The two files that carry this release's signed manifest into `target_folder`, or none when the
// pair beside the executable is missing, not UTF-8, does not verify or names another version.
std::vector<ComponentFile> load_signed_component_manifest(const std::filesystem::path& target_folder);

// The reviewed earlier releases, oldest first, prepared once from the catalogue (entries that do
// not verify are left out).
const std::vector<VerifiedManifest>& reviewed_runtime_catalogue();

// The version of the latest release that vouches for a native core with this digest: the
// catalogue, then the origin pair in the core's folder.
std::optional<std::string> trusted_native_core_version(const std::filesystem::path& native_core_path,
                                                       std::string_view digest);

// True when the release's files for `bridge` ("blender" or "3ds-max") are exactly `components`
// (relative path, lower-case digest); `macro_digest` is the digest of the tools macro this
// program carries.
bool manifest_bundle_matches_components(const VerifiedManifest& release, std::string_view bridge,
                                        const std::vector<std::pair<std::string, std::string>>& components,
                                        std::string_view macro_digest);

// The text member `field_member` of the one element of the array `array_member` whose
// `key_member` is the text `key_value`; none when no element or several match.
std::optional<std::string> manifest_entry_string_field(const nlohmann::json& manifest, std::string_view array_member,
                                                       std::string_view key_member, std::string_view key_value,
                                                       std::string_view field_member);

}  // namespace vantorel::update
