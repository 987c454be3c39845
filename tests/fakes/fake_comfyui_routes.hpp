// The routes of the fake ComfyUI server, shared by the in-process server of the tests
// (fake_comfyui_server.hpp) and the fake_comfyui program (which also stands in for ComfyUI's
// Python).
//
// GET /system_stats answers as its mode says. GET /object_info, GET and POST /queue, POST
// /prompt, GET /history/<id> and POST /interrupt answer small fixed bodies, which a test may
// replace (also by a chunked body, or by a declared length followed by silence); every request to
// those paths is recorded (method, path, body, the path percent-decoded).
//
// Unless replaced, the task routes answer from a small model of ComfyUI's prompts: GET
// /history/<id> answers {"<id>": entry} for a prompt given a history entry and {} for any other;
// GET /queue lists the running and pending prompts in ComfyUI's shape ([number, id, prompt,
// extra, outputs] per prompt); POST /queue {"delete":[ids]} takes those ids out of the pending
// list (unless told to keep them); POST /interrupt answers 200 and changes nothing.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::test {

// How /system_stats answers.
enum class StatsMode {
    both,           // 200 {"system":{...},"devices":[...]}
    system_only,    // 200 {"system":{...}}
    devices_only,   // 200 {"devices":[...]}
    array,          // 200 []
    empty_object,   // 200 {}
    server_error,   // 500 with a ComfyUI-like object
    exact_limit,    // 200, a valid object of exactly 1 MiB, sent without a declared length
    over_limit,     // 200, the same object and one more byte of white space, no declared length
    declares_2mib,  // 200 declaring a length of 2 MiB, then nothing until the server stops
    slow,           // a good answer, but only after the probe's time-out (or at the stop)
};

// The mode's word in the fake program's configuration ("both", "systemOnly", …).
inline std::optional<StatsMode> stats_mode_from_word(std::string_view word) {
    static const std::map<std::string_view, StatsMode> words{
        {"both", StatsMode::both},           {"systemOnly", StatsMode::system_only},
        {"devicesOnly", StatsMode::devices_only}, {"array", StatsMode::array},
        {"emptyObject", StatsMode::empty_object}, {"serverError", StatsMode::server_error},
        {"exactLimit", StatsMode::exact_limit},   {"overLimit", StatsMode::over_limit},
        {"declares2MiB", StatsMode::declares_2mib}, {"slow", StatsMode::slow}};
    const auto found = words.find(word);
    if (found == words.end()) return std::nullopt;
    return found->second;
}

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
};

