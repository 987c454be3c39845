// The application's managed states, registered with a shell in their fixed order.
#pragma once

#include <optional>

#include "platform/shell.hpp"
#include "records/account_records.hpp"

namespace vantorel::app {

// Registers, in this order and each fresh: WindowBehaviorState (all flags on),
// StartupVisibilityState (not visible after `--autostart`), IdleRenderState, ShutdownManagerState,
// ComfyUiDownloadDeepLinkState (holding `link`) and ComfyUiRuntimeState (no server, scan or
// download yet). A type managed already keeps its state.
void manage_application_states(platform::ManagedStates& states, bool autostart,
                               std::optional<ComfyUiDownloadDeepLink> link = std::nullopt);

}  // namespace vantorel::app
