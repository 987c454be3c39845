// What reading and writing the render queue file costs a run, on a queue of 5,000 items (Chinese
// titles, source paths of about 100 characters, mixed statuses, generated from a fixed seed):
// loading it, the checks for a stop or a pause that a render polls (every 200 ms in a Blender
// render, every 250 ms in a 3ds Max session round) or makes before every 128 KiB block of a
// scene download, and the persist with its flush after every rendered item.
//
// The library lives in a folder beside this program, on the build disk, not in a memory file
// system, so the flush costs what it costs there. Each case reports the time per call and its
// share, in per cent, of the 200 ms and 250 ms poll periods.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_signals.hpp"
#include "records/json_codec.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace render_queue_io_bench {
namespace {

using namespace vantorel;

constexpr std::size_t kItems = 5000;
constexpr std::size_t kProtected = 100;

std::filesystem::path program_folder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

ResourceRenderQueueStore generated_queue() {
    static const char* const titles[] = {"胡桃木地板", "磨砂金属", "大理石台面", "做旧皮革", "混凝土墙面",
                                         "亚麻布料", "拉丝不锈钢", "水磨石", "橡木饰面", "哑光陶瓷"};
    static const char* const kinds[] = {"material", "material", "material", "texture", "hdr", "geometry_node"};
    static const char* const statuses[] = {"pending", "pending", "pending", "completed", "completed", "failed"};
    std::mt19937_64 random(20240611);
    ResourceRenderQueueStore store;
    store.running = true;
    store.owner_pid = static_cast<std::uint32_t>(::getpid());
    store.items.reserve(kItems);
    for (std::size_t i = 0; i < kItems; ++i) {
        ResourceRenderQueueItem item;
        item.resource_id = fmt::format("{:016x}", random());
        item.title = fmt::format("{} {:04}", titles[random() % std::size(titles)], i);
        item.asset_type = kinds[random() % std::size(kinds)];
        item.status = i < kProtected ? "rendering" : statuses[random() % std::size(statuses)];
        item.message = item.status == "failed" ? "3ds Max 渲染失败，退出码：exit code: 1" : "";
        item.updated_at = 1'700'000'000 + random() % 10'000'000;
        // About 100 characters.
        item.source_path = fmt::format("/srv/资源库/vantorel/max/library/{}/{}/{}-{:04}-source.max", item.asset_type,
                                       item.resource_id, item.resource_id.substr(0, 8), i);
        item.source_size = random() % 400'000'000;
        item.source_modified_at = item.updated_at - random() % 1'000'000;
        item.renderer = i % 3 == 0 ? "corona" : "vray";
        store.items.push_back(std::move(item));
    }
    return store;
}

// The library and its max queue file, made once for the whole process.
struct QueueLibrary {
    QueueLibrary() {
        env.set("TMPDIR", program_folder().string());
        sandbox.emplace("max");
        file = *preview::render_queue_path_for_workspace("max");
        queue = generated_queue();
        auto lock = preview::render_queue_file_lock().lock();
        if (!lock || !preview::save_render_queue_store(*lock, file, queue)) std::abort();
        for (std::size_t i = 0; i < kProtected; ++i) protected_ids.insert(queue.items[i].resource_id);
    }

    test::ScopedEnv env;
    std::optional<test::LibrarySandbox> sandbox;
    std::filesystem::path file;
    ResourceRenderQueueStore queue;
    preview::ResourceIdSet protected_ids;
};

QueueLibrary& library() {
    static QueueLibrary made;
    return made;
}

// Times the loop itself, so that the shares can be given as plain numbers beside the time.
class PollShare {
public:
    explicit PollShare(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~PollShare() {
        if (state_.iterations() == 0) return;
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
        const double per_call_ms = elapsed.count() / static_cast<double>(state_.iterations());
        state_.counters["share_200ms_pct"] = per_call_ms / 200.0 * 100.0;
        state_.counters["share_250ms_pct"] = per_call_ms / 250.0 * 100.0;
        state_.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(library().file));
    }

private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

void load_workspace_render_queue(benchmark::State& state) {
    library();
    PollShare share(state);
    for (auto _ : state) {
        auto store = preview::load_workspace_render_queue("max");
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(store->items.data());
    }
}

// One poll of a Blender render.
void render_stop_requested_flags_clear(benchmark::State& state) {
    library();
    preview::render_stop_flag().store(false);
    PollShare share(state);
    for (auto _ : state) benchmark::DoNotOptimize(preview::render_stop_requested());
}

// One round of the 3ds Max session loop.
void max_session_round(benchmark::State& state) {
    auto& lib = library();
    ResourceRenderQueueStore copy = lib.queue;
    PollShare share(state);
    for (auto _ : state) {
        auto refreshed = preview::refresh_runner_queue(copy, lib.protected_ids);
        if (!refreshed) {
            state.SkipWithError(refreshed.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(preview::render_stop_requested());
        benchmark::DoNotOptimize(preview::render_pause_requested());
    }
}

// The check before every block of a scene download: both flags, then one read of the active
// workspace's file for both requests.
void scene_download_block_check(benchmark::State& state) {
    library();
    preview::render_stop_flag().store(false);
    preview::render_pause_flag().store(false);
    PollShare share(state);
    for (auto _ : state) {
        bool requested = preview::render_stop_flag().load() || preview::render_pause_flag().load();
        if (!requested) {
            auto store = preview::load_workspace_render_queue(base::active_workspace());
            requested = store && (store->stop_requested || store->pause_requested);
        }
        benchmark::DoNotOptimize(requested);
    }
    // One read per 128 KiB block of a 100 MiB download.
    state.counters["parses_per_100MiB"] = (100.0 * 1024 * 1024) / (128.0 * 1024);
}

// The persist after a rendered item: one item changes, the file is merged in, written and flushed.
void persist_per_rendered_item(benchmark::State& state) {
    auto& lib = library();
    ResourceRenderQueueStore copy = lib.queue;
    std::size_t next = 0;
    PollShare share(state);
    for (auto _ : state) {
        auto& item = copy.items[next++ % kProtected];
        item.status = item.status == "completed" ? "rendering" : "completed";
        auto persisted = preview::persist_runner_queue(copy, lib.protected_ids);
        if (!persisted) {
            state.SkipWithError(persisted.error().c_str());
            return;
        }
    }
}

BENCHMARK(load_workspace_render_queue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_stop_requested_flags_clear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(max_session_round)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scene_download_block_check)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(persist_per_rendered_item)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace render_queue_io_bench
