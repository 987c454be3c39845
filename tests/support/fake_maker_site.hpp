// The maker's web service for tests: a TLS server on 127.0.0.1 whose certificate names the two
// site hosts, and a web API client that trusts that certificate and sends connections for both
// hosts (port 443) to the server while keeping the names for TLS and the Host header.
//
//   FakeMakerSite site(scratch / "ca.pem");
//   account::ScopedWebApiClient client(site.client());
//   site.reply("/api/v1/auth/refresh", {401, "application/json", "{}"});
//   ... site.requests() ...
//
// Routes: everything under /api/v1/ (the login, refresh and logout included) records the
// request (method, target, headers, body) and answers the reply scripted for its path, or
// without one a JSON echo {"method", "target", "body"}. A scripted reply can also be an endless
// body (for size limits) sent in pieces until the client goes away. GET also reaches the private
// download path /api/private-download/ and resource files under /files/, scripted the same way.
// Besides its status, type and body a reply can carry further headers, go without a length
// (chunked, also cut off before its end), or announce a length and close after its body (a short
// body, or only the head).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_clients.hpp"
#include "base/vendor_site.hpp"
#include "support/local_http_server.hpp"

namespace vantorel::test {

class FakeMakerSite {
public:
    struct Reply {
        Reply(int status, std::string content_type, std::string body, std::string location = {})
            : status(status), content_type(std::move(content_type)), body(std::move(body)), location(std::move(location)) {}
        // A 200 reply of `total` bytes sent in pieces of 64 KiB while the client keeps reading.
        static Reply endless(std::string content_type, std::size_t total) {
            Reply reply(200, std::move(content_type), {});
            reply.streamed = total;
            return reply;
        }

        int status = 200;
        std::string content_type;
        std::string body;
        // The Location header (redirects), when not empty.
        std::string location;
        // Streamed bytes after `body` (0: none).
        std::size_t streamed = 0;
        // Further headers, in this order.
        std::vector<std::pair<std::string, std::string>> headers;
        // The body without Content-Length (chunked).
        bool chunked = false;
        // With `chunked`: the connection closes after `body` without the closing chunk (a body
        // cut off in the middle).
        bool cut = false;
        // Content-Length announces this, and the connection closes after `body`.
        std::optional<std::size_t> announced;
        // With `announced`: after `body` nothing more is sent until the site goes away (a stalled
        // body, for the client's time-out).
        bool stall = false;

        Reply&& with_header(std::string name, std::string value) && {
            headers.emplace_back(std::move(name), std::move(value));
            return std::move(*this);
        }
    };
    struct Recorded {
        std::string method;
        std::string target;  // path and query as received
        httplib::Headers headers;
        std::string body;

        std::optional<std::string> header(const std::string& name) const {
            const auto it = headers.find(name);
            if (it == headers.end()) return std::nullopt;
            return it->second;
        }
    };

    explicit FakeMakerSite(const std::filesystem::path& ca_file)
        : certificate_(ca_file, site_names().c_str()) {
        start();
    }

    ~FakeMakerSite() { stop(); }

    // The server goes away (connections are refused from then on); stalled bodies end.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        server_.reset();
    }

    // A web API client of the program's settings that reaches this server; `timeout` replaces the
    // 30 s wait (stalled bodies).
    base::HttpClientHandle client(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        auto settings = base::web_api_http_client_settings();
        if (timeout) settings.timeout = *timeout;
        settings.ca_file = certificate_.pem_file().string();
        settings.no_proxy = true;
        for (const auto& host : {base::vendor_web_host(), base::vendor_site_host()})
            settings.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
        auto client = base::HttpClient::build(settings);
        if (!client) throw std::runtime_error("fake maker site: no client: " + client.error());
        return *client;
    }

    // The reply to every later request of this path (without the query).
    void reply(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.insert_or_assign(path, std::move(reply));
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::optional<Recorded> last() const {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) return std::nullopt;
        return requests_.back();
    }

private:
    static std::string site_names() {
        return "DNS:" + base::vendor_web_host() + ",DNS:" + base::vendor_site_host();
    }

    void start() {
        auto server = certificate_.make_server();
        server->set_payload_max_length(64u << 20);
        // One request per connection, so stopping never waits for an idle kept-alive connection.
        server->set_keep_alive_max_count(1);
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        const std::string pattern = "/api/v1/.*";
        server->Get(pattern, handler);
        server->Post(pattern, handler);
        server->Put(pattern, handler);
        server->Patch(pattern, handler);
        server->Delete(pattern, handler);
        server->Options(pattern, handler);
        server->Get("/api/private-download/.*", handler);
        server->Get("/files/.*", handler);
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
        port_ = server_->port();
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        std::optional<Reply> scripted;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(Recorded{req.method, req.target, req.headers, req.body});
            if (const auto it = replies_.find(req.path); it != replies_.end()) scripted = it->second;
        }
        if (!scripted) {
            res.status = 200;
            res.set_content(nlohmann::json{{"method", req.method}, {"target", req.target}, {"body", req.body}}.dump(),
                            "application/json");
            return;
        }
        res.status = scripted->status;
        if (!scripted->location.empty()) res.set_header("Location", scripted->location);
        for (const auto& [name, value] : scripted->headers) res.set_header(name, value);
        if (scripted->announced) {
            res.set_content_provider(*scripted->announced, scripted->content_type,
                                     [this, body = scripted->body, stall = scripted->stall](
                                         std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
                                         if (stall) {
                                             std::unique_lock lock(mutex_);
                                             stopped_.wait(lock, [this] { return stopping_; });
                                         }
                                         return false;  // closes the connection short of the length
                                     });
            return;
        }
        if (scripted->chunked) {
            res.set_chunked_content_provider(scripted->content_type,
                                             [body = scripted->body, cut = scripted->cut](std::size_t offset,
                                                                                          httplib::DataSink& sink) {
                                                 if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
                                                 if (cut) return false;
                                                 sink.done();
                                                 return true;
                                             });
            return;
        }
        if (scripted->streamed == 0) {
            if (scripted->content_type.empty()) res.body = scripted->body;
            else res.set_content(scripted->body, scripted->content_type);
            return;
        }
        const std::size_t total = scripted->streamed;
        const std::string head = scripted->body;
        res.set_chunked_content_provider(scripted->content_type,
                                         [head, total, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                             if (sent == 0 && !head.empty() && !sink.write(head.data(), head.size()))
                                                 return false;
                                             if (sent >= total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             const std::string piece(std::min<std::size_t>(64 * 1024, total - sent), 'x');
                                             sent += piece.size();
                                             return sink.write(piece.data(), piece.size());
                                         });
    }

    TestCertificate certificate_;
    std::unique_ptr<LocalHttpServer> server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Reply> replies_;
    std::vector<Recorded> requests_;
};

}  // namespace vantorel::test
