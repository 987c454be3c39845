// Installing the 3ds Max bridge into one or several versions (closing 3ds Max politely first when
// asked), bringing the bridge of a running 3ds Max up to date, and removing it. Every command
// answers MaxBridgeStatus records or a Chinese message.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/render_records.hpp"

namespace vantorel::dcc {

// What Windows runs to ask every 3ds Max to close its main window; here the same request is a
// SIGTERM to this user's 3dsmax.exe processes (platform::request_close_by_image_name).
inline constexpr std::string_view max_close_windows_script =
    "$ErrorActionPreference='SilentlyContinue'; Get-Process -Name 3dsmax | ForEach-Object { [void]$_.CloseMainWindow() }";

// The wait for 3ds Max to end after the close request: at most this many checks, with a pause
// after each check that still finds it running.
inline constexpr int max_close_wait_rounds = 90;
inline constexpr std::chrono::milliseconds max_close_wait_step{500};

inline constexpr std::string_view max_still_running_message = "3ds Max 仍在运行。请完成保存并关闭所有 Max 窗口后重试。";

// Brings data-root.txt up to date, then deploys into every startup folder of the version; one
// folder succeeding is enough (the others' failures are dropped).
std::expected<void, std::string> install_max_bridge_for_version(const std::string& version);

// The requested versions trimmed, blanks dropped, sorted ascending and without repeats, each
// detected.
std::expected<std::vector<std::string>, std::string> validate_requested_max_versions(const std::vector<std::string>& versions);

// Refused while 3ds Max runs; installs the cleaned versions in ascending order up to the first
// failure and answers their records (3ds Max counted as closed), newest first.
std::expected<std::vector<MaxBridgeStatus>, std::string> install_max_bridges(const std::vector<std::string>& versions);

// Asks every 3ds Max process of this user to close.
std::expected<void, std::string> request_max_windows_close();

// Up to `max_close_wait_rounds` checks whether 3ds Max still runs, pausing after each check that
// finds it; returns at the first check that finds it gone.
void wait_for_max_to_end();

// The command bodies.
std::expected<MaxBridgeStatus, std::string> install_vantorel_max_bridge(const std::string& version);
std::expected<std::vector<MaxBridgeStatus>, std::string> retry_max_bridge_updates(const std::vector<std::string>& versions);
std::expected<std::vector<MaxBridgeStatus>, std::string> close_max_and_install_bridge(const std::vector<std::string>& versions);
std::expected<MaxBridgeStatus, std::string> sync_connected_max_bridge(const std::string& version);
std::expected<MaxBridgeStatus, std::string> uninstall_vantorel_max_bridge(const std::string& version);

}  // namespace vantorel::dcc
