/*
 * Binds the install result's members to the keys they carry in JSON; all of them are marked
 * Required, so a member added to the struct needs its own line here to be part of the record.
 */
#include "extensions/package_install_result.hpp"

namespace vantorel::extensions {

VANTOREL_RECORD_TABLE(ExtensionPackageInstallResult,
                      VANTOREL_FIELD(extension_id, "extensionId", Required),
                      VANTOREL_FIELD(install_root, "installRoot", Required),
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(package_name, "packageName", Required),
                      VANTOREL_FIELD(package_bytes, "packageBytes", Required),
                      VANTOREL_FIELD(program_files, "programFiles", Required),
                      VANTOREL_FIELD(verified, "verified", Required))

}  // namespace vantorel::extensions
