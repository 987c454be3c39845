// Library commands answered through the desktop program's dispatcher.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/invoke_cli.hpp"
#include "records/json_codec.hpp"
#include "records/library_records.hpp"
#include "support/category_store_file.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using vantorel::test::ConfigSandbox;
using vantorel::test::LibrarySandbox;

fs::path store_file(const fs::path& library_dir) { return vantorel::test::category_store_file(library_dir); }

std::string read_bytes(const fs::path& path) { return vantorel::test::ScratchDir::read(path); }

LocalResourceCategoryStore read_store(const fs::path& library_dir) {
    return vantorel::test::read_category_store(library_dir);
}

TEST(CategoryStoreSave, DamagedStoreIsKeptBeforeACommandReplacesIt) {
    LibrarySandbox sandbox("max");
    const fs::path workspace = sandbox.make_workspace("max");
    const std::string damaged = "{\"categories\":[\"我的\",";
    ConfigSandbox::write(store_file(workspace), damaged);

    auto dispatcher = app::build_desktop_dispatcher();
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
    std::ostringstream out, err;
    EXPECT_EQ(app::run_invoke({"create_local_resource_section", R"({"category":"模型","name":"家具"})"}, *dispatcher,
                              out, err),
              0);
    const auto sections = read_store(workspace).sections;
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(out.str(), vantorel::json::to_compact(sections) + "\n");

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(workspace / "profiles")) {
        if (entry.path().filename().string().starts_with("resource-categories.json.damaged-"))
            copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), damaged);

    // The listing command answers what the store holds now.
    std::ostringstream listed, listed_err;
    EXPECT_EQ(app::run_invoke({"list_local_resource_sections"}, *dispatcher, listed, listed_err), 0);
    EXPECT_EQ(listed.str(), out.str());
}

}  // namespace
