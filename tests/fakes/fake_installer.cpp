// The fake package installer of the update helper's test build, run as
//   fake_installer <package> <install dir> <log> <repair 0|1>
// It writes one log line naming what it got, optionally drops a fake desktop program into the
// install folder and exits with a chosen code. Its environment chooses:
//   FAKE_INSTALLER_EXIT_CODE   the exit code (default 0)
//   FAKE_INSTALLER_DESKTOP     "0" or "1": drop a copy of this program as <install dir>/vantorel_desktop
//                              answering --verify-installed-version with that code
// Linux keeps eight bits of an exit code, so the whole code is also written to "installer-exit-code"
// beside the package, where the test build's installer backend reads it.
// Run as the fake desktop (`--verify-installed-version <v>`), it appends the version to
// "fake-desktop-verified" beside itself and exits with the code in "fake-desktop-answer".
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (argc == 3 && std::string(argv[1]) == "--verify-installed-version") {
        std::ofstream(self.parent_path() / "fake-desktop-verified", std::ios::app) << argv[2] << '\n';
        std::ifstream answer(self.parent_path() / "fake-desktop-answer");
        int code = 1;
        if (!(answer >> code)) return 1;
        return code;
    }
    if (argc != 5) return 2;
    const fs::path package = argv[1], install_dir = argv[2], log = argv[3];
    std::ifstream bytes(package, std::ios::binary);
    std::ostringstream content;
    content << bytes.rdbuf();
    std::ofstream(log) << "fake installer: package " << package.filename().string() << " (" << content.str().size()
                       << " bytes) into " << install_dir.string() << " repair=" << argv[4] << '\n';
    if (const char* desktop = std::getenv("FAKE_INSTALLER_DESKTOP"); desktop != nullptr) {
        std::error_code ec;
        fs::create_directories(install_dir, ec);
        const fs::path target = install_dir / "vantorel_desktop";
        fs::copy_file(self, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return 3;
        std::ofstream(install_dir / "fake-desktop-answer") << desktop << '\n';
    }
    const char* text = std::getenv("FAKE_INSTALLER_EXIT_CODE");
    const int code = text != nullptr ? std::atoi(text) : 0;
    std::ofstream(package.parent_path() / "installer-exit-code") << code;
    return code;
}
