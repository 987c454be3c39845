// Installing an official Blender release: the package is found on the release site, checked
// against the release's checksum file, downloaded into the library root's updates folder (or an
// earlier intact download is reused) and handed to the installer.
//
// The installer here is the archiver: the Linux package is a .tar.xz that is unpacked into the
// user's programs folder, where Blender detection finds it; the command answers once the build
// is unpacked, checked and in place (unpack_blender_package).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/network_limiter.hpp"
#include "dcc/blender_package_unpack.hpp"
#include "platform/process_launch.hpp"
#include "records/account_records.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// The largest package accepted (1 GiB, inclusive).
inline constexpr std::uint64_t blender_package_size_limit = 1073741824;

inline constexpr std::string_view blender_download_progress_event = "blender-download-progress";

// A shared hold of the library-root migration lock, kept while the install runs. The library
// layer fills the gate at start-up (the lock lives there); without one nothing is held.
using LibraryAccessHold = std::shared_ptr<void>;
using LibraryAccessGate = std::function<std::expected<LibraryAccessHold, std::string>()>;
void set_library_access_gate(LibraryAccessGate gate);
// Enters the gate: the hold, or the gate's message while a root change runs; an empty hold when
// no gate is set. Also used by the render-queue start.
std::expected<LibraryAccessHold, std::string> enter_library_access_gate();

// The command's blocking body: one network-task slot for the whole run, then the install.
std::expected<BlenderInstallOutcome, std::string> install_blender_release(const BlenderProgressSink& emit,
                                                                          std::string_view version);
std::expected<BlenderInstallOutcome, std::string> install_blender_release(base::NetworkTaskLimiter& limiter,
                                                                          const BlenderProgressSink& emit,
                                                                          std::string_view version);

std::expected<BlenderInstallOutcome, std::string> download_and_install_blender(const BlenderProgressSink& emit,
                                                                               std::string_view version);

// Starts the process and leaves a runtime thread, named `thread_name`, to reap it (the programs
// the open commands start); the start error's text.
std::expected<void, std::string> start_and_reap_as(const platform::ProcessLaunch& launch, std::string thread_name);

}  // namespace vantorel::dcc
