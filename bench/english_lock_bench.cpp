// The keyboard procedure of the English lock while the lock is on in direct mode: 10,000 key
// events (Shift and Space presses and Shift releases over a window on a Chinese layout), each of
// which reads english-lock.json for the mode, as every system-wide key event does.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "platform/input_method.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_input_method_platform.hpp"
#include "system/english_lock_hooks.hpp"
#include "system/english_lock_settings.hpp"
#include "system/input_method_guard.hpp"

namespace {

using namespace vantorel;

constexpr int events_per_run = 10'000;

void BM_KeyboardProcedureWhileTheLockIsOn(benchmark::State& state) {
    test::ConfigSandbox sandbox;
    auto fake = std::make_shared<test::FakeInputMethodPlatform>();
    fake->layouts = {0x04090409, 0x08040804};
    fake->set_foreground(0x100, 7, 1, 0x08040804);
    platform::install_input_method_platform(fake);
    // Writes english-lock.json with the direct mode.
    (void)system::load_english_lock_settings();
    system::english_lock_enabled().store(true);

    using platform::KeyEventKind;
    const std::array<platform::KeyboardHookEvent, 4> events{{
        {KeyEventKind::KeyDown, platform::vk_shift},
        {KeyEventKind::KeyUp, platform::vk_shift},
        {KeyEventKind::KeyDown, platform::vk_space},
        {KeyEventKind::KeyDown, 0x41},
    }};
    int swallowed = 0;
    for (auto _ : state) {
        fake->keys_asked.clear();
        for (int i = 0; i < events_per_run; ++i) swallowed += system::english_lock_keyboard_proc(events[i % events.size()]);
    }
    benchmark::DoNotOptimize(swallowed);
    state.SetItemsProcessed(state.iterations() * events_per_run);

    system::english_lock_enabled().store(false);
    platform::install_input_method_platform(nullptr);
}
BENCHMARK(BM_KeyboardProcedureWhileTheLockIsOn)->Unit(benchmark::kMillisecond);

}  // namespace
