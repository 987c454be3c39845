// What installing a tool extension from a downloaded package answers.
#pragma once

#include <cstdint>
#include <string>

#include "records/json_codec.hpp"

namespace vantorel::extensions {

struct ExtensionPackageInstallResult {
    std::string extension_id;
    std::string install_root;  // the folder now holding the extension's files
    std::string version;       // always empty: a package picked by hand names no release
    std::string package_name;  // the package's file name, empty when the path has none
    std::uint64_t package_bytes = 0;
    std::uint64_t program_files = 0;  // how many files the receipt lists
    bool verified = false;            // the catalogue held a digest, and the package matched it
    bool operator==(const ExtensionPackageInstallResult&) const = default;
};
VANTOREL_RECORD(ExtensionPackageInstallResult);

// The answer of import_extension_package is this same record.
using ExtensionImportResult = ExtensionPackageInstallResult;

}  // namespace vantorel::extensions
