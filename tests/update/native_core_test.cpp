/*
 * Tests the life of the native core file that lives under the manager's root folder. Verification
 * only accepts or refuses the file, migration installs a missing core or replaces a recognised
 * older one, and an explicit repair replaces an unknown one as well. Each replacement first puts
 * the old file into a time-stamped backup folder. The fixture supplies a sandboxed root and a test
 * signing key, so the tests can make their own signed releases.
 */
#include "update/native_core.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "update/builtin_native_core.hpp"
#include "update/native_core_migration.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// These texts are compared character for character with the errors returned, so a change of
// wording has to be made in both places.
const std::string refused = "连接组件暂时无法通过校验，请修复组件后重试。";
const std::string repair_failed = "连接组件修复失败，请关闭 Blender 和 3ds Max 后重试。";
const std::string repair_unfinished = "连接组件修复未完成，请重试。";

class SharedNativeCore : public ::testing::Test {
protected:
    // The fixture starts with an empty catalogue of earlier releases, and the sandbox's bin folder
    // stands in for the folder of the executable.
    SharedNativeCore() : trust_(signer_.trust(test::catalogue_text({}), sandbox_.root() / "bin")) {}

    fs::path root() const { return base::manager_root_directory(); }
    fs::path core() const { return update::shared_native_core_path(root()); }
    std::string builtin() const { return std::string(update::builtin_native_core_bytes()); }

    // The timestamp folders of the native folder's backup area.
    std::set<std::string> backups() const {
        // The area is created only when something is backed up, so a missing folder counts as no
        // backups.
        const auto area = core().parent_path() / ".vantorel-component-backups";
        return fs::exists(area) ? ScratchDir::names_in(area) : std::set<std::string>{};
    }

    // The order matters: members are initialised as declared, and trust_ is built from the other
    // two. In the reverse order of destruction the trust goes first, while sandbox and signer
    // still exist.
    test::ConfigSandbox sandbox_;
    test::TestSigner signer_;
    update::ScopedRuntimeIntegrityTrust trust_;
};

TEST_F(SharedNativeCore, MissingCoreIsRefusedUntilTheMigrationInstallsIt) {
    EXPECT_EQ(core(), root() / "vantorel/bridge/native/VantorelMaterialCoreNative.dll");
    // A rough check that a real core is embedded, since the later comparisons would also hold
    // between two empty files.
    EXPECT_GT(update::builtin_native_core_bytes().size(), 1000u);
    // Verification does not install anything by itself; a missing file is simply refused.
    EXPECT_EQ(update::ensure_shared_native_core_verified(), std::unexpected(refused));

    // This release's signed manifest travels with the core.
    const auto own = test::manifest_text("0.2.13");
    const auto own_signature = signer_.sign_manifest(own, "0.2.13");
    // The pair is placed beside the executable, where the migration looks for it. It is then
    // copied byte for byte next to the core under the origin names.
    ScratchDir::write_at(sandbox_.root() / "bin/runtime-integrity.json", own);
    ScratchDir::write_at(sandbox_.root() / "bin/runtime-integrity.sig", own_signature);

    ::testing::internal::CaptureStderr();
    update::migrate_shared_native_core(root());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ScratchDir::read(core()), builtin());
    EXPECT_EQ(ScratchDir::read(core().parent_path() / "vantorel-runtime-origin.json"), own);
    EXPECT_EQ(ScratchDir::read(core().parent_path() / "vantorel-runtime-origin.sig"), own_signature);
    EXPECT_TRUE(update::ensure_shared_native_core_verified());
    // There was no earlier file to save, so a first installation leaves no backup.
    EXPECT_TRUE(backups().empty());

    // Running again changes nothing.
    update::migrate_shared_native_core(root());
    EXPECT_TRUE(backups().empty());
}

