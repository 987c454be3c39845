// What the display tests share besides the driver: the artefact folder, and one command of the
// program run through vantorel-invoke in this process's environment (the display session's HOME
// and XDG folders, so the same library as the program under the driver), with the analysis items
// that import files through the program's own commands.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vantorel::test {

inline std::filesystem::path artifacts() {
    const std::filesystem::path dir = VANTOREL_TEST_ARTIFACTS;
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A 16 × 16 PNG.
inline const std::string tiny_png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00"
                      "\x90\x91\x68\x36\x00\x00\x00\x16IDAT\x78\x9c\x63\x38\x11\xa5\x41\x12\x62\x18\xd5\x30\xaa"
                      "\x61\xf8\x6a\x00\x00\x10\xb6\x4a\x10\x48\xfd\x60\xb2\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                      79);

// The exit code and what the command printed (a refusal is printed as a JSON string).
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

// The program's analysis of `paths` for `category`, as the items of a copying import.
inline nlohmann::json analysed_import_items(const std::vector<std::string>& paths, const std::string& category) {
    const auto analysed = invoke("analyze_local_import_paths", {{"paths", paths}, {"category", category}, {"section", ""}});
    if (analysed.exit != 0 || !analysed.out.starts_with("[")) throw std::runtime_error("analysis failed: " + analysed.out);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : nlohmann::json::parse(analysed.out)) items.push_back(copy_request(item));
    return items;
}

}  // namespace vantorel::test
