/*
 * Finds a module in up to two places and resolves one symbol in it, collecting the loader's
 * messages until a place succeeds.
 */
#include "preview/files/program_module.hpp"

#include <dlfcn.h>

#include <vector>

#include "platform/process_info.hpp"

namespace vantorel::preview {

std::expected<void*, ModuleLoadFailure> load_program_module(std::string_view module_name,
                                                            std::string_view entry_name) {
    std::string failures;
    std::vector<std::string> candidates;
    if (const auto exe = platform::own_executable_path())
        candidates.push_back((exe->parent_path() / module_name).string());
    // A bare name without a slash makes dlopen use the library search path.
    candidates.emplace_back(module_name);
    for (const auto& candidate : candidates) {
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // Read at once, because the next dl call replaces the message.
            const char* why = ::dlerror();
            if (!failures.empty()) failures += "; ";
            failures += why != nullptr ? why : candidate;
            continue;
        }
        void* entry = ::dlsym(handle, std::string(entry_name).c_str());
        // A module that loads without the entry ends the search; the next place is not tried.
        if (entry == nullptr)
            return std::unexpected(ModuleLoadFailure{candidate + " has no " + std::string(entry_name), true});
        return entry;
    }
    return std::unexpected(ModuleLoadFailure{std::move(failures), false});
}

}  // namespace vantorel::preview
