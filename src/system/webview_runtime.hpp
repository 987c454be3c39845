// The installed web-view runtime's version.
//
// The desktop program hands in a probe (a plain function that asks the web-view library for its
// version) before anything else runs; without one (the runner, the tests) there is no version
// unless a test installs its own probe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::system {

using WebViewRuntimeProbe = std::optional<std::string> (*)();

// Replaces the probe; nullptr removes it.
void install_webview_runtime_probe(WebViewRuntimeProbe probe);

// A version text is usable when, trimmed, it is not empty and one of its "."-separated parts is a
// decimal number (an optional leading "+", then digits only, fitting an unsigned 64-bit number)
// that is not 0. Empty parts are passed over.
bool is_usable_runtime_version(std::string_view version);

// The probe's answer, unchanged, when it is usable; otherwise none. Never fails.
std::optional<std::string> webview2_runtime_version();

}  // namespace vantorel::system
