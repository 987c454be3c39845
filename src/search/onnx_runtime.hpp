// ONNX Runtime, loaded at first use from libonnxruntime.so.1 beside the program, and the
// process-wide environment that every session shares. Only the visual search's own files include
// this header (it brings the runtime's C interface with it).
#pragma once

#include <onnxruntime_c_api.h>

#include <expected>
#include <string>

namespace vantorel::search {

// The runtime's interface at the version of our headers; the load failure's text, kept for the
// life of the process, when the library or that version is not there.
std::expected<const OrtApi*, std::string> onnx_runtime_api();

// The environment, created once (logging through a callback to stderr) and kept.
std::expected<OrtEnv*, std::string> onnx_runtime_environment();

// The message of a status ("" for success), which is released.
std::string take_status_message(const OrtApi& api, OrtStatus* status);

}  // namespace vantorel::search
