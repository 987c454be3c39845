// Handing files, folders and web addresses to the user's desktop.
//
// Opening goes through xdg-open, run by its full path with the target as one argument of an
// argument vector, never inside a shell command line, and never waited for. Showing a file selected goes to the file
// manager's org.freedesktop.FileManager1.ShowItems call on the session bus. Tests point the
// launcher at a stand-in opener and a private bus.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_manager_bus.hpp"
#include "platform/process_launch.hpp"

namespace vantorel::platform {

struct DesktopPrograms {
    std::filesystem::path opener = "/usr/bin/xdg-open";
    FileManagerBus file_manager;
};

class DesktopLauncher {
public:
    explicit DesktopLauncher(DesktopPrograms programs = {}) : programs_(std::move(programs)) {}

    // Opens the target (a path or an address) with its default program: starts the opener and
    // answers as soon as it runs, never waiting for it (it is reaped in the background, and a
    // failing end is written on stderr). The error is the system's error number when it could
    // not be started.
    std::expected<void, int> open(std::string_view target) const;

    // The same with the system's text as the error.
    std::expected<void, std::string> start_open(std::string_view target) const;

    // Asks the file manager to show this file selected in its folder, with an empty start-up
    // id, and waits (at most the bus's time-out) for its reply. True when the call succeeded.
    bool show_item_selected(const std::filesystem::path& file) const;

    const DesktopPrograms& programs() const { return programs_; }

private:
    DesktopPrograms programs_;
};

// Starts a program the caller does not wait for (an uninstaller, the opener); it is reaped in the
// background (reap_when_ended). The failure of the start itself otherwise.
std::expected<void, StartFailure> start_unwaited(const ProcessLaunch& launch);

// The file:// URI of an absolute path: every byte except unreserved characters and "/" is
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace vantorel::platform
