#include "update/native_core_migration.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "update/builtin_native_core.hpp"
#include "update/component_install.hpp"
#include "update/native_core.hpp"
#include "update/runtime_integrity.hpp"

namespace vantorel::update {

namespace {

// The installation the migration wants, or none; an error text when it cannot tell.
std::optional<std::string> migrate_locked(ComponentFileLockHeld held, const std::filesystem::path& core) {
    std::vector<ComponentFile> files;
    const auto current = base::read_file_bytes(core);
    if (!current) {
        if (current.error() != std::errc::no_such_file_or_directory && current.error() != std::errc::not_a_directory)
            return base::error_text(current.error());
        files = shared_native_core_files(core);
    } else if (*current == builtin_native_core_bytes()) {
        files = load_signed_component_manifest(core.parent_path());
    } else if (trusted_native_core_version(core, base::bytes_sha256_hex(*current))) {
        files = shared_native_core_files(core);
    } else {
        return std::nullopt;  // nobody vouches for it: only an explicit repair replaces it
    }
    if (auto installed = install_component_files(held, files); !installed) return installed.error();
    return std::nullopt;
}

}  // namespace

void migrate_shared_native_core(const std::filesystem::path& root) {
    std::optional<std::string> pending;
    {
        const auto guard = lock_component_files();
        pending = migrate_locked(guard, shared_native_core_path(root));
    }
    if (pending) fmt::print(stderr, "[Vantorel integrity] native component migration pending: {}\n", *pending);
}

}  // namespace vantorel::update
