/*
 * Finds a loadable sqlite-vec library and hands its entry point to SQLite. Candidates are tried in
 * order until one both opens and exports the entry point; the reasons of the failed ones are
 * collected and reported together only if none works. The first call of the once-per-process
 * wrapper fixes the outcome, so it has to come before connections that need the extension.
 */
#include "base/sqlite_vec.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process_info.hpp"

namespace vantorel::base {

SqliteVecRegistration register_sqlite_vec(const std::vector<std::filesystem::path>& candidates) {
    std::vector<std::string> failures;
    for (const auto& candidate : candidates) {
        // Clears an older message, so that the text read after a failure belongs to this call.
        dlerror();
        void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            failures.push_back(why ? why : candidate.string());
            continue;
        }
        dlerror();
        void* entry = dlsym(library, "sqlite3_vec_init");
        if (!entry) {
            const char* why = dlerror();
            failures.push_back(why ? why : fmt::format("{}: sqlite3_vec_init not found", candidate.string()));
            // Closed only after the message has been copied, since dlclose can replace it.
            dlclose(library);
            continue;
        }
        // The library stays open for the life of the process: SQLite calls into it from every
        // connection opened from now on.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
        return SqliteVecRegistration{};
    }
    if (failures.empty()) failures.push_back("vec0.so not found");
    return SqliteVecRegistration{fmt::format("无法加载 sqlite-vec 扩展：{}", fmt::join(failures, "; "))};
}

std::vector<std::filesystem::path> sqlite_vec_candidates() {
    std::vector<std::filesystem::path> candidates;
    if (const auto exe = platform::own_executable_path()) candidates.push_back(exe->parent_path() / "vec0.so");
    candidates.emplace_back("vec0.so");
    return candidates;
}

const SqliteVecRegistration& ensure_sqlite_vec_registered() {
    // A failure is kept as well: later calls neither retry nor print again.
    static const SqliteVecRegistration registration = [] {
        auto made = register_sqlite_vec(sqlite_vec_candidates());
        if (made.load_failure)
            fmt::print(stderr, "[library] sqlite-vec not loaded, vector queries are unavailable: {}\n",
                       *made.load_failure);
        return made;
    }();
    return registration;
}

}  // namespace vantorel::base
