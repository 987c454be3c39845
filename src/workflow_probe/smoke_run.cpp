#include "workflow_probe/smoke_run.hpp"

namespace vantorel::workflow_probe {

// The preparation (settings, server, workflow collection, samples) is not part of this program
// yet: every run ends with this message and writes no report.
std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options) {
    (void)options;  // nothing to prepare yet
    return std::unexpected(std::string("运行准备尚未实现。"));
}

}  // namespace vantorel::workflow_probe
