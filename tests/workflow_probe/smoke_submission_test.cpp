/*
 * Drives submit_and_stop_workflow against a fake ComfyUI server and checks what it reports and
 * which requests it sends. A run reads the object info, posts the prompt, cancels it at once and
 * then reads the queue until the prompt is no longer listed. Bench scripts the server's answers
 * and supplies a clock that moves only when the code sleeps, so deadlines pass without real
 * waiting. The central distinction is run_continues: a refused submission lets later cases go on,
 * but a stop that fails or can't be confirmed ends the run.
 */
#include "workflow_probe/smoke_submission.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/local_client.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::workflow_probe;
using nlohmann::json;
namespace fs = std::filesystem;

// One prepared API workflow submitted against the fake server, with the clock injected: each
// pause moves the steady clock on by the pause.
struct Bench {
    // The clock callbacks capture this, so a Bench must stay where it was built; the tests keep it
    // as a local.
    Bench() {
        test::make_venv_tree(box_ / "comfy");
        box_.write_settings(box_ / "comfy", server_.port());
        std::ifstream info(VANTOREL_TEST_FIXTURES "/workflows/object_info.json");
        // Parsing before dumping makes a missing or malformed fixture throw here, not surface
        // later as an odd submission result.
        routes().set_answer("GET /object_info", 200, json::parse(info).dump());
        test::write_text(box_ / "flows" / "api.json",
                         R"({"4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"model.safetensors"}}})");
        // The URL ends in a slash, while the expected request lines still have single-slash paths
        // such as GET /object_info.
        installation_.url = comfyui::comfyui_server_url(server_.port()) + "/";
        clock_.unix_millis = [] { return std::uint64_t{1700000000123}; };
        clock_.steady_now = [this] { return now_; };
        clock_.sleep = [this](std::chrono::milliseconds pause) {
            pauses_.push_back(pause);
            now_ += pause;
        };
        // Answers true for any port, so the readiness check doesn't hold up a run.
        clock_.api_wait.probe = [](std::uint16_t) { return true; };
    }
    test::FakeComfyUiRoutes& routes() { return server_.routes(); }
    // The workflow on disk names model.safetensors; the replacement for input ckpt_name of node 4
    // is other.safetensors. The label 4:ckpt_name is what the result should list in filled_inputs.
    // Answers and hooks must be installed before this call.
    SmokeCaseOutcome run() {
        return submit_and_stop_workflow(box_.settings_path(), installation_, (box_ / "flows" / "api.json").string(),
                                        {{"4", "ckpt_name", "other.safetensors"}}, {"4:ckpt_name"}, clock_);
    }
    // The prompt the fake server gives the submission.
    void accept_as(const std::string& id) {
        routes().set_answer("POST /prompt", 200, json{{"prompt_id", id}, {"number", 1}}.dump());
    }
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : server_.requests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }
    // After the cancellation's own read of the queue, GET /queue answers this.
    void queue_after_cancel_answers(int status, std::string body) {
        // Status and body are captured by value because the hook outlives this call. replaced_
        // limits the swap to the first GET /queue, and every later read gets the new answer.
        routes().on_request([this, status, body](const test::RecordedRequest& request) {
            if (request.method == "GET" && request.path == "/queue" && !replaced_) {
                replaced_ = true;
                routes().set_answer("GET /queue", status, body);
            }
        });
    }

    test::ComfyUiSandbox box_;
    test::FakeComfyUiServer server_;
    ComfyUiInstallation installation_;
    SmokeClock clock_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::milliseconds> pauses_;
    bool replaced_ = false;
};

TEST(SmokeSubmission, APendingPromptIsRemovedAndConfirmedGone) {
    Bench t;
    t.accept_as("p-pending");
    // The cancellation still sees the prompt pending after asking for its removal; it is gone by
    // the confirmation's read.
    t.routes().add_pending_prompt("p-pending");
    // The removal request is accepted but the prompt stays listed, so the cancellation's read
    // still finds it and only the swapped answer shows it gone.
    t.routes().set_delete_keeps_pending(true);
    t.queue_after_cancel_answers(200, R"({"queue_running":[],"queue_pending":[]})");
    const SmokeCaseOutcome outcome = t.run();
    EXPECT_TRUE(outcome.run_continues);
    SmokeResult expected = new_smoke_result((t.box_ / "flows" / "api.json").string(), SmokeStatus::submitted_and_stopped,
                                            "已将任务移出队列。");
    expected.prompt_id = "p-pending";
    expected.filled_inputs = {"4:ckpt_name"};
    // Comparing the serialised results covers the whole record at once, including fields this test
    // doesn't set.
    EXPECT_EQ(vantorel::json::to_compact(outcome.result), vantorel::json::to_compact(expected));
    // The first confirmation read already finds the prompt gone, so there is no reason to sleep.
    EXPECT_TRUE(t.pauses_.empty());

    const auto requests = t.server_.requests();
    const auto prompt = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/prompt"; });
    ASSERT_NE(prompt, requests.end());
    const json body = json::parse(prompt->body);
    // The client id carries the injected wall-clock stamp.
    EXPECT_EQ(body["client_id"], "vantorel-workflow-smoke-1700000000123");
    EXPECT_EQ(body["prompt"]["4"]["inputs"]["ckpt_name"], "other.safetensors");
    // Submitted, removed, read by the cancellation, then confirmed by a read of our own.
    EXPECT_EQ(t.request_lines(), (std::vector<std::string>{"GET /object_info", "POST /prompt", "POST /queue",
                                                         "GET /queue", "GET /queue"}));
}

