// The outcome of one installation of an application update (install-update-result.json).
#pragma once

#include <cstdint>
#include <string>

#include "records/json_codec.hpp"

namespace vantorel {

struct UpdateInstallResult {
    // "success", "restartRequired", "restartInitiated", "installVerificationFailed" or "error".
    std::string status;
    std::int32_t exit_code = 0;
    std::string message;
    std::string expected_version;
};
VANTOREL_RECORD(UpdateInstallResult);

}  // namespace vantorel
