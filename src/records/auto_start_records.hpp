// The auto-start status answered to the front end.
#pragma once

#include <optional>
#include <string>

#include "records/json_codec.hpp"

namespace vantorel {

// Whether the session start runs this program, and what the installer chose.
struct AutoStartStatus {
    bool enabled = false;
    bool supported = true;
    bool installer_default = false;
    std::optional<std::string> installer_selection_version;

    bool operator==(const AutoStartStatus&) const = default;
};
VANTOREL_RECORD(AutoStartStatus);

}  // namespace vantorel