TEST(SmokeSubmission, ARunningPromptIsInterrupted) {
    Bench t;
    t.accept_as("p-run");
    t.routes().add_running_prompt("p-run");
    // The queue is emptied only when the interrupt arrives: the cancellation must first see the
    // prompt running, and the confirmation must then find it gone.
    t.routes().on_request([&t](const test::RecordedRequest& request) {
        if (request.path == "/interrupt") t.routes().set_answer("GET /queue", 200, R"({"queue_running":[],"queue_pending":[]})");
    });
    const SmokeCaseOutcome outcome = t.run();
    EXPECT_TRUE(outcome.run_continues);
    EXPECT_EQ(outcome.result.status, SmokeStatus::submitted_and_stopped);
    EXPECT_EQ(outcome.result.detail, "已终止正在执行的任务。");
    EXPECT_EQ(outcome.result.prompt_id, "p-run");
}

TEST(SmokeSubmission, APromptAlreadyGoneCompletedBeforeTheStop) {
    Bench t;
    // Accepted but never queued, so the cancellation finds the prompt neither pending nor running.
    // That counts as finished early, not as a failure.
    t.accept_as("p-done");
    const SmokeCaseOutcome outcome = t.run();
    EXPECT_TRUE(outcome.run_continues);
    EXPECT_EQ(outcome.result.status, SmokeStatus::completed_before_stop);
    EXPECT_EQ(outcome.result.detail, "任务已结束或不在队列中，已停止运行，可重新运行。");
    EXPECT_EQ(outcome.result.prompt_id, "p-done");
}

TEST(SmokeSubmission, ARefusedSubmissionFailsButTheRunGoesOn) {
    Bench t;
    t.routes().set_prompt_mode(test::FakeComfyUiRoutes::PromptMode::refused);
    const SmokeCaseOutcome outcome = t.run();
    EXPECT_TRUE(outcome.run_continues);
    EXPECT_EQ(outcome.result.status, SmokeStatus::failed);
    EXPECT_TRUE(outcome.result.detail.starts_with("ComfyUI 拒绝执行：")) << outcome.result.detail;
    // A refusal yields no prompt id, so there is nothing to cancel or confirm and the request list
    // ends at POST /prompt. The filled inputs are still reported.
    EXPECT_EQ(outcome.result.prompt_id, std::nullopt);
    EXPECT_EQ(outcome.result.filled_inputs, (std::vector<std::string>{"4:ckpt_name"}));
    EXPECT_EQ(t.request_lines(), (std::vector<std::string>{"GET /object_info", "POST /prompt"}));
}

TEST(SmokeSubmission, StopAndConfirmationFailuresEndTheRun) {
    // The two cases with a bad queue answer never queue p-1, so they also show that the
    // confirmation read takes place when the cancellation found the prompt already gone.
    const struct {
        const char* name;
        std::function<void(Bench&)> setup;
        // Matched as a prefix because the text after it, such as a JSON parser's message, can
        // vary.
        std::string detail;  // the start of the detail
    } cases[] = {
        {"stop refused", [](Bench& t) { t.routes().set_answer("POST /queue", 500, ""); },
         "取消 ComfyUI 任务失败：HTTP 500"},
        {"queue 500 while confirming", [](Bench& t) { t.queue_after_cancel_answers(500, "{}"); },
         "确认 ComfyUI 任务停止失败：HTTP 500"},
        {"queue not JSON while confirming", [](Bench& t) { t.queue_after_cancel_answers(200, "{not json"); },
         "ComfyUI 返回了无效队列记录："},
        {"kept listed past the deadline",
         [](Bench& t) {
             t.routes().add_pending_prompt("p-1");
             t.routes().set_delete_keeps_pending(true);
             // A one-second deadline is used up by exactly four pauses of 250 ms.
             t.clock_.deadline = std::chrono::seconds(1);
         },
         std::string(stop_unconfirmed_message)},
        {"listed anywhere in the queue document",
         [](Bench& t) {
             // Both regular lists are empty and the id sits in an unrelated nested array. It must
             // still count as listed, so the confirmation has to search the whole document, not
             // just the two lists.
             t.queue_after_cancel_answers(200, R"({"queue_running":[],"queue_pending":[],"other":{"deep":["p-1"]}})");
             t.clock_.deadline = std::chrono::seconds(1);
         },
         std::string(stop_unconfirmed_message)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Bench for each case, since answers, hooks, the clock and replaced_ all carry
        // state.
        Bench t;
        t.accept_as("p-1");
        // Runs after accept_as and before run, so a case can override the defaults.
        c.setup(t);
        const SmokeCaseOutcome outcome = t.run();
        // The prompt was accepted but its stop is unproven, so the run ends here; its id is kept
        // in the result.
        EXPECT_FALSE(outcome.run_continues);
        EXPECT_EQ(outcome.result.status, SmokeStatus::failed);
        EXPECT_TRUE(outcome.result.detail.starts_with(c.detail)) << outcome.result.detail;
        EXPECT_EQ(outcome.result.prompt_id, "p-1");
        EXPECT_EQ(outcome.result.filled_inputs, (std::vector<std::string>{"4:ckpt_name"}));
        if (c.detail == stop_unconfirmed_message) {
            // Polled every 250 ms until the injected deadline passed.
            EXPECT_EQ(t.pauses_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(250)));
        }
    }
}

}  // namespace
