// A fake Blender release site for tests: an HTTPS server on 127.0.0.1 with its own certificate,
// reached as https://localhost/release/ through the client's connect-to mapping. Each path gets a
// scripted reply; every request's path is logged.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dcc/blender_releases.hpp"
#include "support/local_http_server.hpp"

namespace vantorel::test {

struct FakeReply {
    enum class Body {
        sized,        // Content-Length matches the body
        chunked,      // no Content-Length
        lying,        // Content-Length states `stated_length`; the whole body is sent
        cut_midway,   // Content-Length states the full size; the connection closes after half
        trickle,      // Content-Length matches; one byte every 50 ms
    };
    int status = 200;
    std::string body;
    Body kind = Body::sized;
    std::size_t stated_length = 0;
    std::string location;  // a redirect's target

    static FakeReply status_only(int status) {
        FakeReply reply;
        reply.status = status;
        return reply;
    }
    static FakeReply redirect(std::string location) {
        FakeReply reply;
        reply.status = 302;
        reply.location = std::move(location);
        return reply;
    }
    static FakeReply of(std::string body, Body kind = Body::sized, std::size_t stated_length = 0) {
        FakeReply reply;
        reply.body = std::move(body);
        reply.kind = kind;
        reply.stated_length = stated_length;
        return reply;
    }
};

class FakeReleaseSite {
public:
    explicit FakeReleaseSite(const std::filesystem::path& pem_file) : certificate_(pem_file) {
        auto server = certificate_.make_server();
        server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::shared_ptr<const FakeReply> reply;
            {
                std::lock_guard lock(mutex_);
                log_.push_back(request.path);
                const auto found = replies_.find(request.path);
                if (found == replies_.end()) {
                    response.status = 404;
                    return;
                }
                reply = found->second;
            }
            respond(std::move(reply), response);
        });
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
    }

    void set(const std::string& path, FakeReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::make_shared<const FakeReply>(std::move(reply));
    }
    void set(const std::string& path, std::string body) { set(path, FakeReply::of(std::move(body))); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int port() const { return server_->port(); }

    // The site settings that reach this server (launcher: none; tests set their own).
    dcc::BlenderReleaseSite site() const {
        auto site = dcc::default_blender_release_site();
        site.folder_url = "https://localhost/release/";
        site.ca_file = certificate_.pem_file().string();
        site.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(port())};
        return site;
    }

    // A directory listing as the release site writes it (with an unclosed <hr>).
    static std::string listing(const std::vector<std::string>& hrefs) {
        std::string page = "<html><head><title>Index of /release/</title></head><body>\n<h1>Index</h1><hr><pre>"
                           "<a href=\"../\">../</a>\n";
        for (const auto& href : hrefs) page += "<a href=\"" + href + "\">" + href + "</a>  17-Dec-2026 10:00  -\n";
        return page + "</pre><hr></body>\n</html>\n";
    }

private:
    // The reply is shared with the body providers, which run after the handler returns.
    static void respond(std::shared_ptr<const FakeReply> reply, httplib::Response& response) {
        response.status = reply->status;
        if (!reply->location.empty()) {
            response.set_header("Location", reply->location);
            return;
        }
        const std::shared_ptr<const std::string> body(reply, &reply->body);
        switch (reply->kind) {
            case FakeReply::Body::chunked:
                response.set_chunked_content_provider("application/octet-stream",
                                                      [body](std::size_t offset, httplib::DataSink& sink) {
                                                          if (offset < body->size())
                                                              sink.write(body->data() + offset,
                                                                         std::min<std::size_t>(body->size() - offset, 1 << 20));
                                                          else
                                                              sink.done();
                                                          return true;
                                                      });
                break;
            case FakeReply::Body::trickle:
                response.set_content_provider(body->size(), "application/octet-stream",
                                              [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                                  sink.write(body->data() + offset, 1);
                                                  return true;
                                              });
                break;
            case FakeReply::Body::sized:
            case FakeReply::Body::lying:
            case FakeReply::Body::cut_midway: {
                const std::size_t stated = reply->kind == FakeReply::Body::lying ? reply->stated_length : body->size();
                const std::size_t sent = reply->kind == FakeReply::Body::cut_midway ? body->size() / 2 : body->size();
                response.set_content_provider(stated, "application/octet-stream",
                                              [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset >= sent) return false;  // closes the connection
                                                  const std::size_t piece = std::min<std::size_t>(sent - offset, 1 << 20);
                                                  sink.write(body->data() + offset, piece);
                                                  return true;
                                              });
                break;
            }
        }
    }

    TestCertificate certificate_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const FakeReply>> replies_;
    std::vector<std::string> log_;
    std::unique_ptr<LocalHttpServer> server_;
};

}  // namespace vantorel::test