TEST_F(SharedNativeCore, OlderReviewedCorePassesAndIsReplacedByTheMigration) {
    const std::string older = "native core of 0.2.1";
    // The manifest carries the digest of the older bytes, which is how a signed release vouches
    // for that core.
    const auto release = test::manifest_text("0.2.1", base::bytes_sha256_hex(older));
    // Replaces the fixture's trust for the rest of this test with one whose catalogue contains
    // release 0.2.1. Without it the older bytes would be as unknown as those in the next test.
    update::ScopedRuntimeIntegrityTrust with_release(
        signer_.trust(test::catalogue_text({{release, signer_.sign_manifest(release, "0.2.1")}}), sandbox_.root() / "bin"));
    ScratchDir::write_at(core(), older);
    // A core from a reviewed earlier release may be used as it is; it need not equal the embedded
    // one.
    EXPECT_TRUE(update::ensure_shared_native_core_verified());

    update::migrate_shared_native_core(root());
    EXPECT_EQ(ScratchDir::read(core()), builtin());
    const auto stamps = backups();
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(ScratchDir::read(core().parent_path() / ".vantorel-component-backups" / *stamps.begin() /
                               "VantorelMaterialCoreNative.dll.backup"),
              older);
    EXPECT_TRUE(update::ensure_shared_native_core_verified());
}

TEST_F(SharedNativeCore, UnknownCoreIsLeftRefusedAndRepaired) {
    ScratchDir::write_at(core(), "somebody else's core");
    ::testing::internal::CaptureStderr();
    // The migration runs without being asked, so it leaves a file it cannot recognise untouched
    // and prints nothing. Only the repair below may replace it.
    update::migrate_shared_native_core(root());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ScratchDir::read(core()), "somebody else's core");
    EXPECT_EQ(update::ensure_shared_native_core_verified(), std::unexpected(refused));

    EXPECT_TRUE(update::repair_shared_native_component());
    EXPECT_EQ(ScratchDir::read(core()), builtin());
    // The unknown file is not thrown away: the repair backs it up first.
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_TRUE(update::ensure_shared_native_core_verified());

    // A repair of a correct file succeeds and backs nothing up.
    EXPECT_TRUE(update::repair_shared_native_component());
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(SharedNativeCore, RepairFailuresKeepThePreviousFile) {
    ScratchDir::write_at(core(), "held open by 3ds Max");
    {
        base::FileFaults faults;
        // Fails only the rename onto the core itself. An empty error_code lets other renames
        // proceed, so the failure strikes at the moment the new file should take its place.
        faults.rename = [this](const fs::path&, const fs::path& to) {
            return to == core() ? std::make_error_code(std::errc::text_file_busy) : std::error_code();
        };
        base::ScopedFileFaults scoped(faults);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(update::repair_shared_native_component(), std::unexpected(repair_failed));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[Vantorel integrity] explicit native repair failed: " +
                      std::make_error_code(std::errc::text_file_busy).message() + "\n");
        EXPECT_EQ(ScratchDir::read(core()), "held open by 3ds Max");
    }
    {
        // The hook puts other bytes at the path it receives. The repair has to notice that the
        // file is not the embedded core and report an unfinished repair, not success.
        update::ScopedNativeRepairHook hook([](const fs::path& path) { ScratchDir::write_at(path, "replaced again"); });
        EXPECT_EQ(update::repair_shared_native_component(), std::unexpected(repair_unfinished));
    }
}

TEST_F(SharedNativeCore, MigrationReportsAPendingInstallation) {
    base::FileFaults faults;
    faults.rename = [this](const fs::path&, const fs::path& to) {
        return to == core() ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
    base::ScopedFileFaults scoped(faults);
    ::testing::internal::CaptureStderr();
    // The migration hands no error to its caller. A failure shows only as a "pending" line on
    // stderr, and the core stays missing, with no half-written file in its place.
    update::migrate_shared_native_core(root());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Vantorel integrity] native component migration pending: " +
                                                             std::make_error_code(std::errc::io_error).message() + "\n");
    EXPECT_FALSE(fs::exists(core()));
}

}  // namespace
}  // namespace vantorel
