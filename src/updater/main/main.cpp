// vantorel-updater: installs a verified update package with administrator rights (see
// updater/update_helper.hpp). This build installs with dpkg and verifies with the release key.
#include <iostream>
#include <string>
#include <vector>

#include "update/update_security.hpp"
#include "updater/update_helper.hpp"

#ifndef VANTOREL_UPDATER_DPKG
#error "VANTOREL_UPDATER_DPKG names the package installer"
#endif

int main(int argc, char** argv) {
    using namespace vantorel;
    updater::UpdaterSeams seams;
    seams.signing_key = update::compiled_update_signing_key();
    seams.staging_root = "/var/tmp";
    seams.installer = std::make_unique<updater::DpkgInstaller>(VANTOREL_UPDATER_DPKG);
    seams.verify_installed_version = updater::verify_as_invoking_user;
    seams.restart = updater::restart_as_invoking_user;
    return updater::run_update_helper(std::vector<std::string>(argv + 1, argv + argc), seams, std::cerr);
}
