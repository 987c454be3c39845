#include "records/auto_start_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(AutoStartStatus,
    VANTOREL_FIELD(enabled, "enabled", NotRead),
    VANTOREL_FIELD(supported, "supported", NotRead),
    VANTOREL_FIELD(installer_default, "installerDefault", NotRead),
    VANTOREL_FIELD(installer_selection_version, "installerSelectionVersion", NotRead))

}  // namespace vantorel
