// Tests of the configured local port: does a ComfyUI API answer there, could this program
// listen there.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantorel::comfyui {

// The probe's total time-out.
inline constexpr std::chrono::milliseconds comfyui_probe_timeout{900};

// True when GET http://127.0.0.1:<port>/system_stats answers a 2xx status with a body of at
// most 1 MiB that is a JSON object holding a member "system" or "devices". Every failure
// (client, connection, time-out, redirect or other status, size, parse, shape) is false.
bool probe_comfyui_api(std::uint16_t port);

// True when a TCP listener can be bound on 127.0.0.1 at the port; it is closed at once. The
// address may be reused, so the TIME_WAIT connections a closed server leaves behind do not count
// as a listener; a live listener does.
bool is_local_port_available(std::uint16_t port);

}  // namespace vantorel::comfyui
