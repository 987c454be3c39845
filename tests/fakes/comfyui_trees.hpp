// Builders of fake ComfyUI installations for tests: the portable build, a checkout with a
// virtual environment, a Python on PATH and the official template packages in site-packages.
// Every Python they place is the fake_comfyui program behind a small script that hands it its
// configuration (fake_comfyui_main.cpp says what the configuration can ask for).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::test {

// What the fake Python does when started (see fake_comfyui_main.cpp).
struct FakePython {
    std::string stats = "both";
    int delay_ms = 0;
    bool child = false;
    std::optional<std::filesystem::path> record;
    std::optional<std::filesystem::path> requests;
    std::optional<int> exit_code;
    std::optional<std::string> standard_error;  // written before exit_code ends it

    // One that binds its port only after `ms` milliseconds.
    static FakePython binding_after(int ms) {
        FakePython python;
        python.delay_ms = ms;
        return python;
    }
    // One that ends at once with `code`.
    static FakePython exiting(int code) {
        FakePython python;
        python.exit_code = code;
        return python;
    }
};

// The fake_comfyui program built with the tests.
inline std::filesystem::path fake_comfyui_program() {
#ifdef VANTOREL_FAKE_COMFYUI
    return VANTOREL_FAKE_COMFYUI;
#else
    return {};
#endif
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Places a fake Python at `at`: an executable script that runs fake_comfyui with its
// configuration, kept beside it as "<at>.fake.json". Answers `at`.
inline std::filesystem::path place_fake_python(const std::filesystem::path& at, const FakePython& python = {}) {
    nlohmann::json config{{"stats", python.stats}, {"delayMs", python.delay_ms}, {"child", python.child}};
    if (python.record) config["record"] = python.record->string();
    if (python.requests) config["requests"] = python.requests->string();
    if (python.exit_code) config["exitCode"] = *python.exit_code;
    if (python.standard_error) {
        // As hexadecimal: the text may hold bytes that are not UTF-8.
        std::string hex;
        for (unsigned char c : *python.standard_error) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        config["stderrHex"] = hex;
    }
    const std::filesystem::path config_file = at.string() + ".fake.json";
    write_text(config_file, config.dump());
    write_text(at, "#!/bin/sh\nexec '" + fake_comfyui_program().string() + "' --fake-config '" + config_file.string() +
                       "' \"$@\"\n");
    ::chmod(at.c_str(), 0755);
    return at;
}

// main.py and, when asked, the typical sub-folders (models, custom_nodes, input, output).
inline std::filesystem::path place_comfyui_app(const std::filesystem::path& folder,
                                               const std::vector<std::string>& typical = {"models", "custom_nodes",
                                                                                          "input", "output"}) {
    write_text(folder / "main.py", "# fake ComfyUI\n");
    for (const auto& name : typical) std::filesystem::create_directories(folder / name);
    return folder / "main.py";
}

// The Windows program of a portable build, which cannot run here: "MZ" and no executable bit.
inline void place_windows_python(const std::filesystem::path& at) { write_text(at, "MZ\x90"); }

// The portable build under `top`: top/ComfyUI/main.py, the Windows top/python_embeded/python.exe
// and, runnable here, top/python_embeded/bin/python3. Answers the runnable Python.
inline std::filesystem::path make_portable_tree(const std::filesystem::path& top, const FakePython& python = {}) {
    place_comfyui_app(top / "ComfyUI");
    place_windows_python(top / "python_embeded" / "python.exe");
    return place_fake_python(top / "python_embeded" / "bin" / "python3", python);
}

// The Windows portable build as published, under `top`: main.py and python_embeded/python.exe
// only. Answers that python.exe.
inline std::filesystem::path make_windows_portable_tree(const std::filesystem::path& top) {
    place_comfyui_app(top / "ComfyUI");
    place_windows_python(top / "python_embeded" / "python.exe");
    return top / "python_embeded" / "python.exe";
}

// A checkout under `root` with its virtual environment: root/main.py and root/.venv/bin/python.
// Answers the Python.
inline std::filesystem::path make_venv_tree(const std::filesystem::path& root, const FakePython& python = {}) {
    place_comfyui_app(root);
    return place_fake_python(root / ".venv" / "bin" / "python", python);
}

// A template package in a site-packages folder, with the given files in its templates folder.
inline std::filesystem::path add_template_package(const std::filesystem::path& site_packages,
                                                  const std::string& package, const std::vector<std::string>& files) {
    const auto templates = site_packages / package / "templates";
    std::filesystem::create_directories(templates);
    for (const auto& file : files) write_text(templates / file, "RIFF-webp");
    return templates;
}

}  // namespace vantorel::test
