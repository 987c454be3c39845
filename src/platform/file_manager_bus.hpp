// Asking the desktop's file manager, over D-Bus (org.freedesktop.FileManager1), to show an item
// selected in its folder.
#pragma once

#include <chrono>
#include <string>

namespace vantorel::platform {

struct FileManagerBus {
    // The bus's address; empty: the user's session bus.
    std::string address;
    // The longest the whole request (connecting, and the call with its reply) may take.
    std::chrono::milliseconds timeout{10000};
};

// Calls ShowItems with the one URI and an empty start-up id, and waits for the reply on the
// calling thread. True only when the call succeeded; false when the bus cannot be reached, no
// file manager answers, it answers an error, or the time-out passes first.
bool file_manager_show_item(const std::string& uri, const FileManagerBus& bus);

}  // namespace vantorel::platform
