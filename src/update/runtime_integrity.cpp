/*
 * Checks signed release manifests and uses them to tell which release a native core or a set of
 * bridge files belongs to. The trusted values and the catalogue prepared from them share one state
 * object, which is swapped as a whole. Manifest text from the catalogue, from a component folder
 * or from beside the executable passes through one envelope check, which tests form and version
 * range, hashes the text and has the signature checked over that hash. The lookups then search the
 * verified object by member name. Apart from the signature check, which returns an error text,
 * failures here end in an empty result or false.
 */
#include "update/runtime_integrity.hpp"

#include <atomic>
#include <ranges>

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/once_cell.hpp"
#include "generated/runtime_integrity_key.hpp"
#include "generated/version.hpp"
#include "platform/process_info.hpp"
#include "update/dotted_version.hpp"
#include "update/ed25519_signature.hpp"
#include "update/manifest_entries.hpp"

namespace vantorel::update {

namespace fs = std::filesystem;

// Holding the trust and its prepared catalogue in one object means that a swap of the trust also
// drops the list verified under the old one.
struct RuntimeIntegrityState {
    RuntimeIntegrityTrust trust;
    base::OnceCell<std::vector<VerifiedManifest>> catalogue;
};

namespace {

// No earlier release of this build exists, so the catalogue of reviewed releases lists none.
constexpr std::string_view builtin_catalogue = R"({"schema":"vantorel-trusted-runtime-releases-v1","releases":[]})";

// These texts are matched to SignatureMessages by position, so a change of order would report the
// wrong failing step.
constexpr SignatureMessages runtime_messages{
    "Unsupported runtime integrity signature algorithm.",
    "Runtime integrity signature metadata is invalid.",
    "The embedded runtime integrity public key is invalid.",
    "Runtime integrity signature is not valid Base64.",
    "Runtime integrity signature has an invalid length.",
    "Runtime integrity signature verification failed.",
};

// 131,072 bytes are 128 KiB. Both limits are inclusive, because read_limited refuses a file only
// when its size is greater.
constexpr std::size_t origin_manifest_limit = 131'072;
constexpr std::size_t origin_signature_limit = 256;

// The state is filled before anyone else can see it. The catalogue cell stays empty, so its
// releases are not verified until the first request for them.
std::shared_ptr<RuntimeIntegrityState> make_state(RuntimeIntegrityTrust trust) {
    auto state = std::make_shared<RuntimeIntegrityState>();
    state->trust = std::move(trust);
    return state;
}

// The state is built on the first call, and the language makes that safe between threads. Callers
// take their own shared pointer with load(), so a swap cannot free a state they are still using.
std::atomic<std::shared_ptr<RuntimeIntegrityState>>& current_state() {
    static std::atomic<std::shared_ptr<RuntimeIntegrityState>> state{make_state(builtin_runtime_integrity_trust())};
    return state;
}

// Reads a file (links followed) only when it is no larger than `limit`.
std::optional<std::string> read_limited(const fs::path& path, std::size_t limit) {
    struct stat info {};
    // The size is tested before reading so that an oversized file is not loaded into memory.
    if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    auto bytes = base::read_file_bytes(path);
    // The size is tested again because the file may have grown between the stat call and the read.
    if (!bytes || bytes->size() > limit || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::optional<fs::path> executable_folder(const RuntimeIntegrityTrust& trust) {
    if (trust.executable_folder) return trust.executable_folder;
    auto executable = platform::own_executable_path();
    if (!executable) return std::nullopt;
    return executable->parent_path();
}

std::vector<VerifiedManifest> prepare_catalogue(std::string_view text) {
    std::vector<VerifiedManifest> releases;
    // With exceptions switched off, malformed text gives a discarded value. That is not an object,
    // so the result is an empty list.
    const auto catalogue = nlohmann::json::parse(text, nullptr, false);
    if (!catalogue.is_object() || catalogue.value("schema", nlohmann::json()) != "vantorel-trusted-runtime-releases-v1")
        return releases;
    const auto entries = catalogue.find("releases");
    if (entries == catalogue.end() || !entries->is_array()) return releases;
    // An unusable entry is skipped without giving up the others. The order of the rest is kept,
    // because trusted_native_core_version searches from the end.
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto manifest = entry.find("manifest");
        const auto signature = entry.find("signature");
        if (manifest == entry.end() || signature == entry.end() || !manifest->is_string() || !signature->is_string())
            continue;
        if (auto verified = verify_signed_manifest_envelope(manifest->get_ref<const std::string&>(),
                                                            signature->get_ref<const std::string&>()))
            releases.push_back(std::move(*verified));
    }
    return releases;
}

// The result is none when no entry or more than one has this role. An empty optional never equals
// a digest, so callers can compare the result directly.
std::optional<std::string> native_core_digest(const nlohmann::json& manifest) {
    return manifest_entry_string_field(manifest, "embeddedAssets", "role", "native-material-core", "sha256");
}

// The reference digest of one 3ds Max bridge file in a release without component bundles.
std::optional<std::string> max_reference_digest(const nlohmann::json& manifest, std::string_view path,
                                                std::string_view macro_digest) {
    // The macro is the one file whose reference comes from the caller and not from the release's
    // manifest.
    if (path == "usermacros/VantorelMaxTools.mcr") return std::string(macro_digest);
    if (path == "scripts/startup/VantorelMaxBridge.mse")
        return manifest_entry_string_field(manifest, "maxScriptAssets", "protected", "VantorelMaxBridge.mse",
                                           "protectedSha256");
    if (path == "scripts/startup/VantorelMaterialConversionRules.mse")
        return manifest_entry_string_field(manifest, "maxScriptAssets", "protected",
                                           "VantorelMaterialConversionRules.mse", "protectedSha256");
    if (path == "scripts/startup/VantorelMaterialCore.dll")
        return manifest_entry_string_field(manifest, "embeddedAssets", "role", "managed-material-core", "sha256");
    if (path == "scripts/startup/VantorelMaterialCoreNative.dll") return native_core_digest(manifest);
    // A path not listed above has no reference, which makes the whole comparison fail in
    // manifest_bundle_matches_components.
    return std::nullopt;
}

}  // namespace

RuntimeIntegrityTrust builtin_runtime_integrity_trust() {
    return {std::string(runtime_integrity_public_key), std::string(runtime_integrity_key_label),
            std::string(runtime_integrity_format_line),
            std::string(builtin_catalogue), std::nullopt};
}

// The exchange installs the new state and takes the old one in a single step. The old state keeps
// its prepared catalogue, so that need not be built again after the scope ends.
ScopedRuntimeIntegrityTrust::ScopedRuntimeIntegrityTrust(RuntimeIntegrityTrust trust)
    : previous_(current_state().exchange(make_state(std::move(trust)))) {}

// The saved state is put back whatever is current by then, so nested scopes must end in reverse
// order. If A opened before B and also ended first, the end of B would bring A's trust back.
ScopedRuntimeIntegrityTrust::~ScopedRuntimeIntegrityTrust() { current_state().store(previous_); }

std::expected<void, std::string> verify_runtime_integrity_signature(std::string_view version, std::string_view sha256,
                                                                    std::string_view signature, std::string_view key_id,
                                                                    std::string_view signature_algorithm) {
    // The local pointer keeps the trust's strings alive until the check is done.
    const auto state = current_state().load();
    const SignatureContext context{state->trust.public_key_text, state->trust.key_label, state->trust.format_line,
                                   runtime_messages};
    return verify_signed_digest(context, version, sha256, signature, key_id, signature_algorithm);
}

std::optional<VerifiedManifest> verify_signed_manifest_envelope(std::string_view manifest_text,
                                                                std::string_view signature_text) {
    // Version, key id and algorithm have to be read before the signature can be checked, since
    // they are inputs to that check. Nothing from the object reaches the caller until it has
    // passed.
    auto manifest = nlohmann::json::parse(manifest_text, nullptr, false);
    if (!manifest.is_object()) return std::nullopt;
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return std::nullopt;
    const std::string version_text = version->get<std::string>();

    const auto numbers = parse_dotted_version(version_text, 3);
    const auto newest = parse_dotted_version(program_version, 3);
    // Vectors compare part by part as numbers: 0.1.99 is refused because 99 is less than 199, and
    // 0.2.0 is above the lower bound because 2 is greater than 1. Both bounds are themselves
    // accepted. If the program's own version does not parse, no manifest passes.
    if (!numbers || !newest || *numbers < std::vector<std::uint32_t>{0, 1, 199} || *numbers > *newest)
        return std::nullopt;
    if (manifest.value("schema", nlohmann::json()) != "vantorel-runtime-integrity-v2") return std::nullopt;

    // The hash covers the text as received, not the parsed object written out again, so even a
    // changed space gives another digest.
    const std::string digest = base::bytes_sha256_hex(manifest_text);
    const auto key_id = manifest.find("keyId");
    const auto algorithm = manifest.find("signatureAlgorithm");
    if (key_id == manifest.end() || !key_id->is_string() || algorithm == manifest.end() || !algorithm->is_string())
        return std::nullopt;
    if (!verify_runtime_integrity_signature(version_text, digest, signature_text, key_id->get_ref<const std::string&>(),
                                            algorithm->get_ref<const std::string&>()))
        return std::nullopt;
    return VerifiedManifest{version_text, std::move(manifest)};
}

std::optional<VerifiedManifest> load_runtime_origin_manifest(const fs::path& folder) {
    const auto manifest = read_limited(folder / "vantorel-runtime-origin.json", origin_manifest_limit);
    const auto signature = read_limited(folder / "vantorel-runtime-origin.sig", origin_signature_limit);
    if (!manifest || !signature) return std::nullopt;
    // The version found may be older than the program's, since a component folder can still hold
    // files of an earlier release.
    return verify_signed_manifest_envelope(*manifest, *signature);
}

std::vector<ComponentFile> load_signed_component_manifest(const fs::path& target_folder) {
    const auto folder = executable_folder(current_state().load()->trust);
    if (!folder) return {};
    auto manifest = base::read_file_bytes(*folder / "runtime-integrity.json");
    auto signature = base::read_file_bytes(*folder / "runtime-integrity.sig");
    if (!manifest || !signature || !base::is_valid_utf8(*manifest) || !base::is_valid_utf8(*signature)) return {};
    const auto verified = verify_signed_manifest_envelope(*manifest, *signature);
    // The envelope check also accepts older releases, so the exact version is required here. A
    // program at 0.1.201 would refuse a valid pair for 0.1.200 beside it.
    if (!verified || verified->version != program_version) return {};
    // The bytes are passed on unchanged after the check, so the copies still fit their signature
    // when load_runtime_origin_manifest reads them.
    return {ComponentFile{target_folder / "vantorel-runtime-origin.json", std::move(*manifest)},
            ComponentFile{target_folder / "vantorel-runtime-origin.sig", std::move(*signature)}};
}

const std::vector<VerifiedManifest>& reviewed_runtime_catalogue() {
    // The state stays alive as long as the process's current trust, which tests replace only
    // while nothing else reads it.
    const auto state = current_state().load();
    // Preparation runs inside the cell and reads the current state again for its key. It must not
    // call this function, as that would enter the same cell while it is being filled.
    return state->catalogue.get_or_init([&] { return prepare_catalogue(state->trust.catalogue_text); });
}

std::optional<std::string> trusted_native_core_version(const fs::path& native_core_path, std::string_view digest) {
    // Searching from the newest release decides ties: if 0.1.200 and 0.1.201 carried the same
    // core, the answer would be 0.1.201.
    for (const auto& release : std::views::reverse(reviewed_runtime_catalogue())) {
        if (native_core_digest(release.manifest) == digest) return release.version;
    }
    if (const auto origin = load_runtime_origin_manifest(native_core_path.parent_path())) {
        // The origin pair vouches for this digest alone, so a valid manifest lying beside a
        // different core gives no version. The caller supplies the digest; the core file is not
        // hashed here.
        if (native_core_digest(origin->manifest) == digest) return origin->version;
    }
    return std::nullopt;
}

bool manifest_bundle_matches_components(const VerifiedManifest& release, std::string_view bridge,
                                        const std::vector<std::pair<std::string, std::string>>& components,
                                        std::string_view macro_digest) {
    const auto& manifest = release.manifest;
    const auto bundles = manifest.find("componentBundles");
    // A release with a bundle array for this bridge is decided entirely by that array. Otherwise
    // control falls through to the asset lists below.
    if (bundles != manifest.end() && bundles->is_object()) {
        const auto bundle = bundles->find(bridge);
        if (bundle != bundles->end() && bundle->is_array()) {
            std::vector<const nlohmann::json*> entries;
            for (const auto& entry : *bundle) {
                if (is_not_version_entry(entry)) entries.push_back(&entry);
            }
            // Version entries are left out of the count. Four components against five remaining
            // entries fail here, before any path is compared.
            if (entries.size() != components.size()) return false;
            for (const auto& [path, digest] : components) {
                const nlohmann::json* found = nullptr;
                for (const auto* entry : entries) {
                    if (!manifest_entry_has_path(path, *entry)) continue;
                    // Two entries for one path leave the expected digest ambiguous, so the match
                    // fails instead of taking the first.
                    if (found) return false;
                    found = entry;
                }
                if (!found || !manifest_entry_field_equals("sha256", digest, *found)) return false;
            }
            return true;
        }
    }
    // Without a bundle array, the digest of each component is compared with the one the release's
    // asset lists give for it. An unknown bridge name leaves the reference empty, so its first
    // component fails.
    for (const auto& [path, digest] : components) {
        std::optional<std::string> reference;
        if (bridge == "3ds-max")
            reference = max_reference_digest(manifest, path, macro_digest);
        else if (bridge == "blender")
            reference = manifest_entry_string_field(manifest, "bridgeAssets", "path", path, "sha256");
        if (!reference || *reference != digest) return false;
    }
    return true;
}

std::optional<std::string> manifest_entry_string_field(const nlohmann::json& manifest, std::string_view array_member,
                                                       std::string_view key_member, std::string_view key_value,
                                                       std::string_view field_member) {
    if (!manifest.is_object()) return std::nullopt;
    const auto array = manifest.find(array_member);
    if (array == manifest.end() || !array->is_array()) return std::nullopt;
    const nlohmann::json* match = nullptr;
    // The scan goes on after a match, because a second one must turn the answer into none.
    for (const auto& element : *array) {
        if (!manifest_entry_field_equals(key_member, key_value, element)) continue;
        if (match) return std::nullopt;
        match = &element;
    }
    if (!match) return std::nullopt;
    const auto field = match->find(field_member);
    if (field == match->end() || !field->is_string()) return std::nullopt;
    return field->get<std::string>();
}

}  // namespace vantorel::update
