// A generated library for the query benchmarks: 100,000 resources (or a smaller library of the
// same make-up, each category scaled down) split over a workspace library and the shared library (several categories of about 20 subcategories each, ASCII and Chinese
// titles, download times tied in groups, 0 to 3 tags, some folder records, some resources without
// previews), written with the real row writer through the tests' record fixture in one transaction
// per category, built once per process and size from a fixed seed in a temporary folder that is
// removed at exit. XDG_CONFIG_HOME points at a settings.json naming the generated root of the
// library last asked for, so the commands that pick the active workspace and the shared library
// find it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "records/library_records.hpp"
#include "records/settings_records.hpp"
#include "support/library_records_fixture.hpp"

namespace vantorel::bench {

struct GeneratedCategory {
    const char* name;
    const char* asset_type;
    bool shared;
    std::size_t count;
};

// 60,000 workspace resources and 40,000 shared ones.
inline const std::vector<GeneratedCategory>& generated_categories() {
    static const std::vector<GeneratedCategory> categories = {
        {"模型", "model", false, 30000},  {"材质", "material", false, 20000}, {"几何节点", "geometry_node", false, 10000},
        {"贴图", "texture", true, 25000}, {"HDR", "hdr", true, 15000},
    };
    return categories;
}

class GeneratedLibrary {
public:
    static constexpr const char* workspace = "max";
    static constexpr std::size_t subcategories_per_category = 20;

    static constexpr std::size_t full_size = 100'000;

    // The library of `total` resources of the process, generated on first use and made the one
    // that the settings name.
    static const GeneratedLibrary& instance(std::size_t total = full_size) {
        static std::map<std::size_t, std::unique_ptr<GeneratedLibrary>> libraries;
        auto& library = libraries[total];
        if (!library) library.reset(new GeneratedLibrary(total));
        library->activate();
        return *library;
    }

    void activate() const { ::setenv("XDG_CONFIG_HOME", (root_ / "config").string().c_str(), 1); }

    std::filesystem::path root() const { return root_; }
    std::filesystem::path library_root() const { return root_ / "library"; }
    std::filesystem::path workspace_dir() const { return library_root() / "vantorel" / workspace; }
    std::filesystem::path shared_dir() const { return library_root() / "vantorel" / "shared"; }
    std::filesystem::path dir_for(const GeneratedCategory& category) const {
        return category.shared ? shared_dir() : workspace_dir();
    }

    static std::string subcategory_name(std::size_t index) { return "子类" + std::to_string(index); }

    GeneratedLibrary(const GeneratedLibrary&) = delete;
    GeneratedLibrary& operator=(const GeneratedLibrary&) = delete;
    ~GeneratedLibrary() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    explicit GeneratedLibrary(std::size_t total) : total_(total) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        activate();
        ManagerSettings settings;
        settings.root_directory = library_root().string();
        settings.active_workspace = workspace;
        const auto settings_file = root_ / "config" / "Vantorel" / "plugin-manager" / "settings.json";
        std::filesystem::create_directories(settings_file.parent_path());
        std::ofstream(settings_file, std::ios::binary) << serialize_manager_settings_pretty(settings);

        std::mt19937_64 random(20240607);
        for (const auto& category : generated_categories()) generate(category, random);
    }

    void generate(const GeneratedCategory& category, std::mt19937_64& random) const {
        static const char* const words[] = {"Oak",   "Walnut", "Steel", "Brick", "Marble", "Linen", "Glass",
                                            "Chair", "Table",  "Lamp",  "Stone", "Moss",   "Rust",  "Velvet",
                                            "Sky",   "Dusk",   "Sofa",  "Tile",  "Pine",   "Slate"};
        static const char* const renderers[] = {"vray", "corona", "octane", "redshift"};
        static const char* const chinese[] = {"橡木", "胡桃", "钢材", "砖墙", "大理石", "亚麻", "玻璃", "椅子", "桌子", "台灯"};
        const auto library = dir_for(category);
        const std::size_t count = category.count * total_ / full_size;
        std::vector<LocalResourceFile> records;
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
            LocalResourceFile record;
            record.resource_id = std::string("bench-") + category.asset_type + "-" + std::to_string(i);
            // One title in four is Chinese.
            record.title = pick(4) == 0 ? std::string(chinese[pick(10)]) + chinese[pick(10)] + std::to_string(i)
                                        : std::string(words[pick(20)]) + " " + words[pick(20)] + " " + std::to_string(i);
            record.slug = "slug-" + std::to_string(i);
            record.category = category.name;
            // About one in twenty has no subcategory.
            const std::size_t sub = pick(subcategories_per_category + 1);
            record.subcategory = sub == subcategories_per_category ? "" : subcategory_name(sub);
            record.asset_type = category.asset_type;
            record.file_type = "ZIP";
            record.file_size = 1000 + pick(50'000'000);
            record.file_path = (library / category.name / record.subcategory / (record.resource_id + ".zip")).string();
            if (pick(20) == 0) record.asset_directory = record.file_path;  // a folder record
            // Download times fall on 5,000 instants, so many rows tie on the default key.
            record.downloaded_at = 1'600'000'000 + pick(5'000) * 20'000;
            record.created_at = 1'500'000'000 + pick(100'000'000);
            if (std::string(category.asset_type) == "material") record.renderer = renderers[pick(4)];
            if (std::string(category.asset_type) == "model") record.section = pick(3) == 0 ? "场景" : "单体";
            for (std::size_t t = pick(4); t > 0; --t) record.tags.push_back(std::string("tag-") + words[pick(20)]);
            if (pick(3) != 0)
                record.preview_path = (library / category.name / record.subcategory /
                                       (record.resource_id + ".preview.jpg")).string();
            record.import_mode = "managed";
            record.import_status = "ready";
            records.push_back(std::move(record));
        }
        // Each row's update time is its download time.
        test::write_records(library, records,
                            {.updated_at = std::nullopt, .one_transaction = true, .invalidate_caches = true});
    }

    std::size_t total_ = full_size;
    std::filesystem::path root_;
};

}  // namespace vantorel::bench
