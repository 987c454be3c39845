// One command of the program through vantorel-invoke, in this process's environment (the session's
// HOME and XDG folders, so the same library as the program's): the exit code and what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vantorel::test {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Invoked {
    int exit = -1;
    std::string out;
};

inline Invoked invoke(const std::string& command, const nlohmann::json& args) {
    const std::filesystem::path out = std::filesystem::path(std::getenv("HOME")) / ("invoke-" + command + ".out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    std::string a0 = program, a1 = command, a2 = args.dump();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    Invoked result;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_all(out);
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result;
}

// The import request of one analysed item, copied into the library as the analysis proposed; a
// Blender asset keeps its asset and names its data-block.
inline nlohmann::json copy_request(const nlohmann::json& item) {
    nlohmann::json request = {{"path", item["path"]},
                              {"title", item["title"]},
                              {"category", item["category"]},
                              {"section", item["section"]},
                              {"subcategory", item["subcategory"]},
                              {"assetType", item["assetType"]},
                              {"fileSize", item["fileSize"]},
                              {"importMode", "copy"},
                              {"datablock", ""}};
    if (item.contains("blenderAsset") && item["blenderAsset"].is_object()) {
        request["blenderAsset"] = item["blenderAsset"];
        request["datablock"] = item["blenderAsset"].value("name", "");
    }
    return request;
}

}  // namespace vantorel::test
