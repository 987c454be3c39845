// What loading the local messages costs with 10,000 stored messages of 100 partners (Chinese
// texts, one image on every tenth message): every message, and the 100 of one partner, each call
// opening its own connection as the command does.
//
// The database lives in a folder beside this program, on the build disk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "account/message_store.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;

constexpr int kPartners = 100;
constexpr int kMessages = 10'000;

class MessageFolder {
public:
    MessageFolder() : folder_(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                              fmt::format("message-store-bench-{}", ::getpid())) {
        std::filesystem::remove_all(folder_);
        env_.set("VANTOREL_MESSAGES_DIR", folder_.string());
        auto db = account::open_message_database();
        if (!db) throw std::runtime_error(db.error());
        // One transaction for the fill; the rows are what the upsert command would store.
        if (!library::execute_batch(db->get(), "BEGIN")) throw std::runtime_error("BEGIN failed");
        for (int i = 0; i < kMessages; ++i) {
            const std::string images =
                i % 10 == 0 ? fmt::format(R"([{{"name":"img{}.png","mime":"image/png"}}])", i) : "[]";
            const std::string sql = fmt::format(
                "INSERT INTO message_records VALUES ('msg-{0}', {1}, '用户{1}', 'designer', {2}, "
                "'第 {0} 条消息：这张材质的贴图分辨率是多少？', '{3}', 'sent', 0, {4}, {5})",
                i, 1 + i % kPartners, i % 2, images, i % 3 == 0 ? 0 : 1, 1'700'000'000'000LL + i * 997LL % 5'000'000);
            if (auto inserted = library::execute_batch(db->get(), sql.c_str()); !inserted)
                throw std::runtime_error(inserted.error());
        }
        if (!library::execute_batch(db->get(), "COMMIT")) throw std::runtime_error("COMMIT failed");
    }
    ~MessageFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
    test::ScopedEnv env_;
};

MessageFolder& folder() {
    static MessageFolder instance;
    return instance;
}

void BM_LoadEveryMessage(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        auto records = account::load_message_records(std::nullopt);
        if (!records || records->size() != kMessages) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_LoadEveryMessage)->Unit(benchmark::kMillisecond);

void BM_LoadOnePartner(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        auto records = account::load_message_records(42);
        if (!records || records->size() != kMessages / kPartners) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_LoadOnePartner)->Unit(benchmark::kMicrosecond);

}  // namespace
