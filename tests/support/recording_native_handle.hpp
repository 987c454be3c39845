// A native window handle that only records the posted operations it receives, in order, as
// short texts: "show", "show-noactivate", "hide", "minimize", "raise", "topmost",
// "move X,Y". Its state reads answer what the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::test {

class RecordingNativeHandle final : public platform::NativeHandle {
public:
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    bool is_maximized() const override { return maximized; }
    std::optional<platform::Rect> outer_rect() const override { return rect; }
    void raise_and_activate() override { record("raise"); }
    void post_show() override { record("show"); }
    void post_hide() override { record("hide"); }
    void post_minimize() override { record("minimize"); }
    void post_show_without_activating() override { record("show-noactivate"); }
    void reassert_topmost() override { record("topmost"); }
    void move_topmost_to(platform::PhysicalPosition point) override {
        record("move " + std::to_string(point.x) + "," + std::to_string(point.y));
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    std::optional<platform::Rect> rect;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace vantorel::test
