/*
 * Exercises the hook that prepares a library root before the library is read. A test installs a
 * function through a scoped guard, and the reads are expected to call it with the root they are
 * about to read and then to see the rows and category store it wrote. Two further tests cover a
 * preparation that fails, after which reads answer from what is on disk, and the state with none
 * installed, where preparing succeeds and creates nothing. The installed function outlives any
 * single call, so the guard must end before the next test begins.
 */
#include "library/store/layout_preparation.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "library/library_db_support.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::ScratchDir;

// Installs a preparation for one test and takes it away again: the store's own test program runs
// without one, as the store does until a program installs the root's.
class InstalledPreparation {
public:
    explicit InstalledPreparation(LibraryLayoutPreparation prepare) {
        set_library_layout_preparation(std::move(prepare));
    }
    // An empty function is what removes the preparation. Nothing that was installed before the
    // guard is put back, so guards cannot be nested.
    ~InstalledPreparation() { set_library_layout_preparation({}); }
    // A destroyed copy would clear the preparation while the original still counts on it.
    InstalledPreparation(const InstalledPreparation&) = delete;
    InstalledPreparation& operator=(const InstalledPreparation&) = delete;
};

// What a preparation on `root` leaves for the reads after it: a record in the max workspace's
// database and a subcategory 椅子 of 模型 in that workspace's category store.
std::expected<void, std::string> leave_traces(const fs::path& root) {
    // These folders have to match the max workspace of the sandbox and of the context built below,
    // or the reads would look elsewhere and miss the traces.
    const fs::path workspace = root / "vantorel" / "max";
    fs::create_directories(workspace);
    auto db = open_resource_database(workspace);
    if (!db) return std::unexpected(db.error());
    if (auto stored = upsert_resource_file_row(db->get(), make_record("prepared"), 1); !stored) return stored;
    LocalResourceCategoryStore store;
    store.subcategories["模型"] = {"椅子"};
    return write_category_store(workspace, store);
}

// Looks for the one id that leave_traces writes, whatever else the listing holds.
bool lists_prepared(const std::vector<LocalResourceFile>& records) {
    return std::ranges::any_of(records, [](const LocalResourceFile& r) { return r.resource_id == "prepared"; });
}

TEST(LayoutPreparation, EveryReadOfTheLibraryPreparesItsRootFirst) {
    struct Case {
        std::string name;
        bool of_a_context;  // reads the libraries of another root than the settings name
        // Whether the read saw what the preparation left; `context` names the other root.
        std::function<bool(const base::LibraryContext& context)> read;
    };
    const std::vector<Case> cases{
        {"the listing of the active libraries", false,
         [](const base::LibraryContext&) { return lists_prepared(list_active_resource_records()); }},
        {"the load of the settings' libraries", false,
         [](const base::LibraryContext&) {
             auto loaded = load_active_resource_records();
             return loaded && lists_prepared(*loaded);
         }},
        {"the load of a context's libraries", true,
         [](const base::LibraryContext& context) {
             auto loaded = load_active_resource_records(context);
             return loaded && lists_prepared(*loaded);
         }},
        {"the category store the commands see", false,
         [](const base::LibraryContext&) {
             const auto store = load_workspace_category_store();
             const auto found = store.subcategories.find("模型");
             return found != store.subcategories.end() && found->second == std::vector<std::string>{"椅子"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibrarySandbox sandbox("max");
        // The last check compares with the sandbox's root, which means something only if the
        // settings really name it.
        ASSERT_EQ(base::manager_root_directory(), sandbox.library_root());
        ScratchDir other;
        // The workspace path here equals the one leave_traces builds under the same root, so the
        // context's read finds the traces.
        const base::LibraryContext context{other.root(), other.root() / "vantorel", "max",
                                           other.root() / "vantorel" / "max", other.root() / "vantorel" / "shared"};
        std::vector<fs::path> asked;
        // The function refers to the local list, which is declared before the guard and therefore
        // outlives it.
        const InstalledPreparation installed([&asked](const fs::path& root) {
            asked.push_back(root);
            return leave_traces(root);
        });
        EXPECT_TRUE(c.read(context));
        // One element means exactly one call: a read that prepared twice, or prepared the
        // settings' root on behalf of a context, would fail here.
        EXPECT_EQ(asked, std::vector<fs::path>{c.of_a_context ? other.root() : sandbox.library_root()});
    }
}

TEST(LayoutPreparation, AFailedPreparationLeavesTheReadsToWhatIsThere) {
    LibrarySandbox sandbox("max");
    {
        // Stored before the failing preparation is installed, and closed at the end of the scope,
        // so the reads below open the database themselves.
        auto db = open_resource_database(sandbox.make_workspace("max"));
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(upsert_resource_file_row(db->get(), make_record("stored"), 1));
    }
    const InstalledPreparation installed(
        [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("创建资源库目录失败：只读"); });
    const auto listed = list_active_resource_records();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].resource_id, "stored");
    const auto loaded = load_active_resource_records();
    // The preparation's error must not surface here: the load succeeds with the stored record.
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].resource_id, "stored");
    EXPECT_EQ(load_workspace_category_store().categories, workspace_categories_of("max"));
}

TEST(LayoutPreparation, WithoutOneNothingIsPreparedAndTheAnswerIsSuccess) {
    ScratchDir dir;
    const fs::path root = dir / "root";
    {
        // Shows first that the function does work on this root, so its absence further down can
        // only come from the guard's end.
        const InstalledPreparation installed(leave_traces);
        ASSERT_TRUE(prepare_library_layout(root));
        ASSERT_TRUE(fs::exists(root / "vantorel" / "max"));
    }
    // Clears the traces of the first call; otherwise the final check could not tell old folders
    // from new ones.
    fs::remove_all(root);
    // Taken away again: the same call answers success and makes nothing.
    EXPECT_TRUE(prepare_library_layout(root));
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
