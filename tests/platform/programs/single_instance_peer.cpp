// One start of a program guarded by the single-instance socket, for the two-process tests.
//
//   single_instance_peer IDENTIFIER REPORT [ARGS...]
//
// A later start hands its arguments and working folder to the running one and ends with 0. The
// running one creates REPORT.ready once it listens, waits (at most 30 s) for one later start and
// writes what it received to REPORT as JSON {"args": [...], "cwd": "..."}; it ends with 0, or 3
// when nothing arrived. A failure of the guard ends it with 2.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using vantorel::platform::InstanceMessage;
    using vantorel::platform::SingleInstance;
    if (argc < 3) {
        std::fprintf(stderr, "usage: single_instance_peer IDENTIFIER REPORT [ARGS...]\n");
        return 64;
    }
    const fs::path report = argv[2];
    InstanceMessage mine;
    for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i]);
    mine.cwd = fs::current_path().string();

    auto claim = SingleInstance::acquire(argv[1], mine);
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 2;
    }
    if (!*claim) return 0;

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<InstanceMessage> received;
    (*claim)->serve([&](InstanceMessage message) {
        std::lock_guard lock(mutex);
        if (!received) received = std::move(message);
        arrived.notify_all();
    });
    std::ofstream(report.string() + ".ready").put('1');

    std::unique_lock lock(mutex);
    const bool got = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received.has_value(); });
    lock.unlock();
    (*claim)->release();
    if (!got) return 3;
    const nlohmann::json out = {{"args", received->args}, {"cwd", received->cwd}};
    const fs::path partial = report.string() + ".partial";
    std::ofstream(partial) << out.dump();
    fs::rename(partial, report);
    return 0;
}
