/*
 * Loads ONNX Runtime with dlopen, hands out its function table and creates the one environment
 * that sessions share. Both getters do their work once, under their own flag, and later callers
 * get the stored result, so a failed load is not tried again. The environment getter obtains the
 * function table first.
 */
#include "search/onnx_runtime.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/process_info.hpp"

namespace vantorel::search {
namespace {

constexpr const char* runtime_library = "libonnxruntime.so.1";

std::expected<const OrtApi*, std::string> load_runtime() {
    // Beside the program first, then along the program's library search path.
    std::vector<std::string> candidates;
    // If the program's own path is unknown, only the bare name is tried.
    if (const auto exe = platform::own_executable_path()) candidates.push_back((exe->parent_path() / runtime_library).string());
    candidates.emplace_back(runtime_library);
    std::string failures;
    for (const auto& candidate : candidates) {
        // Never unloaded: the environment and its threads live until the process ends.
        void* library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Only a library that cannot be opened leads to the next candidate; one that opens but
        // lacks the entry point or the API version ends the search. The reason is read at once,
        // since later dl calls replace it.
        if (library == nullptr) {
            const char* why = ::dlerror();
            failures += fmt::format("{}{}", failures.empty() ? "" : "; ", why != nullptr ? why : candidate);
            continue;
        }
        using GetApiBase = const OrtApiBase* (*)();
        const auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
        if (get_api_base == nullptr) return std::unexpected(fmt::format("{} 中没有 OrtGetApiBase", candidate));
        const OrtApiBase* base = get_api_base();
        // GetApi returns null when the library is older than the headers' API version.
        const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (api == nullptr)
            return std::unexpected(fmt::format("ONNX Runtime {} 不提供 API 版本 {}",
                                               base != nullptr ? base->GetVersionString() : "?", ORT_API_VERSION));
        return api;
    }
    return std::unexpected(fmt::format("无法加载 ONNX Runtime：{}", failures));
}

void log_runtime_message(void*, OrtLoggingLevel, const char* category, const char*, const char* code_location,
                         const char* message) {
    // Null texts are replaced because passing null for %s is undefined.
    std::fprintf(stderr, "[visual-search] onnxruntime %s %s: %s\n", category != nullptr ? category : "",
                 code_location != nullptr ? code_location : "", message != nullptr ? message : "");
}

}  // namespace

std::expected<const OrtApi*, std::string> onnx_runtime_api() {
    static std::once_flag once;
    // The empty error is a placeholder that call_once overwrites before it can be returned.
    static std::expected<const OrtApi*, std::string> api = std::unexpected(std::string());
    std::call_once(once, [] { api = load_runtime(); });
    return api;
}

std::string take_status_message(const OrtApi& api, OrtStatus* status) {
    if (status == nullptr) return {};
    // The text belongs to the status, so it is copied before the release.
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    // Callers take an empty string as success, so a failure without text gets a substitute.
    return message.empty() ? std::string("ONNX Runtime 未给出原因") : message;
}

std::expected<OrtEnv*, std::string> onnx_runtime_environment() {
    static std::once_flag once;
    static std::expected<OrtEnv*, std::string> environment = std::unexpected(std::string());
    std::call_once(once, [] {
        // This runs the other getter's call_once inside this one; the flags are separate, so they
        // do not block each other.
        const auto api = onnx_runtime_api();
        if (!api) {
            environment = std::unexpected(api.error());
            return;
        }
        OrtEnv* env = nullptr;
        const std::string failure = take_status_message(
            **api, (*api)->CreateEnvWithCustomLogger(&log_runtime_message, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                     "vantorel-visual-search", &env));
        if (failure.empty())
            environment = env;  // kept for the life of the process
        else
            environment = std::unexpected(failure);
    });
    return environment;
}

}  // namespace vantorel::search
