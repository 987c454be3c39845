#include "records/update_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(UpdateInstallResult,
    VANTOREL_FIELD(status, "status", Required),
    VANTOREL_FIELD(exit_code, "exitCode", Defaulted),
    VANTOREL_FIELD(message, "message", Defaulted),
    VANTOREL_FIELD(expected_version, "expectedVersion", Defaulted))

}  // namespace vantorel
