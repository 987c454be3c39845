/*
 * Builds the installer's command line and runs installers to their end. The argument texts come
 * out already quoted for Windows, and the command line only joins them; the dpkg path instead
 * passes a plain argument vector to run_and_wait, where no quoting is needed.
 */
#include "updater/installer_line.hpp"

#include <system_error>

#include "base/file_utils.hpp"
#include "platform/process_launch.hpp"
#include "update/update_launch.hpp"

namespace vantorel::updater {

std::vector<std::string> installer_argument_texts(const std::filesystem::path& package,
                                                  const std::filesystem::path& log, bool repair,
                                                  const std::string& install_dir) {
    using update::quote_windows_argument;
    // Only the two paths can contain spaces and are quoted on demand; the switches are fixed
    // words.
    std::vector<std::string> texts{"/i",
                                   quote_windows_argument(base::lossy_utf8(package.native())),
                                   "/passive",
                                   "/norestart",
                                   "VANTOREL_INSTALLDIR_LOCK=1",
                                   "/L*v",
                                   quote_windows_argument(base::lossy_utf8(log.native()))};
    if (repair) {
        texts.emplace_back("REINSTALL=ALL");
        texts.emplace_back("REINSTALLMODE=amus");
    }
    // The quotes enclose the value alone, as in INSTALLDIR="C:\My App". quote_windows_argument
    // would put them around the name as well.
    texts.push_back("INSTALLDIR=\"" + install_dir + "\"");
    return texts;
}

std::string installer_command_line(const std::filesystem::path& package, const std::filesystem::path& log,
                                   bool repair, const std::string& install_dir) {
    std::string line;
    for (const auto& text : installer_argument_texts(package, log, repair, install_dir)) {
        // A space goes before each text except the first, so the line has none at either end.
        if (!line.empty()) line.push_back(' ');
        line += text;
    }
    return line;
}

std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
    platform::ProcessLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    auto started = platform::start_process(launch);
    // An error means that the program did not start. Once it runs, its exit code is the answer, so
    // callers must still look at a code other than 0.
    if (!started) return std::unexpected(std::move(started.error().message));
    return platform::wait_for_exit(started->process);
}

bool DpkgInstaller::available() const {
    std::error_code ignored;
    // A relative path is refused, because the working folder would then decide which program is
    // run.
    return dpkg_.is_absolute() && std::filesystem::is_regular_file(dpkg_, ignored);
}

std::expected<int, std::string> DpkgInstaller::install(const std::filesystem::path& staged_package,
                                                       const std::string& /*install_dir*/,
                                                       const std::filesystem::path& log, bool /*repair*/) {
    // dpkg installs into the paths the package names and always replaces the installed files, so
    // the install folder and the repair switch have nothing to select here.
    return run_and_wait(dpkg_, {"--log=" + log.string(), "-i", staged_package.string()});
}

}  // namespace vantorel::updater
