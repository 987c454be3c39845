// One drag of local files out of a window of the program, with a drag image, through the shell's
// file drag; how it ended goes to an outcome receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::dcc {

// The drag image as handed to the system: the bitmap's size (128 x 128 when it cannot be read),
// the pointer at its centre, no transparent colour.
struct DragImageDescription {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::uint32_t color_key = 0xFFFFFFFF;
    bool operator==(const DragImageDescription&) const = default;
};

DragImageDescription drag_image_description(std::optional<std::pair<std::int32_t, std::int32_t>> bitmap_size);

// The image from encoded bytes (PNG); none for empty or undecodable bytes.
std::optional<platform::FileDragImage> make_drag_image(std::span<const std::uint8_t> bytes);

// Receives how the drag ended: cancelled unless the target accepted the drop, and the pointer's
// physical position read right after the end.
using DragOutcomeReceiver = std::move_only_function<void(bool cancelled, std::int32_t x, std::int32_t y)>;
// Receives the drag's result: success, or the drag error's text.
using FileDragFinished = std::move_only_function<void(std::expected<void, std::string>)>;

// Starts the drag on the calling (main) thread and returns; `finished` is called exactly once:
// at once for an error before the drag ("unsupported window handle" for a window without a
// native handle, the remembered failure of the drag preparation, a path's file-system error, the
// shell's refusal to start), otherwise when the drag has ended, after `receiver` (which is not
// called when the pointer could not be read after the end; that error is the result). An image
// that cannot be decoded means no custom image; one that cannot be attached writes
// "[drag] InitializeFromBitmap failed: …" to standard error and rewrites the drag-image error log.
void start_native_file_drag(platform::Window& window, const std::vector<std::filesystem::path>& files,
                            std::span<const std::uint8_t> image, DragOutcomeReceiver receiver,
                            platform::FileDragMode mode, FileDragFinished finished);

// Forgets the remembered result of the drag preparation (tests only).
void forget_file_drag_preparation_for_test();

}  // namespace vantorel::dcc