// A valid /system_stats object of exactly `size` bytes (size >= 32).
inline std::string system_stats_of_size(std::size_t size) {
    const std::string head = R"({"system":{"os":"posix","pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class FakeComfyUiRoutes {
public:
    static constexpr std::size_t limit = 1'048'576;

    explicit FakeComfyUiRoutes(StatsMode mode = StatsMode::both) : mode_(mode) {}

    void set_mode(StatsMode mode) { mode_.store(mode); }

    // Replaces the answer of a recorded route ("GET /object_info", "POST /prompt", "GET /history/",
    // …: the history answer serves every id).
    void set_answer(const std::string& route, int status, std::string body) {
        std::lock_guard lock(mutex_);
        answers_[route] = Answer{status, std::move(body)};
    }

    // Replaces the answer of a recorded route by a 200 whose body is sent in pieces, without a
    // declared length.
    void set_chunked_answer(const std::string& route, std::string body) {
        std::lock_guard lock(mutex_);
        answers_[route] = Answer{200, std::move(body), Delivery::chunked};
    }

    // Replaces the answer of a recorded route by one (200 unless told) that declares `length`
    // bytes and then sends nothing until the server stops (or release()).
    void set_silent_answer(const std::string& route, std::size_t length, int status = 200) {
        std::lock_guard lock(mutex_);
        answers_[route] = Answer{status, {}, Delivery::declared_silence, length};
    }

    // How POST /prompt answers (its body is recorded whatever the answer).
    enum class PromptMode { queued, blank_prompt_id, missing_prompt_id, refused, invalid_json, over_limit };
    static constexpr std::string_view refused_prompt_answer =
        R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation","details":""},)"
        R"("node_errors":{"3":{"class_type":"KSampler","errors":[{"type":"value_not_in_list","message":"Value not in list",)"
        R"("details":"ckpt_name: 'x.safetensors' not in []"}]}}})";
    void set_prompt_mode(PromptMode mode) {
        switch (mode) {
        case PromptMode::queued: set_answer("POST /prompt", 200, R"({"prompt_id":"fake-prompt-1","number":1,"node_errors":{}})"); break;
        case PromptMode::blank_prompt_id: set_answer("POST /prompt", 200, R"({"prompt_id":"  ","number":1})"); break;
        case PromptMode::missing_prompt_id: set_answer("POST /prompt", 200, R"({"number":1})"); break;
        case PromptMode::refused: set_answer("POST /prompt", 400, std::string(refused_prompt_answer)); break;
        case PromptMode::invalid_json: set_answer("POST /prompt", 200, "{not json"); break;
        case PromptMode::over_limit: set_chunked_answer("POST /prompt", system_stats_of_size(limit + 1)); break;
        }
    }

    // The model behind the task routes.
    void add_history_entry(const std::string& id, nlohmann::json entry) {
        std::lock_guard lock(mutex_);
        history_[id] = std::move(entry);
    }
    void add_running_prompt(const std::string& id) {
        std::lock_guard lock(mutex_);
        running_.push_back(id);
    }
    void add_pending_prompt(const std::string& id) {
        std::lock_guard lock(mutex_);
        pending_.push_back(id);
    }
    // True: POST /queue answers as usual but leaves deleted prompts pending.
    void set_delete_keeps_pending(bool keeps) {
        std::lock_guard lock(mutex_);
        delete_keeps_pending_ = keeps;
    }
    std::vector<std::string> pending_prompts() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }

    // Also called for every recorded request (the program appends it to a file).
    void on_request(std::function<void(const RecordedRequest&)> listener) { listener_ = std::move(listener); }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // How many /system_stats requests have arrived (they are counted, not recorded).
    int stats_requests() const { return stats_requests_.load(); }

    // Lets every waiting handler (slow, declares_2mib) go; call it before the server stops.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

    void install(httplib::Server& server) {
        server.Get("/system_stats", [this](const httplib::Request&, httplib::Response& res) {
            stats_requests_.fetch_add(1);
            stats(res);
        });
        server.Get("/object_info", [this](const httplib::Request& req, httplib::Response& res) {
            answer("GET /object_info", req, res);
        });
        server.Get("/queue", [this](const httplib::Request& req, httplib::Response& res) { answer("GET /queue", req, res); });
        server.Post("/queue", [this](const httplib::Request& req, httplib::Response& res) { answer("POST /queue", req, res); });
        server.Post("/prompt", [this](const httplib::Request& req, httplib::Response& res) { answer("POST /prompt", req, res); });
        server.Get(R"(/history/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            answer("GET /history/", req, res);
        });
        server.Post("/interrupt", [this](const httplib::Request& req, httplib::Response& res) {
            answer("POST /interrupt", req, res);
        });
    }

