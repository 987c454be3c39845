// vantorel-updater-test: the update helper with the seams of its tests, compiled into this
// program only. It verifies with the test update key generated at configure time, installs with
// the fake installer (tests/fakes/fake_installer.cpp), runs the installed program's version check
// directly, records restarts instead of making them, and reads from its environment:
//   VANTOREL_UPDATER_TEST_STAGING_ROOT       the folder of the staging folders
//   VANTOREL_UPDATER_TEST_PARENT_WAIT_MS     the limit of the wait for the parent
//   VANTOREL_UPDATER_TEST_INSTALLER_MISSING  "1": the installer program does not exist
//   VANTOREL_UPDATER_TEST_RESTART_LOG        the file each restart appends the program path to
//   VANTOREL_UPDATER_TEST_TAMPER_STAGED      "1": a byte of the staged copy changes after the copy
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "generated/updater_test_key.hpp"
#include "platform/process_launch.hpp"
#include "updater/update_helper.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

class FakeInstaller final : public updater::InstallerBackend {
public:
    explicit FakeInstaller(fs::path program) : program_(std::move(program)) {}
    bool available() const override {
        std::error_code ignored;
        return fs::is_regular_file(program_, ignored);
    }
    std::expected<int, std::string> install(const fs::path& staged, const std::string& install_dir, const fs::path& log,
                                            bool repair) override {
        const auto ran = updater::run_and_wait(program_, {staged.string(), install_dir, log.string(), repair ? "1" : "0"});
        if (!ran) return ran;
        // The fake's whole exit code (the process status keeps eight bits of it).
        const fs::path code_file = staged.parent_path() / "installer-exit-code";
        int code = *ran;
        if (std::ifstream in(code_file); in >> code) fs::remove(code_file);
        return code;
    }

private:
    fs::path program_;
};

std::string variable(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    updater::UpdaterSeams seams;
    seams.signing_key = {std::string(updater_test_public_key), std::string(updater_test_key_label),
                         std::string(updater_test_format_line)};
    seams.staging_root = variable("VANTOREL_UPDATER_TEST_STAGING_ROOT", VANTOREL_UPDATER_TEST_STAGING_DEFAULT);
    seams.parent_wait = std::chrono::milliseconds(std::stoll(variable("VANTOREL_UPDATER_TEST_PARENT_WAIT_MS", "90000")));
    const std::string installer = VANTOREL_FAKE_INSTALLER;
    seams.installer = std::make_unique<FakeInstaller>(
        variable("VANTOREL_UPDATER_TEST_INSTALLER_MISSING") == "1" ? installer + ".missing" : installer);
    seams.verify_installed_version = [](const fs::path& app, const std::string& version, const fs::path& install_dir,
                                        const updater::SessionVariables&) -> std::expected<int, std::string> {
        platform::ProcessLaunch launch;
        launch.program = app;
        launch.arguments = {"--verify-installed-version", version};
        launch.working_directory = install_dir;
        auto started = platform::start_process(launch);
        if (!started) return std::unexpected(std::move(started.error().message));
        return platform::wait_for_exit(started->process);
    };
    seams.restart = [](const fs::path& app, const fs::path&,
                       const updater::SessionVariables&) -> std::expected<updater::RestartedProgram, std::string> {
        const std::string log = variable("VANTOREL_UPDATER_TEST_RESTART_LOG");
        if (log.empty()) return std::unexpected(std::string("no restart log"));
        std::ofstream(log, std::ios::app) << app.string() << '\n';
        return updater::RestartedProgram{"the test recorder", 0};
    };
    if (variable("VANTOREL_UPDATER_TEST_TAMPER_STAGED") == "1")
        seams.after_staging_copy = [](const fs::path& staged) {
            std::fstream file(staged, std::ios::in | std::ios::out | std::ios::binary);
            const char c = static_cast<char>(file.get());
            file.seekp(0);
            file.put(static_cast<char>(c ^ 0x01));
        };
    return updater::run_update_helper(std::vector<std::string>(argv + 1, argv + argc), seams, std::cerr);
}
