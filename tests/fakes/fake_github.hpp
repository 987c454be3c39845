// Fake GitHub hosts for the portable ComfyUI download: one HTTPS server on 127.0.0.1 that
// answers for every test host name (the REST API, the official download host, the release-asset
// host, the source-archive host, three mirrors and a stranger), told apart by the Host header. The pinned download client
// reaches it through its seams: every test name resolves to 127.0.0.1 (loopback admitted as
// public) and port 443 of each name is mapped to the server's port. A host can be pointed at a
// closed port instead, so that its first connection is refused. Every request is logged as
// "host/path" with its headers.
//
// The same server plays the model publishers of the model downloads (models.test, cdn.test and
// the vendor site www.vendor.test, whose resource links check the user's credentials before they
// redirect), with web pages where files should be and bodies of every shape: sized, without Content-Length,
// chunked, a declared length followed by a close, and a body whose rest waits for the test
// (release_body) and then reports whether the client had closed the connection by then.
// uncovered.test reaches the server too, but its certificate does not name it.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comfyui/download_agent.hpp"
#include "comfyui/portable_release.hpp"
#include "support/local_http_server.hpp"

namespace vantorel::test {

struct GithubReply {
    // unsized: no Content-Length, the close ends the body; declared_then_close: Content-Length
    // is generated_size, `body` is sent and the connection closed; held: `body`, then the rest
    // of generated_size once the test releases it.
    enum class Body { sized, cut_midway, generated, unsized, chunked, declared_then_close, held };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Body kind = Body::sized;
    std::uint64_t generated_size = 0;  // Body::generated: this many pattern bytes
    std::string content_type = "application/octet-stream";  // of a sized body
    // Headers the request must carry with exactly these values (names ignoring case); a request
    // without them gets 401 instead.
    std::vector<std::pair<std::string, std::string>> required_headers;

    static GithubReply of(std::string body) {
        GithubReply reply;
        reply.body = std::move(body);
        return reply;
    }
    static GithubReply status_only(int status) {
        GithubReply reply;
        reply.status = status;
        return reply;
    }
    static GithubReply redirect(std::string location, int status = 302) {
        GithubReply reply;
        reply.status = status;
        reply.headers.emplace_back("Location", std::move(location));
        return reply;
    }
    static GithubReply cut(std::string body) {
        GithubReply reply = of(std::move(body));
        reply.kind = Body::cut_midway;
        return reply;
    }
    static GithubReply shaped(Body kind, std::string body, std::uint64_t declared = 0) {
        GithubReply reply = of(std::move(body));
        reply.kind = kind;
        reply.generated_size = declared;
        return reply;
    }
    // The vendor's resource download link: checks the bearer token and the device id, then
    // redirects to where the file is.
    static GithubReply vendor_link(std::string location, const std::string& token, std::string device_id) {
        GithubReply reply = redirect(std::move(location));
        reply.required_headers = {{"Authorization", "Bearer " + token}, {"x-vantorel-device-id", std::move(device_id)}};
        return reply;
    }
    // A web page where the file should be.
    static GithubReply web_page(std::string body = "<html><body>sign in</body></html>") {
        GithubReply reply = of(std::move(body));
        reply.content_type = "text/html; charset=utf-8";
        return reply;
    }
    static GithubReply generated(std::uint64_t size) {
        GithubReply reply;
        reply.kind = Body::generated;
        reply.generated_size = size;
        return reply;
    }
};

struct LoggedRequest {
    std::string target;  // "host/path?query"
    std::map<std::string, std::string> headers;
};

// The byte at `offset` of a generated body.
inline char generated_byte(std::uint64_t offset) { return static_cast<char>((offset * 131 + offset / 7) & 0xff); }

class FakeGithub {
public:
    static constexpr const char* api_host = "api.github.test";
    static constexpr const char* download_host = "github.test";
    static constexpr const char* asset_host = "assets.github.test";
    static constexpr const char* source_host = "codeload.github.test";
    static constexpr const char* hosts[] = {"api.github.test", "github.test",     "assets.github.test",
                                            "codeload.github.test",
                                            "mirror1.test",    "mirror2.test",    "mirror3.test",
                                            "other.test",      "models.test",     "cdn.test",
                                            "www.vendor.test", "uncovered.test"};

