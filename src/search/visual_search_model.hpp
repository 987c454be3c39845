// The image-embedding model of the visual search: where its file lives, when it counts as
// installed, and its download from the maker's web host with the size and SHA-256 checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/http_clients.hpp"
#include "platform/guarded.hpp"
#include "records/account_records.hpp"

namespace vantorel::search {

// The fixed identity of the published model file, a configuration of the build.
struct VisualSearchModelConfig {
    std::string version = std::string(visual_search_model_version);
    std::string folder_name = "models";  // inside the configuration folder
    std::string file_name = "clip-vit-b32-vision.onnx";
    std::string staging_name = ".clip-vit-b32-vision-stage";
    std::string download_path = "/downloads/models/clip-vit-b32-vision-1.onnx";
    // The HTTPS address of the published file; empty: `download_path` on `web_host`.
    std::string download_url;
    std::uint64_t expected_size = visual_search_model_bytes;
    // 64 hexadecimal digits. A build without a valid digest cannot verify the file: it says so
    // in the status and refuses the download before any request.
    std::string expected_sha256;
    std::uint64_t size_ceiling = 402'653'184;  // 384 MiB: no download may exceed it
    std::size_t read_block = 131'072;
    // The maker's web host (the host of the vendor web API), without scheme.
    std::string web_host;
    // The client the download goes through: the shared download client.
    std::function<base::HttpClientResult()> download_client;
};

// The build's configuration (or a test's override).
std::shared_ptr<const VisualSearchModelConfig> visual_search_model_config();

// Replaces the configuration for its lifetime (tests).
class ScopedVisualSearchModelConfig {
public:
    explicit ScopedVisualSearchModelConfig(VisualSearchModelConfig config);
    ~ScopedVisualSearchModelConfig();
    ScopedVisualSearchModelConfig(const ScopedVisualSearchModelConfig&) = delete;
    ScopedVisualSearchModelConfig& operator=(const ScopedVisualSearchModelConfig&) = delete;

private:
    std::shared_ptr<const VisualSearchModelConfig> previous_;
};

// The address the download asks: the configured one, or the model's path on the web host.
std::string visual_search_model_url(const VisualSearchModelConfig& config);

// Why this build cannot download the model (its digest setting is not 64 hexadecimal digits), or
// nothing when it can.
std::optional<std::string> visual_search_model_unverifiable(const VisualSearchModelConfig& config);

// The configuration folder joined with the model folder and the model file name.
std::filesystem::path visual_search_model_path();

// Installed: the model path is a regular file of exactly the expected size. Never fails.
VisualSearchModelStatus visual_search_model_status();

// VisualSearchModelDownloadLock: held for the whole of a download.
Guarded<std::monostate>& visual_search_model_download_lock();

// Downloads, checks and installs the model unless it is installed already; the fresh status, or
// the message for the user.
std::expected<VisualSearchModelStatus, std::string> install_visual_search_model();
// The same under another download lock (tests).
std::expected<VisualSearchModelStatus, std::string> install_visual_search_model(Guarded<std::monostate>& download_lock);

}  // namespace vantorel::search
