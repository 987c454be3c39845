#include "preview/render_queue_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "base/path_rebasing.hpp"
#include "platform/unicode_text.hpp"
#include "preview/preview_states.hpp"
#include "preview/temp_file_sequence.hpp"
#include "records/json_codec.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueWorkspaceMessage = "渲染队列仅支持 Blender 和 3ds Max 管理器。";
constexpr const char* kQueueLockMessage = "渲染队列正在更新，请稍后重试。";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void reset_run_state(ResourceRenderQueueStore& store) {
    store.owner_pid = 0;
    store.running = false;
    store.paused = false;
    store.pause_requested = false;
    store.stop_requested = false;
    store.idle_mode = false;
}

}  // namespace

std::expected<std::string, std::string> render_queue_workspace(std::string_view workspace) {
    std::string word(platform::trim_unicode(workspace));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "max" || word == "blender") return word;
    return std::unexpected(std::string(kQueueWorkspaceMessage));
}

std::expected<fs::path, std::string> render_queue_path_under_root(const fs::path& root, std::string_view workspace) {
    auto word = render_queue_workspace(workspace);
    if (!word) return std::unexpected(word.error());
    return base::render_queue_file_path(base::workspace_dir(root, *word));
}

std::expected<fs::path, std::string> render_queue_path_for_workspace(std::string_view workspace) {
    return render_queue_path_under_root(base::manager_root_directory(), workspace);
}

std::expected<ResourceRenderQueueStore, std::string> load_render_queue_store(RenderQueueLockHeld, const fs::path& path,
                                                                             std::string_view workspace) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return ResourceRenderQueueStore{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        if (error == ENOENT) return ResourceRenderQueueStore{};
        return std::unexpected(fmt::format("读取渲染队列失败（{}）：{}", path.string(), errno_text(error)));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(fmt::format("读取渲染队列失败（{}）：{}", path.string(), errno_text(errno)));
    auto store = json::from_text<ResourceRenderQueueStore>(text);
    if (!store)
        return std::unexpected(
            fmt::format("渲染队列文件已损坏，已保留原文件且未覆盖（{}）：{}", path.string(), store.error()));
    if (workspace == "max") {
        const auto before = store->items.size();
        std::erase_if(store->items, [](const ResourceRenderQueueItem& item) {
            return platform::trim_unicode(item.asset_type) == "model";
        });
        if (store->items.size() != before) {
            bool rendering = false;
            for (const auto& item : store->items) rendering = rendering || item.status == "rendering";
            if (!rendering) reset_run_state(*store);
        }
    }
    return std::move(*store);
}

std::expected<void, std::string> save_render_queue_store(RenderQueueLockHeld, const fs::path& path,
                                                         const ResourceRenderQueueStore& store) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("渲染队列路径无效。"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建渲染队列目录失败：" + ec.message());
    const std::string text = json::to_compact(store);
    std::string name = path.filename().string();
    if (name.empty() || !platform::is_valid_utf8(name)) name = "resource-render-queue.json";

    int fd = -1;
    fs::path temp;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = parent / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), TempFileSequence::next());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return std::unexpected("创建渲染队列临时文件失败：" + errno_text(errno));
    }
    if (fd < 0) return std::unexpected(std::string("无法分配渲染队列临时文件。"));

    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(std::move(message));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("写入渲染队列临时文件失败：" + errno_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("同步渲染队列临时文件失败：" + errno_text(errno));
    ::close(fd);
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("原子替换渲染队列失败：" + errno_text(errno));
    return {};
}

std::expected<void, std::string> rebase_render_queue_stores(
    const fs::path& root, std::string_view resource_id, std::string_view title,
    const std::optional<std::pair<fs::path, fs::path>>& folder_move) {
    auto lock = preview::render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(kQueueLockMessage));
    for (const std::string_view workspace : {"blender", "max"}) {
        auto path = render_queue_path_under_root(root, workspace);
        if (!path) return std::unexpected(path.error());
        std::error_code ec;
        if (!fs::exists(*path, ec)) continue;
        auto store = load_render_queue_store(*lock, *path, workspace);
        if (!store) return std::unexpected(store.error());
        bool matched = false;
        for (auto& item : store->items) {
            if (item.resource_id != resource_id) continue;
            matched = true;
            item.title = std::string(title);
            if (folder_move)
                item.source_path =
                    base::rebase_path_to_new_root(item.source_path, folder_move->first, folder_move->second);
        }
        if (!matched) continue;
        if (auto saved = save_render_queue_store(*lock, *path, *store); !saved) return saved;
    }
    return {};
}

}  // namespace vantorel::preview
