#include "app/managed_states.hpp"

#include <memory>

#include "app/background_monitors.hpp"
#include "app/window_behavior.hpp"
#include "comfyui/download_deep_link.hpp"
#include "comfyui/runtime_state.hpp"

namespace vantorel::app {

void manage_application_states(platform::ManagedStates& states, bool autostart,
                               std::optional<ComfyUiDownloadDeepLink> link) {
    states.manage(std::make_shared<WindowBehaviorState>());
    states.manage(std::make_shared<StartupVisibilityState>(StartupVisibilityState{!autostart}));
    states.manage(std::make_shared<IdleRenderState>());
    states.manage(std::make_shared<ShutdownManagerState>());
    states.manage(std::make_shared<ComfyUiDownloadDeepLinkState>(std::move(link)));
    states.manage(std::make_shared<comfyui::ComfyUiRuntimeState>());
}

}  // namespace vantorel::app