private:
    enum class Delivery { whole, chunked, declared_silence };

    // A body shared by the route table and the answers being sent: a large one (the 32 MiB of the
    // limit cases) is not copied for each request, which under ThreadSanitizer alone took half a
    // second of the client's time limit.
    struct Body {
        Body() = default;
        Body(std::string text) : text(std::make_shared<const std::string>(std::move(text))) {}
        Body(const char* text) : Body(std::string(text)) {}
        std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
    };

    struct Answer {
        int status = 200;
        Body body;
        Delivery delivery = Delivery::whole;
        std::size_t declared_length = 0;  // declared_silence only
    };

    bool wait_released(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return released_cv_.wait_for(lock, limit, [this] { return released_; });
    }

    void stats(httplib::Response& res) {
        using namespace std::chrono_literals;
        const std::string good = R"({"system":{"os":"posix","python_version":"3.11"},"devices":[{"name":"cpu","type":"cpu"}]})";
        switch (mode_.load()) {
        case StatsMode::both: res.set_content(good, "application/json"); break;
        case StatsMode::system_only: res.set_content(R"({"system":{"os":"posix"}})", "application/json"); break;
        case StatsMode::devices_only: res.set_content(R"({"devices":[]})", "application/json"); break;
        case StatsMode::array: res.set_content("[]", "application/json"); break;
        case StatsMode::empty_object: res.set_content("{}", "application/json"); break;
        case StatsMode::server_error:
            res.status = 500;
            res.set_content(good, "application/json");
            break;
        case StatsMode::exact_limit: chunked(res, system_stats_of_size(limit)); break;
        case StatsMode::over_limit: chunked(res, system_stats_of_size(limit) + " "); break;
        case StatsMode::declares_2mib: silent(res, 2 * limit); break;
        case StatsMode::slow:
            wait_released(30s);
            res.set_content(good, "application/json");
            break;
        }
    }

    // The body in 64 KiB pieces, without a declared length.
    static void chunked(httplib::Response& res, Body body) {
        res.set_chunked_content_provider("application/json", [body = std::move(body.text)](std::size_t offset,
                                                                                            httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            const std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
            return sink.write(body->data() + offset, n);
        });
    }

    void answer(const std::string& route, const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded{req.method, req.path, req.body};
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(recorded);
            answer = answers_.contains(route) ? answers_.at(route) : modelled_answer(route, req);
        }
        if (listener_) listener_(recorded);
        res.status = answer.status;
        switch (answer.delivery) {
        case Delivery::whole: res.set_content(*answer.body.text, "application/json"); break;
        case Delivery::chunked: chunked(res, std::move(answer.body)); break;
        case Delivery::declared_silence: silent(res, answer.declared_length); break;
        }
    }

    // Declares `length` bytes and sends none of them.
    void silent(httplib::Response& res, std::size_t length) {
        using namespace std::chrono_literals;
        res.set_content_provider(length, "application/json", [this](std::size_t, std::size_t, httplib::DataSink&) {
            wait_released(30s);
            return false;  // nothing is ever sent
        });
    }

    // The answer of a route nobody replaced (the mutex is held).
    Answer modelled_answer(const std::string& route, const httplib::Request& req) {
        if (route == "POST /prompt") return {200, R"({"prompt_id":"fake-prompt-1","number":1,"node_errors":{}})"};
        if (route == "GET /history/") {
            const std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
            const auto found = history_.find(id);
            if (found == history_.end()) return {200, "{}"};
            return {200, nlohmann::json{{id, found->second}}.dump()};
        }
        if (route == "GET /queue") {
            int number = 0;
            const auto listed = [&](const std::vector<std::string>& ids) {
                auto list = nlohmann::json::array();
                for (const auto& id : ids) {
                    list.push_back({number++, id, {{"1", {{"class_type", "SaveImage"}}}}, {{"client_id", "c"}}, {"1"}});
                }
                return list;
            };
            return {200, nlohmann::json{{"queue_running", listed(running_)}, {"queue_pending", listed(pending_)}}.dump()};
        }
        if (route == "POST /queue") {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (!delete_keeps_pending_ && body.is_object() && body.contains("delete") && body["delete"].is_array()) {
                for (const auto& id : body["delete"]) {
                    if (id.is_string()) std::erase(pending_, id.get<std::string>());
                }
            }
            return {200, ""};
        }
        if (route == "POST /interrupt") return {200, ""};
        return {200, "{}"};
    }

    std::atomic<StatsMode> mode_;
    std::atomic<int> stats_requests_{0};
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, nlohmann::json> history_;
    std::vector<std::string> running_;
    std::vector<std::string> pending_;
    bool delete_keeps_pending_ = false;
    std::function<void(const RecordedRequest&)> listener_;
};

}  // namespace vantorel::test
