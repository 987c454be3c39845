// The pieces of the display tests that drive the desktop program through WebKitWebDriver: a free
// port, base64 for screenshots and a small client of the driver's HTTP protocol.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/display/display_session.hpp"
#include "platform/unique_fd.hpp"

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
        // Above every script's own time limit, so that the script's message is what a test sees.
        client_.set_read_timeout(230s);
        client_.set_write_timeout(10s);
    }

    // Whether the driver answers its status within the tests' patience; false at once when the
    // driver has ended (its port was taken, say).
    bool ready(Process& driver) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = client_.Get("/status"); r && r->status == 200) return true;
            if (!driver.running()) return false;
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

// The processes that run the program at `binary` (an exact path, as /proc/PID/exe shows it). A
// process whose first thread has ended has lost its /proc/PID/exe while its other threads may still
// run and hold its files (its single-instance socket among them): those threads' own exe counts.
inline std::vector<std::string> program_processes(const std::filesystem::path& binary) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code failed;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", failed);
        if (failed) {
            std::error_code tasks_ec;
            for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", tasks_ec)) {
                failed.clear();
                exe = std::filesystem::read_symlink(task.path() / "exe", failed);
                if (!failed) break;
            }
        }
        if (!failed && exe == binary) found.push_back(entry.path().filename().string());
    }
    return found;
}
inline bool program_running(const std::filesystem::path& binary) { return !program_processes(binary).empty(); }

// The processes of `binary` running now, each pinned by a pidfd (checked after the pin, so an id
// that went to another program meanwhile is left out).
inline std::vector<platform::UniqueFd> pin_program_processes(const std::filesystem::path& binary) {
    std::vector<platform::UniqueFd> pinned;
    for (const auto& pid : program_processes(binary)) {
        platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0)));
        if (fd.get() < 0) continue;
        std::error_code failed;
        const auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", failed);
        if (!failed && exe == binary) pinned.push_back(std::move(fd));
    }
    return pinned;
}

// Waits until every pinned process has ended, all its threads with it; false when one is still
// there after `patience`. A dying process loses its /proc/PID/exe as soon as it starts to unmap its
// memory, seconds before it has closed its files (its single-instance socket, its X connection
// with the grabs it holds) on a loaded machine: only the pidfd tells when it is really gone.
inline bool wait_until_ended(std::vector<platform::UniqueFd>& pinned, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (auto& fd : pinned) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) break;
            if (n < 0 && errno != EINTR) break;
        }
    }
    pinned.clear();
    return true;
}

