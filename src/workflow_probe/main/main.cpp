// workflow_probe: submits every ComfyUI workflow of the installation once against the local server,
// stops each accepted task at once and writes a JSON report of what could not run.
#include <iostream>
#include <string>
#include <vector>

#include "workflow_probe/smoke_report.hpp"
#include "workflow_probe/smoke_run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    namespace probe = vantorel::workflow_probe;
    const auto run = [](const probe::SmokeOptions& options) { return probe::prepare_smoke_run(options); };
    return probe::smoke_main(args, run, std::cout, std::cerr);
}
