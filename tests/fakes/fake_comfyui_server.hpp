// A fake ComfyUI server inside the test process, on 127.0.0.1 with a free port, stopped when
// the object goes (its waiting handlers are let go first).
//
//   FakeComfyUiServer server(StatsMode::devices_only);
//   probe_comfyui_api(server.port());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_comfyui_routes.hpp"
#include "support/local_http_server.hpp"

namespace vantorel::test {

class FakeComfyUiServer {
public:
    explicit FakeComfyUiServer(StatsMode mode = StatsMode::both) : routes_(std::make_unique<FakeComfyUiRoutes>(mode)) {
        auto server = std::make_unique<httplib::Server>();
        routes_->install(*server);
        local_ = std::make_unique<LocalHttpServer>(std::move(server));
    }
    ~FakeComfyUiServer() {
        routes_->release();
        local_.reset();
    }
    FakeComfyUiServer(const FakeComfyUiServer&) = delete;
    FakeComfyUiServer& operator=(const FakeComfyUiServer&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(local_->port()); }
    std::string url(const std::string& path) const { return local_->url(path); }
    FakeComfyUiRoutes& routes() { return *routes_; }
    std::vector<RecordedRequest> requests() const { return routes_->requests(); }

private:
    std::unique_ptr<FakeComfyUiRoutes> routes_;
    std::unique_ptr<LocalHttpServer> local_;
};

}  // namespace vantorel::test
