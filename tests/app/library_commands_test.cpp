// Library commands answered through the desktop program's dispatcher.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/invoke_cli.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "records/json_codec.hpp"
#include "records/library_records.hpp"
#include "support/category_store_file.hpp"
#include "support/invoke_program.hpp"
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
    // The fixture's store is cut off in the middle of its list, so it cannot be parsed. The
    // command must start from an empty store yet leave the old bytes recoverable.
    LibrarySandbox sandbox("max");
    const fs::path workspace = sandbox.make_workspace("max");
    const std::string damaged = "{\"categories\":[\"我的\",";
    ConfigSandbox::write(store_file(workspace), damaged);

    auto dispatcher = app::build_desktop_dispatcher();
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
    std::ostringstream out, err;
    // The answer is the complete list of sections after the change, not just the new one, so it
    // can be compared with what is read back from the file.
    EXPECT_EQ(app::run_invoke({"create_local_resource_section", R"({"category":"模型","name":"家具"})"}, *dispatcher,
                              out, err),
              0);
    const auto sections = read_store(workspace).sections;
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(out.str(), vantorel::json::to_compact(sections) + "\n");

    std::vector<fs::path> copies;
    // The end of the copy's name varies, so the folder is searched by prefix. Exactly one copy
    // with the original bytes shows that the damaged file was set aside once, before the new store
    // was written.
    for (const auto& entry : fs::directory_iterator(workspace / "profiles")) {
        if (entry.path().filename().string().starts_with("resource-categories.json.damaged-"))
            copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), damaged);

    // The listing command answers what the store holds now.
    std::ostringstream listed, listed_err;
    // Uses the same dispatcher as the creating call, and must give byte for byte the same answer.
    EXPECT_EQ(app::run_invoke({"list_local_resource_sections"}, *dispatcher, listed, listed_err), 0);
    EXPECT_EQ(listed.str(), out.str());
}

// The programs install the root's layout preparation with their command table: a listing, and
// the read of the installed plug-in list, on a root that was never laid out lays it out first (in
// this process, which links the program's start-up, and in vantorel-invoke).
TEST(LibraryLayoutPreparation, TheProgramsLayOutAFreshRootBeforeTheFirstRead) {
    struct Case {
        std::string name;
        std::function<void()> read;
    };
    const std::vector<Case> cases{
        {"get_local_resource_snapshot through the desktop dispatcher",
         [] {
             // A failed ASSERT returns from the lambda alone, not from the test, so the loop below
             // would still go on to check the marker.
             auto dispatcher = app::build_desktop_dispatcher();
             ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
             std::ostringstream out, err;
             EXPECT_EQ(app::run_invoke({"get_local_resource_snapshot"}, *dispatcher, out, err), 0) << err.str();
         }},
        {"list_linked_resource_files through the desktop dispatcher",
         [] {
             auto dispatcher = app::build_desktop_dispatcher();
             ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
             std::ostringstream out, err;
             EXPECT_EQ(app::run_invoke({"list_linked_resource_files"}, *dispatcher, out, err), 0) << err.str();
         }},
        {"the installed plug-in list", [] { (void)extensions::load_installed_plugins(); }},
        {"get_local_resource_snapshot in vantorel-invoke",
         [] {
             // This case runs in a child process. The marker checked below is looked for in the
             // sandbox of the test, so it also proves that the child worked on the same root.
             const auto run = vantorel::test::run_invoke_program({"get_local_resource_snapshot"});
             EXPECT_EQ(run.status, 0) << run.out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh root; otherwise the layout made by the first would satisfy the
        // rest. Since three cases run in this process, the preparation has to happen for each new
        // root, not once per process.
        LibrarySandbox sandbox("max");
        const fs::path marker = sandbox.library_root() / "vantorel" / ".layout-v4-ready";
        // Guards the test itself: if the sandbox already had the marker, the checks after the read
        // would prove nothing.
        ASSERT_FALSE(fs::exists(marker));
        c.read();
        // The marker holds the bare digit without a line break. The two folders after it show that
        // the shared part and the workspace were really laid out, so a marker alone is not enough.
        EXPECT_EQ(read_bytes(marker), "4");
        EXPECT_TRUE(fs::is_directory(sandbox.shared_dir() / "Library" / "HDR"));
        EXPECT_TRUE(fs::is_directory(sandbox.workspace_dir("max") / "Library" / "模型"));
    }
}

}  // namespace
