// The plug-in lists at their sizes: reading an installed.json of 5,000 records, and the discovery
// of Blender add-ons over 2,000 add-on folders in two Blender versions (half of them named by an
// installed record), in a private library and Blender configuration folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dcc/blender_installations.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/plugins/installed_plugin_listing.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace plugin_discovery_bench {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

vantorel::InstalledPlugin record(int n, const fs::path& folder) {
    vantorel::InstalledPlugin plugin;
    plugin.plugin_id = "plugin-" + std::to_string(n);
    plugin.slug = "slug-" + std::to_string(n);
    plugin.name = "插件 " + std::to_string(n);
    plugin.version_id = "v" + std::to_string(n);
    plugin.version = "1.0." + std::to_string(n);
    plugin.platform = "blender";
    plugin.blender_version = "4.2";
    plugin.extension_id = "addon_" + std::to_string(n);
    plugin.install_directory = folder.string();
    plugin.checksum = std::string(64, 'a');
    plugin.installed_at = 1700000000 + n;
    plugin.source = "manager";
    return plugin;
}

// A library sandbox whose Blender configuration holds the add-ons of two versions, both
// "installed" as unpacked builds in the sandbox.
struct DiscoveryFixture {
    vantorel::test::LibrarySandbox sandbox;
    fs::path workspace;

    explicit DiscoveryFixture(int records_only) {
        sandbox.mark_layout_prepared();
        workspace = sandbox.make_workspace("blender");
        const fs::path programs = sandbox.config().root() / "programs";
        std::vector<vantorel::InstalledPlugin> records;
        for (const std::string version : {"4.1", "4.2"}) {
            const fs::path build = programs / ("blender-" + version + ".0-linux-x64");
            write_file(build / "blender", "#!/bin/sh\n");
            fs::permissions(build / "blender", fs::perms::owner_all);
            fs::create_directories(build / version);
            const fs::path addons = vantorel::dcc::blender_user_config_dir() / version / "scripts" / "addons";
            for (int n = 0; n < 1000; ++n) {
                const fs::path folder = addons / ("addon_" + std::to_string(n));
                write_file(folder / "__init__.py",
                           "bl_info = {\"name\": \"Addon\", \"version\": (1, " + std::to_string(n) + ", 0)}\n");
                if (n % 2 == 0) records.push_back(record(static_cast<int>(records.size()), folder));
            }
        }
        for (int n = 0; static_cast<int>(records.size()) < records_only; ++n)
            records.push_back(record(static_cast<int>(records.size()), programs / "missing" / std::to_string(n)));
        if (!vantorel::extensions::save_installed_plugins(workspace, records))
            throw std::runtime_error("installed.json was not written");
        vantorel::dcc::BlenderSearchPlaces places;
        places.unpack_roots = {programs};
        vantorel::dcc::set_blender_search_places(places);
        (void)vantorel::dcc::cached_blender_installations(true);
    }
    ~DiscoveryFixture() { vantorel::dcc::set_blender_search_places(std::nullopt); }
};

void BM_LoadInstalledPlugins(benchmark::State& state) {
    DiscoveryFixture fixture(5000);
    for (auto _ : state) {
        auto plugins = vantorel::extensions::load_installed_plugins(fixture.workspace);
        if (plugins.size() != 5000) state.SkipWithError("the list did not read whole");
        benchmark::DoNotOptimize(plugins);
    }
}
BENCHMARK(BM_LoadInstalledPlugins)->Unit(benchmark::kMillisecond);

void BM_DiscoverBlenderInstalledPlugins(benchmark::State& state) {
    DiscoveryFixture fixture(0);
    for (auto _ : state) {
        auto plugins = vantorel::extensions::discover_blender_installed_plugins();
        if (plugins.size() < 2000) state.SkipWithError("add-ons are missing from the discovery");
        benchmark::DoNotOptimize(plugins);
    }
}
BENCHMARK(BM_DiscoverBlenderInstalledPlugins)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace plugin_discovery_bench
