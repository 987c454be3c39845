// Running the installer on the staged package: the backend the build selects, and the Windows
// Installer command line the helper documents for its packages.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::updater {

// The Windows Installer arguments for a package: "/i", the package, "/passive", "/norestart",
// "VANTOREL_INSTALLDIR_LOCK=1", "/L*v", the log, for a repair "REINSTALL=ALL" and
// "REINSTALLMODE=amus", each quoted by the Windows rules, and last INSTALLDIR="<dir>" as it is.
std::vector<std::string> installer_argument_texts(const std::filesystem::path& package,
                                                  const std::filesystem::path& log, bool repair,
                                                  const std::string& install_dir);
// The same joined with single spaces.
std::string installer_command_line(const std::filesystem::path& package, const std::filesystem::path& log,
                                   bool repair, const std::string& install_dir);

// Installs a staged package. The backend is fixed when the helper is built; nothing on its
// command line or in its environment chooses another.
class InstallerBackend {
public:
    virtual ~InstallerBackend() = default;
    // Whether the installer program exists ("Windows Installer was not found." otherwise).
    virtual bool available() const = 0;
    // Runs the installer and waits for it without a limit: its exit code, or the error's text when
    // it could not be started.
    virtual std::expected<int, std::string> install(const std::filesystem::path& staged_package,
                                                    const std::string& install_dir,
                                                    const std::filesystem::path& log, bool repair) = 0;
};

// The Debian packages of this platform: `<dpkg> --log=<log> -i <package>` (the package keeps the
// name the update is published under). `dpkg` must be an absolute path.
class DpkgInstaller final : public InstallerBackend {
public:
    explicit DpkgInstaller(std::filesystem::path dpkg) : dpkg_(std::move(dpkg)) {}
    bool available() const override;
    std::expected<int, std::string> install(const std::filesystem::path& staged_package, const std::string& install_dir,
                                            const std::filesystem::path& log, bool repair) override;

private:
    std::filesystem::path dpkg_;
};

// Runs `program <arguments>` with its output discarded and no working folder change, and waits
// for it: its exit code, or the start's error text.
std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments);

}  // namespace vantorel::updater