// The inspector address the driver gave the process `pid` (empty when none), and whether anything
// listens on that port of 127.0.0.1.
inline std::string inspector_address(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    const std::string prefix = "WEBKIT_INSPECTOR_SERVER=";
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    return {};
}
inline bool loopback_listening(int port) {
    std::ifstream in("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

// What became of the program while the driver was starting its session, sampled until it ends:
// for a message when the session does not come.
class StartWatch {
public:
    explicit StartWatch(std::filesystem::path binary)
        : binary_(std::move(binary)), thread_([this](std::stop_token stop) { watch(stop); }) {}
    std::string report() {
        thread_.request_stop();
        thread_.join();
        if (!seen_) return "the program never started";
        std::string text = gone_ ? "the program started and ended before the session began"
                                 : "the program is running";
        const auto colon = address_.rfind(':');
        if (address_.empty()) return text + ", without an inspector address";
        const bool listening = colon != std::string::npos && loopback_listening(std::atoi(address_.c_str() + colon + 1));
        return text + ", its inspector at " + address_ + (listening ? " listening" : " not listening");
    }

private:
    void watch(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const auto pids = program_processes(binary_);
            if (!pids.empty()) {
                seen_ = true;
                gone_ = false;
                if (address_.empty()) address_ = inspector_address(pids.front());
            } else if (seen_) {
                gone_ = true;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::filesystem::path binary_;
    bool seen_ = false;
    bool gone_ = false;
    std::string address_;
    std::jthread thread_;
};

// Waiting in page scripts: `sleep(ms)` and `until(what, test, ms)`, which polls `test` every 25 ms
// and answers its first true value, or fails naming `what` after `ms`. The limit is no estimate of
// how long the program takes (a loaded machine just waits longer); it stays below the script's own
// limit so that the message names what never came.
inline constexpr const char* page_wait_helpers = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, test, ms = 200000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(25);
  }
};
)js";

// The desktop program `binary` started by a WebKitWebDriver of its own (its log in `log`), with its
// main page loaded and the bridge in place; the session and the driver end with the object.
class ProgramUnderDriver {
public:
    ProgramUnderDriver(const std::string& binary, const std::filesystem::path& log,
                       std::chrono::milliseconds script_timeout = 210s)
        : binary_(std::filesystem::weakly_canonical(binary)) {
        wait_for_exit();
        std::filesystem::create_directories(log.parent_path());
        std::filesystem::remove(log);
        // A free port can be taken by someone else before the driver binds it: a few tries.
        for (int attempt = 0; attempt < 3 && !client_; ++attempt) {
            const int port = free_port();
            driver_ = std::make_unique<Process>(
                std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, std::vector<int>{}, log);
            auto candidate = std::make_unique<WebDriver>(port);
            if (candidate->ready(*driver_)) client_ = std::move(candidate);
            else driver_.reset();
        }
        if (!client_) throw std::runtime_error("WebKitWebDriver did not answer; see " + log.string());
        json created;
        {
            StartWatch watch(binary_);
            try {
                created = client_->command(
                    "POST", "/session",
                    {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}});
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string(e.what()) + " (" + watch.report() + "; see " + log.string() + ")");
            }
        }
        id_ = created.value("sessionId", "");
        if (id_.empty()) throw std::runtime_error("no session: " + created.dump());
        pinned_ = pin_program_processes(binary_);
        client_->command("POST", "/session/" + id_ + "/timeouts", {{"script", script_timeout.count()}});
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!client_->execute(id_, "return document.readyState === 'complete' && !!window.vantorel;", false)
                    .get<bool>()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the page did not load");
            std::this_thread::sleep_for(20ms);
        }
    }
    ~ProgramUnderDriver() {
        try {
            if (client_ && !id_.empty()) client_->command("DELETE", "/session/" + id_);
        } catch (...) {
            // The program may be gone already; the driver goes next either way.
        }
        if (driver_) driver_->stop();
        try {
            wait_for_exit();
        } catch (...) {
            // The next start reports a program that outlived its session.
        }
    }
    ProgramUnderDriver(const ProgramUnderDriver&) = delete;
    ProgramUnderDriver& operator=(const ProgramUnderDriver&) = delete;

    json execute(const std::string& script, bool async) { return client_->execute(id_, script, async); }
    void reload() { client_->command("POST", "/session/" + id_ + "/refresh"); }
    // The window's screenshot as PNG bytes.
    std::string screenshot() {
        return decode_base64(client_->command("GET", "/session/" + id_ + "/screenshot").get<std::string>());
    }

private:
    // A running program holds the single-instance claim until it has gone: a start before that
    // would only hand its request to it (an earlier test's program may still be ending).
    // A program still running would take the next start's place as the single instance, and the
    // driver would wait for a window that never comes: say so instead.
    void wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (program_running(binary_)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("an earlier " + binary_.filename().string() + " is still running");
            std::this_thread::sleep_for(20ms);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!wait_until_ended(pinned_, std::max(left, std::chrono::milliseconds(0))))
            throw std::runtime_error("an earlier " + binary_.filename().string() + " is still ending");
    }

    std::filesystem::path binary_;
    std::unique_ptr<Process> driver_;
    std::unique_ptr<WebDriver> client_;
    std::string id_;
    // The program's processes, once the session has begun.
    std::vector<platform::UniqueFd> pinned_;
};

}  // namespace vantorel::test