    explicit FakeGithub(const std::filesystem::path& folder)
        : certificate_(folder / "github.pem",
                       "DNS:api.github.test,DNS:github.test,DNS:assets.github.test,DNS:codeload.github.test,"
                       "DNS:mirror1.test,"
                       "DNS:mirror2.test,DNS:mirror3.test,DNS:other.test,DNS:models.test,DNS:cdn.test,"
                       "DNS:www.vendor.test") {
        auto server = certificate_.make_server();
        // A held body writes on until the client's close makes a write fail; a client that
        // wrongly keeps the connection open must not pass for closed through a write time-out.
        server->set_write_timeout(30, 0);
        // A body that ends with the close leaves its worker waiting this long before it stops.
        server->set_keep_alive_timeout(1);
        server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        });
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
    }

    // The reply to "host/path" (the query is part of the key when the request has one).
    void set(const std::string& target, GithubReply reply) {
        std::lock_guard lock(mutex_);
        replies_[target] = std::make_shared<const GithubReply>(std::move(reply));
    }
    // The host's connections go to a port where nothing listens.
    void refuse(const std::string& host) {
        std::lock_guard lock(mutex_);
        refused_.insert(host);
    }

    std::vector<LoggedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Lets the rest of the held bodies go.
    void release_body() { release_.open(); }
    // True once a held body's write failed after its release (the client had closed the
    // connection), false when `limit` passed first.
    bool wait_connection_closed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return closed_changed_.wait_for(lock, limit, [this] { return connection_closed_; });
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.target);
        return out;
    }

    // The seams that send the pinned client here.
    comfyui::PinnedAgentSeams seams() const {
        comfyui::PinnedAgentSeams seams;
        seams.resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<comfyui::IpAddress>, std::string> {
            return std::vector<comfyui::IpAddress>{platform::Url::Ipv4{0x7f000001}};
        };
        seams.is_public = [](const comfyui::IpAddress& address) {
            const auto* v4 = std::get_if<platform::Url::Ipv4>(&address);
            return (v4 && v4->address == 0x7f000001) || comfyui::is_public_ip_address(address);
        };
        seams.ca_file = certificate_.pem_file().string();
        std::lock_guard lock(mutex_);
        for (const char* host : hosts) {
            const int port = refused_.contains(host) ? closed_port() : server_->port();
            seams.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
        }
        return seams;
    }

    // The endpoints that name these hosts, with three mirrors.
    static comfyui::ComfyUiPortableEndpoints endpoints() {
        comfyui::ComfyUiPortableEndpoints endpoints;
        endpoints.api_host = api_host;
        endpoints.download_host = download_host;
        endpoints.release_asset_host = asset_host;
        endpoints.source_archive_host = source_host;
        endpoints.download_mirror_prefixes = {"https://mirror1.test/", "https://mirror2.test/", "https://mirror3.test/"};
        return endpoints;
    }

