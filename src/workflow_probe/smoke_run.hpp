// The run the program carries out: preparation, the workflows one by one and the report.
#pragma once

#include <expected>
#include <string>

#include "workflow_probe/smoke_report.hpp"

namespace vantorel::workflow_probe {

// The report of a whole run, or the message of a run that could not be carried out.
std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options);

}  // namespace vantorel::workflow_probe
