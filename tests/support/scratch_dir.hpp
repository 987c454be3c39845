// A fresh temporary folder for one test, removed (links not followed) at the end, with small
// helpers to write and read files in it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::test {

class ScratchDir {
public:
    explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "vantorel-scratch-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // The resolved form, so that expected canonical texts can be built from it.
        root_ = std::filesystem::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

    // Writes the bytes, creating the parent folders.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const {
        return write_at(root_ / relative, bytes);
    }

    // The same for a file named by its whole path.
    static std::filesystem::path write_at(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The names directly inside a folder.
    static std::set<std::string> names_in(const std::filesystem::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }

    // The entries directly inside a folder, in path order.
    static std::vector<std::filesystem::directory_entry> entries_in(const std::filesystem::path& folder) {
        std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(folder),
                                                              std::filesystem::directory_iterator{});
        std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.path() < b.path(); });
        return entries;
    }

private:
    std::filesystem::path root_;
};

}  // namespace vantorel::test
