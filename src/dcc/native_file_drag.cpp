#include "dcc/native_file_drag.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "dcc/drag_image_icon.hpp"
#include "dcc/drag_trace.hpp"

namespace vantorel::dcc {

namespace {

std::mutex preparation_mutex;
std::optional<std::expected<void, std::string>> preparation;  // the first attempt's result

// The drag machinery is prepared once per process; the first answer stands for every later drag.
std::expected<void, std::string> prepare_once(platform::Window& window) {
    std::lock_guard lock(preparation_mutex);
    if (!preparation) preparation = window.prepare_file_drags();
    return *preparation;
}

void report_image_failure(std::string_view error, const DragImageDescription& description) {
    std::fprintf(stderr, "[drag] InitializeFromBitmap failed: %.*s\n", static_cast<int>(error.size()), error.data());
    rewrite_drag_image_error_log(
        fmt::format("InitializeFromBitmap failed: {}\nimage={}x{}\n", error, description.width, description.height));
}

}  // namespace

DragImageDescription drag_image_description(std::optional<std::pair<std::int32_t, std::int32_t>> bitmap_size) {
    const auto [width, height] = bitmap_size.value_or(std::pair<std::int32_t, std::int32_t>{128, 128});
    return DragImageDescription{width, height, width / 2, height / 2, 0xFFFFFFFF};
}

std::optional<platform::FileDragImage> make_drag_image(std::span<const std::uint8_t> bytes) {
    auto decoded = decode_png_rgba8(bytes);
    if (!decoded) return std::nullopt;
    const auto description = drag_image_description(std::pair{decoded->width, decoded->height});
    return platform::FileDragImage{description.width, description.height, description.hot_x,
                                   description.hot_y,  description.color_key, std::move(decoded->pixels)};
}

void start_native_file_drag(platform::Window& window, const std::vector<std::filesystem::path>& files,
                            std::span<const std::uint8_t> image, DragOutcomeReceiver receiver,
                            platform::FileDragMode mode, FileDragFinished finished) {
    if (!window.native_handle()) {
        finished(std::unexpected(std::string("unsupported window handle")));
        return;
    }
    if (auto prepared = prepare_once(window); !prepared) {
        finished(std::unexpected(prepared.error()));
        return;
    }
    platform::FileDragRequest request;
    request.mode = mode;
    for (const auto& file : files) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(file, ec);
        if (ec) {
            finished(std::unexpected(ec.message()));
            return;
        }
        request.paths.push_back(std::move(resolved));
    }
    request.image = make_drag_image(image);
    if (request.image) {
        const DragImageDescription description{request.image->width, request.image->height, request.image->hot_x,
                                               request.image->hot_y, request.image->color_key};
        request.on_image_error = [description](std::string_view error) { report_image_failure(error, description); };
    }
    // The shell keeps one of the two callers of `finished`: the end handler once the drag started,
    // or this function when it did not.
    auto shared_finished = std::make_shared<FileDragFinished>(std::move(finished));
    auto on_end = [receiver = std::move(receiver),
                   shared_finished](platform::ShellResult<platform::FileDragEnd> end) mutable {
        if (!end) {
            (*shared_finished)(std::unexpected(end.error()));
            return;
        }
        receiver(end->cancel, end->pointer.x, end->pointer.y);
        (*shared_finished)({});
    };
    if (auto started = window.drag_files_out(std::move(request), std::move(on_end)); !started) {
        (*shared_finished)(std::unexpected(started.error()));
    }
}

void forget_file_drag_preparation_for_test() {
    std::lock_guard lock(preparation_mutex);
    preparation.reset();
}

}  // namespace vantorel::dcc