private:
    // A port that was free a moment ago and has nothing listening now.
    static int closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // port 0: any free one
        socklen_t length = sizeof address;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);  // a failure leaves port 0
        ::close(fd);
        return ntohs(address.sin_port);
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        std::string host = request.get_header_value("Host");
        if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
        std::string target = host + request.path;
        if (!request.params.empty()) {
            const auto query = request.target.find('?');
            if (query != std::string::npos) target += request.target.substr(query);
        }
        std::shared_ptr<const GithubReply> reply;
        {
            std::lock_guard lock(mutex_);
            LoggedRequest logged{target, {}};
            for (const auto& [name, value] : request.headers) logged.headers[name] = value;
            log_.push_back(std::move(logged));
            if (const auto found = replies_.find(target); found != replies_.end()) reply = found->second;
        }
        if (!reply) {
            response.status = 404;
            return;
        }
        for (const auto& [name, value] : reply->required_headers) {
            if (!request.has_header(name) || request.get_header_value(name) != value) {
                response.status = 401;
                return;
            }
        }
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers) response.set_header(name, value);
        switch (reply->kind) {
            case GithubReply::Body::sized:
                if (!reply->body.empty() || reply->status == 200) response.set_content(reply->body, reply->content_type);
                break;
            case GithubReply::Body::cut_midway:
                response.set_content_provider(reply->body.size(), "application/octet-stream",
                                              [reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset >= reply->body.size() / 2) return false;
                                                  sink.write(reply->body.data(), reply->body.size() / 2);
                                                  return true;
                                              });
                break;
            case GithubReply::Body::generated:
                response.set_content_provider(
                    reply->generated_size, "application/octet-stream",
                    [reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
                        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = generated_byte(offset + i);
                        return sink.write(piece.data(), piece.size());
                    });
                break;
            case GithubReply::Body::unsized:
                response.set_header("Connection", "close");
                response.set_content_provider("application/octet-stream",
                                              [reply](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset == 0) sink.write(reply->body.data(), reply->body.size());
                                                  sink.done();
                                                  return true;
                                              });
                break;
            case GithubReply::Body::chunked:
                response.set_chunked_content_provider(
                    "application/octet-stream", [reply](std::size_t offset, httplib::DataSink& sink) {
                        // Two chunks: the first half, then the rest.
                        const std::size_t half = reply->body.size() / 2;
                        if (offset == 0) return sink.write(reply->body.data(), half);
                        if (offset < reply->body.size()) return sink.write(reply->body.data() + offset, reply->body.size() - offset);
                        sink.done();
                        return true;
                    });
                break;
            case GithubReply::Body::declared_then_close:
                response.set_content_provider(reply->generated_size, "application/octet-stream",
                                              [reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset == 0 && !reply->body.empty())
                                                      sink.write(reply->body.data(), reply->body.size());
                                                  return false;
                                              });
                break;
            case GithubReply::Body::held:
                response.set_content_provider(reply->generated_size, "application/octet-stream",
                                              [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  return write_held(*reply, offset, sink);
                                              });
                break;
        }
    }

    bool write_held(const GithubReply& reply, std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(reply.body.data(), reply.body.size());
        // A write to a connection the client closed raises SIGPIPE; here it must only fail.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (!release_.wait_for(std::chrono::seconds(20))) return false;
        const std::string piece(65536, 'x');
        for (std::uint64_t sent = offset; sent < reply.generated_size; sent += piece.size()) {
            if (!sink.write(piece.data(), std::min<std::uint64_t>(piece.size(), reply.generated_size - sent))) {
                {
                    std::lock_guard lock(mutex_);
                    connection_closed_ = true;
                }
                closed_changed_.notify_all();
                return false;
            }
        }
        return false;
    }

    TestCertificate certificate_;
    std::unique_ptr<LocalHttpServer> server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const GithubReply>> replies_;
    std::set<std::string> refused_;
    std::vector<LoggedRequest> log_;
    Gate release_;
    std::condition_variable closed_changed_;
    bool connection_closed_ = false;
};

// The fake hosts, their endpoints and seams installed for the test's lifetime.
struct FakeGithubScope {
    explicit FakeGithubScope(const std::filesystem::path& folder,
                             comfyui::ComfyUiPortableEndpoints endpoints = FakeGithub::endpoints())
        : github(folder), endpoints_scope(std::move(endpoints)) {
        seams_scope.emplace(github.seams());
    }

    // Re-installs the seams after a host was refused.
    void reseat() {
        seams_scope.reset();
        seams_scope.emplace(github.seams());
    }

    FakeGithub github;
    comfyui::ScopedComfyUiPortableEndpoints endpoints_scope;
    std::optional<comfyui::ScopedPinnedAgentSeams> seams_scope;
};

}  // namespace vantorel::test
