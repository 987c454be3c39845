/*
 * Checks when render progress events go out and what they contain. Each test puts ids into the run
 * state's changed set, emits through a headless shell, and reads the recorded events back as JSON.
 * The time of the last emission, the changed set and the working copy live in the run state, while
 * the workspace word comes from a record shared by the whole process. The tests therefore clear
 * that record before and after themselves.
 */
#include "preview/render_progress.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "preview/files/preview_states.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"

using namespace vantorel;
using test::queue_item;

namespace {

class RenderProgress : public testing::Test {
protected:
    // The order c, a, b is deliberate: it differs from the alphabet, so a payload in queue order
    // can be told from a sorted one.
    RenderProgress() {
        state_.working_copy = test::queue_of({queue_item("c", "rendering"), queue_item("a", "completed"),
                                              queue_item("b", "pending")},
                                             true);
        clear_record();
    }
    // The record outlives the fixture, so a run left in it would name the wrong workspace in a
    // later test.
    ~RenderProgress() override {
        clear_record();
        shell_->shutdown();
    }
    static void clear_record() {
        // A poisoned lock gives no access, and the clearing is then skipped.
        if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
    }

    // Parses the shell's events anew on each call, so a result taken earlier does not grow with
    // later emits.
    std::vector<nlohmann::json> payloads() const {
        std::vector<nlohmann::json> out;
        for (const auto& event : shell_->events())
            if (event.name == "resource-render-progress") out.push_back(nlohmann::json::parse(event.payload));
        return out;
    }
    static std::vector<std::string> ids(const nlohmann::json& payload) {
        std::vector<std::string> out;
        for (const auto& item : payload.at("items")) out.push_back(item.at("resourceId").get<std::string>());
        return out;
    }
    void emit(bool forced) { preview::emit_resource_render_progress(*shell_, state_, forced); }

    test::LibrarySandbox sandbox_{"blender"};
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
    preview::RenderRunState state_;
};

}  // namespace

// The first event of a run is never held back; unforced events within 500 ms of the last one are,
// and their ids go out with the next event, in queue order.
TEST_F(RenderProgress, UnforcedEventsAreHeldBackAndCarriedOver) {
    state_.changed = {"a"};
    emit(false);
    ASSERT_EQ(payloads().size(), 1u);
    EXPECT_EQ(ids(payloads()[0]), std::vector<std::string>{"a"});
    EXPECT_TRUE(state_.changed.empty());

    // Too soon after the first event: nothing is sent, and "b" has to stay in the set or the
    // window would never learn of it.
    state_.changed = {"b"};
    emit(false);
    EXPECT_EQ(payloads().size(), 1u);
    EXPECT_EQ(state_.changed, preview::ResourceIdSet{"b"});

    state_.changed.insert("c");
    emit(true);
    ASSERT_EQ(payloads().size(), 2u);
    EXPECT_EQ(ids(payloads()[1]), (std::vector<std::string>{"c", "b"}));

    state_.changed = {"a"};
    // Moves the last emission back by one interval instead of sleeping, so the test is quick and
    // does not hang on timing.
    state_.last_emission -= preview::render_progress_interval;
    emit(false);
    ASSERT_EQ(payloads().size(), 3u);
    EXPECT_EQ(ids(payloads()[2]), std::vector<std::string>{"a"});
}

// An empty item list is still worth an event, since the flags may have changed. The payload must
// be a single line.
TEST_F(RenderProgress, ForcedEventWithNothingChangedCarriesTheFlags) {
    state_.working_copy.pause_requested = true;
    state_.working_copy.idle_mode = true;
    emit(true);
    ASSERT_EQ(payloads().size(), 1u);
    EXPECT_EQ(payloads()[0], nlohmann::json::parse(R"({"workspace":"blender","items":[],"running":true,"paused":false,
        "pauseRequested":true,"stopRequested":false,"idleMode":true})"));
    EXPECT_EQ(shell_->events()[0].payload.find('\n'), std::string::npos);
}

// The workspace is the recorded run's word, else the active workspace's.
TEST_F(RenderProgress, WorkspaceOfTheRecordedRun) {
    **preview::active_render_workspace().lock() = preview::ActiveRenderRun{sandbox_.workspace_dir("max"), "max"};
    emit(true);
    clear_record();
    emit(true);
    ASSERT_EQ(payloads().size(), 2u);
    EXPECT_EQ(payloads()[0].at("workspace"), "max");
    EXPECT_EQ(payloads()[1].at("workspace"), "blender");
    // A poisoned record must not be used even though it names "max"; the active workspace answers
    // instead. The check runs in a child process because the poison would otherwise stay for the
    // tests that follow.
    const preview::ActiveRenderRun max_run{sandbox_.workspace_dir("max"), "max"};
    EXPECT_EXIT(
        {
            **preview::active_render_workspace().lock() = max_run;
            preview::active_render_workspace().poison_for_test();
            std::_Exit(preview::render_queue_snapshot(state_).workspace == "blender" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// An emit that fails still empties the changed set and counts as the last event.
TEST_F(RenderProgress, FailedEmitStillEmptiesTheSet) {
    shell_->inject_failure("emit", "window gone");
    state_.changed = {"a", "b"};
    const auto before = std::chrono::steady_clock::now();
    emit(true);
    EXPECT_TRUE(payloads().empty());
    EXPECT_TRUE(state_.changed.empty());
    EXPECT_GE(state_.last_emission, before);
    shell_->clear_failure("emit");
    // The failed emission counts for the interval, so this id waits in the set for the next event.
    state_.changed = {"c"};
    emit(false);  // within 500 ms of the failed one
    EXPECT_TRUE(payloads().empty());
    EXPECT_EQ(state_.changed, preview::ResourceIdSet{"c"});
}
