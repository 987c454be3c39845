// The pieces of the display tests that drive the desktop program through WebKitWebDriver: a free
// port, base64 for screenshots and a small client of the driver's HTTP protocol.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vantorel::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline std::string decode_base64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// The desktop program under WebKitWebDriver.
class WebDriver {
public:
    explicit WebDriver(int port) : port_(port), client_("127.0.0.1", port) {
        client_.set_connection_timeout(5s);
        client_.set_read_timeout(120s);
        client_.set_write_timeout(10s);
    }

    bool ready(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = client_.Get("/status"); r && r->status == 200) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The value of a command's answer, or the driver's error as a failure.
    json command(const std::string& method, const std::string& path, const json& body = json::object()) {
        httplib::Result r = method == "GET"      ? client_.Get(path)
                            : method == "DELETE" ? client_.Delete(path)
                                                 : client_.Post(path, body.dump(), "application/json");
        if (!r) throw std::runtime_error(method + " " + path + ": " + httplib::to_string(r.error()));
        const json answer = json::parse(r->body, nullptr, false);
        if (answer.is_discarded()) throw std::runtime_error(method + " " + path + ": " + r->body);
        if (r->status != 200) throw std::runtime_error(method + " " + path + ": " + answer.dump());
        return answer.value("value", json());
    }

    json execute(const std::string& session, const std::string& script, bool async) {
        return command("POST", "/session/" + session + (async ? "/execute/async" : "/execute/sync"),
                       {{"script", script}, {"args", json::array()}});
    }

private:
    int port_;
    httplib::Client client_;
};

}  // namespace vantorel::test
