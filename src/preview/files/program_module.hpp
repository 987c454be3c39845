// The loader of this program's own modules: libraries that bring many shared libraries of their
// own with them live in a module each, loaded the first time they are needed, so that programs
// that never need them, and every start, do not pay for loading them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantorel::preview {

// Why a module did not load: the loader's message of every place it was looked for (joined by
// "; "), or, when the module loaded without the entry, "<file> has no <entry>".
struct ModuleLoadFailure {
    std::string text;
    bool missing_entry = false;
};

// Loads the module (looked for beside the running program, then along the program's library
// search path) and answers the address of its entry symbol. A loaded module is never unloaded:
// its objects and threads live until the process ends.
std::expected<void*, ModuleLoadFailure> load_program_module(std::string_view module_name,
                                                            std::string_view entry_name);

}  // namespace vantorel::preview
