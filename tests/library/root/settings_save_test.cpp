/*
 * Checks how manager settings are saved and read back, how the data folder pointer follows them,
 * and when the resource library lock is refused. Saves run in a sandboxed configuration folder,
 * and file contents, inode and modification time tell a rewrite from an untouched file. A save
 * stages and renames settings.json first and writes data-root.txt afterwards, so a failure in the
 * first step leaves both files alone, while one in the second leaves the new settings in place.
 */
#include "library/root/settings_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "library/store/library_lock.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace base = vantorel::base;
using vantorel::ManagerSettings;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
using Strings = std::vector<std::string>;
using RendererMap = std::map<std::string, Strings>;

// A settings file that the loader reads back after a save.
class LoadManagerSettings : public ::testing::Test {
protected:
    // Writes the file directly and not through a save, as an outside editor would, so an open
    // settings scope does not learn of the change.
    void settings_file(const std::string& text) { ConfigSandbox::write(sandbox_.config_dir() / "settings.json", text); }

    ConfigSandbox sandbox_;
};

TEST_F(LoadManagerSettings, OtherWorkspacesRenderersSurviveASave) {
    // Loading also normalises: "D5" comes back as "d5", and blender, absent here, gets its own
    // renderer. The comfyui entry has to come through the save as it was.
    settings_file(R"({"rootDirectory":"/lib","enabledRenderersByWorkspace":{"max":["D5"],"comfyui":["x"]}})");
    ASSERT_TRUE(lib::save_manager_settings(base::load_manager_settings()).has_value());
    EXPECT_EQ(base::load_manager_settings().enabled_renderers_by_workspace,
              (RendererMap{{"blender", {"blender"}}, {"comfyui", {"x"}}, {"max", {"d5"}}}));
}

// Inside a scope the file is read once; a save on the thread, the end of the scope and another
// thread all read it afresh.
TEST_F(LoadManagerSettings, AScopeReadsTheFileOnceUntilASave) {
    settings_file(R"({"rootDirectory":"/first","activeWorkspace":"max"})");
    {
        const base::ManagerSettingsScope outer;
        EXPECT_EQ(base::load_manager_settings().root_directory, "/first");
        // The file now differs from what the scope holds, so each read below shows whether it came
        // from the scope or from disk.
        settings_file(R"({"rootDirectory":"/second","activeWorkspace":"max"})");
        {
            const base::ManagerSettingsScope nested;
            EXPECT_EQ(base::load_manager_settings().root_directory, "/first");
        }
        EXPECT_EQ(base::load_manager_settings().root_directory, "/first");  // the nested scope kept it
        std::string elsewhere;
        // What a scope holds belongs to its thread. Joining at once makes the result safe to read
        // on this one.
        std::thread([&] { elsewhere = base::load_manager_settings().root_directory; }).join();
        EXPECT_EQ(elsewhere, "/second");

        auto saved = base::load_manager_settings();
        saved.root_directory = "/third";
        ASSERT_TRUE(lib::save_manager_settings(saved).has_value());
        // The save made the scope drop its held copy. This read takes the file afresh and holds
        // it, so the direct write of /fourth stays unseen until the scope ends.
        EXPECT_EQ(base::load_manager_settings().root_directory, "/third");
        settings_file(R"({"rootDirectory":"/fourth","activeWorkspace":"max"})");
        EXPECT_EQ(base::load_manager_settings().root_directory, "/third");
    }
    EXPECT_EQ(base::load_manager_settings().root_directory, "/fourth");
}

// ---------------------------------------------------------------------------------------------
// Saving

struct FileIdentity {
    // The inode changes when a new file is renamed into place, the modification time when the file
    // is written in place. Together they catch both kinds of rewrite.
    ino_t inode = 0;
    timespec mtime{};
};

FileIdentity identity_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return {info.st_ino, info.st_mtim};
}

// Moves the file's modification time into the past, so that any rewrite shows.
void age(const fs::path& file) {
    // Access time comes first and modification time second. Without the ageing, a rewrite soon
    // after the first save could carry a time in the same second and go unnoticed.
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class SaveManagerSettings : public ::testing::Test {
protected:
    fs::path config() const { return sandbox_.config_dir(); }
    fs::path settings_path() const { return config() / "settings.json"; }
    fs::path pointer_path() const { return config() / "data-root.txt"; }
    // Tests compare the complete listing, so a stray stage file or copy fails them whatever its
    // name.
    std::set<std::string> config_names() const { return ScratchDir::names_in(config()); }

    static ManagerSettings sample() {
        ManagerSettings s;
        s.root_directory = "/lib";
        s.active_workspace = "max";
        // The map sorts its keys, so the saved file lists blender, comfyui, max whatever the order
        // here. The empty list must be written too, not dropped.
        s.enabled_renderers_by_workspace = {{"max", {"d5"}}, {"blender", {"blender"}}, {"comfyui", {}}};
        return s;
    }

    ConfigSandbox sandbox_;
};

TEST_F(SaveManagerSettings, WritesTheExactBytesAndThePointer) {
    ASSERT_TRUE(lib::save_manager_settings(sample()).has_value());
    // Pins the key order, the two-space indent, null for workspaces that were never set, and the
    // lack of a final newline. Any change of format shows here.
    EXPECT_EQ(ScratchDir::read(settings_path()), R"({
  "rootDirectory": "/lib",
  "activeWorkspace": "max",
  "enabledWorkspaces": null,
  "enabledRenderersByWorkspace": {
    "blender": [
      "blender"
    ],
    "comfyui": [],
    "max": [
      "d5"
    ]
  },
  "previewCacheProfile": "standard"
})");
    // The pointer names the data folder below the root, not the root itself.
    EXPECT_EQ(ScratchDir::read(pointer_path()), "/lib/vantorel");
    // Neither the stage file nor its marker stays behind.
    EXPECT_EQ(config_names(), (std::set<std::string>{"data-root.txt", "settings.json"}));
}

TEST_F(SaveManagerSettings, AnIdenticalSaveTouchesNothing) {
    ASSERT_TRUE(lib::save_manager_settings(sample()).has_value());
    age(settings_path());
    age(pointer_path());
    const auto settings_before = identity_of(settings_path());
    const auto pointer_before = identity_of(pointer_path());

    ASSERT_TRUE(lib::save_manager_settings(sample()).has_value());
    for (const auto& [path, before] : {std::pair{settings_path(), settings_before}, {pointer_path(), pointer_before}}) {
        const auto after = identity_of(path);
        EXPECT_EQ(after.inode, before.inode) << path;
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path;
    }

    // Another root rewrites the pointer only; the same root written another way leaves it.
    ManagerSettings moved = sample();
    moved.root_directory = "/other";
    ASSERT_TRUE(lib::save_manager_settings(moved).has_value());
    EXPECT_EQ(ScratchDir::read(pointer_path()), "/other/vantorel");
}

TEST_F(SaveManagerSettings, StartUpAndSaveAgreeOnThePointer) {
    // A root stored with quotes and blanks: the save and the start-up (which passes the cleaned
    // root) name one data folder.
    ManagerSettings quoted = sample();
    // The outer blanks go first and then the quotes, which leaves /lib.
    quoted.root_directory = " \"/lib\"  ";
    ASSERT_TRUE(lib::save_manager_settings(quoted).has_value());
    EXPECT_EQ(ScratchDir::read(pointer_path()), "/lib/vantorel");
    age(pointer_path());
    const auto before = identity_of(pointer_path());
    ASSERT_TRUE(lib::record_data_root_pointer(vantorel::base::manager_root_directory()).has_value());
    // The start-up call arrives at the same text, so it leaves the aged file alone.
    EXPECT_EQ(identity_of(pointer_path()).mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(ScratchDir::read(pointer_path()), "/lib/vantorel");

    // A root that cleans to nothing stands for the configuration folder.
    ASSERT_TRUE(lib::record_data_root_pointer("\"\"").has_value());
    EXPECT_EQ(ScratchDir::read(pointer_path()), (config() / "vantorel").string());
}

TEST_F(SaveManagerSettings, APointerNeedsTheConfigurationFolder) {
    // A save creates the configuration folder, but recording the pointer alone does not; it
    // returns the system's error text instead.
    EXPECT_EQ(lib::record_data_root_pointer("/lib").error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(SaveManagerSettings, AFailingStepLeavesTheFileAsItWas) {
    using vantorel::base::FileFaults;
    ASSERT_TRUE(lib::save_manager_settings(sample()).has_value());
    const std::string before = ScratchDir::read(settings_path());
    const auto before_identity = identity_of(settings_path());
    // The faults below apply to stage files only, so all other file work in the save goes on
    // normally.
    const auto is_stage = [](const fs::path& p) { return p.filename().string().ends_with(".part"); };

    struct Case {
        const char* name;
        FileFaults faults;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"write", {}, "No space left on device"});
    // Ten bytes is less than the settings text, so the write stops partway. nullopt sets no limit.
    cases.back().faults.write_capacity = [&](const fs::path& p) -> std::optional<std::size_t> {
        if (is_stage(p)) return 10;
        return std::nullopt;
    };
    cases.push_back({"flush", {}, "Input/output error"});
    // A default error_code stands for no fault.
    cases.back().faults.fsync = [&](const fs::path& p) {
        return is_stage(p) ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
    cases.push_back({"rename", {}, "Permission denied"});
    cases.back().faults.rename = [&](const fs::path& from, const fs::path&) {
        return is_stage(from) ? std::make_error_code(std::errc::permission_denied) : std::error_code();
    };

    ManagerSettings changed = sample();
    // The settings have to differ from the stored ones: an identical save touches nothing and
    // would never reach the faults.
    changed.root_directory = "/elsewhere";
    for (auto& c : cases) {
        {
            // The faults end with this block, so the checks after it read the real files
            // undisturbed.
            vantorel::base::ScopedFileFaults scoped(std::move(c.faults));
            const auto saved = lib::save_manager_settings(changed);
            ASSERT_FALSE(saved.has_value()) << c.name;
            EXPECT_EQ(saved.error(), c.message) << c.name;
        }
        EXPECT_EQ(ScratchDir::read(settings_path()), before) << c.name;
        // The same inode shows that the old file was never replaced, not merely restored with
        // equal content.
        EXPECT_EQ(identity_of(settings_path()).inode, before_identity.inode) << c.name;
        EXPECT_EQ(ScratchDir::read(pointer_path()), "/lib/vantorel") << c.name;
        EXPECT_EQ(config_names(), (std::set<std::string>{"data-root.txt", "settings.json"})) << c.name;
    }
}

TEST_F(SaveManagerSettings, FolderAndPointerFailures) {
    // The configuration folder cannot be made.
    ConfigSandbox::write(sandbox_.root() / "config" / "Vantorel", "a file");
    EXPECT_EQ(lib::save_manager_settings(sample()).error(), "Not a directory");
    fs::remove(sandbox_.root() / "config" / "Vantorel");

    // data-root.txt cannot be replaced: the settings file is already written.
    fs::create_directories(pointer_path() / "x");
    EXPECT_EQ(lib::save_manager_settings(sample()).error(), "Is a directory");
    EXPECT_TRUE(base::load_manager_settings().root_directory == "/lib");
}

TEST_F(SaveManagerSettings, ASettingsFileThatDoesNotReadIsKeptBeforeItIsReplaced) {
    // The first text is cut off, the second is valid JSON with a blank root, and the third starts
    // with a byte order mark. All three count as settings that do not read.
    const std::vector<std::string> damaged{"{ \"rootDirectory\": \"/mine\"", R"({"rootDirectory":"  "})",
                                           "\xEF\xBB\xBF{\"rootDirectory\":\"/mine\"}"};
    for (const auto& bytes : damaged) {
        ConfigSandbox::write(settings_path(), bytes);
        ASSERT_TRUE(lib::save_manager_settings(sample()).has_value());
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(config())) {
            if (entry.path().filename().string().starts_with("settings.json.damaged-")) copies.push_back(entry.path());
        }
        ASSERT_EQ(copies.size(), 1u) << bytes;
        EXPECT_EQ(ScratchDir::read(copies[0]), bytes);
        EXPECT_EQ(base::load_manager_settings().root_directory, "/lib");
        // Removed so that the next round finds only its own copy.
        fs::remove(copies[0]);
    }

    // A good file is replaced without a copy.
    ManagerSettings other = sample();
    // A changed field is needed here, since an identical save would not replace the file at all.
    other.active_workspace = "blender";
    ASSERT_TRUE(lib::save_manager_settings(other).has_value());
    EXPECT_EQ(config_names(), (std::set<std::string>{"data-root.txt", "settings.json"}));

    // One that cannot be read at all is not replaced.
    fs::remove(settings_path());
    // Reading a folder as a file fails outright, unlike text that does not parse. There are no
    // bytes to keep a copy of, so the save gives up and leaves it there.
    fs::create_directories(settings_path());
    EXPECT_EQ(lib::save_manager_settings(sample()).error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(settings_path()));
}

// ---------------------------------------------------------------------------------------------
// The busy guard

constexpr const char* busy_message = "资源正在处理，请完成后再切换工作区或资料目录。";

TEST(TryLockResourceLibrary, RefusesWhileAnotherThreadHoldsTheLock) {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are read and written under the mutex and used as wait conditions, so a
    // notification sent before the other side waits is not lost.
    bool held = false;
    bool release = false;
    std::thread holder([&] {
        // Held until the thread function returns. The wait below releases only the test's own
        // mutex, never the library lock.
        auto lock = vantorel::library::resource_library_lock().lock();
        std::unique_lock l(mutex);
        held = true;
        changed.notify_all();
        changed.wait(l, [&] { return release; });
    });
    {
        std::unique_lock l(mutex);
        changed.wait(l, [&] { return held; });
    }
    // The attempt has to return at once; blocking here would hang the test, as the holder waits
    // for a release that comes later.
    const auto refused = lib::try_lock_resource_library();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), busy_message);
    {
        std::lock_guard l(mutex);
        release = true;
    }
    changed.notify_all();
    // Once the thread has ended its lock is gone too, so the last attempt cannot race with it.
    holder.join();
    EXPECT_TRUE(lib::try_lock_resource_library().has_value());
}

// A poisoned lock gives the same message as a busy one. The child ends with _exit, which skips
// exit handlers and static destructors.
TEST(TryLockResourceLibrary, RefusesAPoisonedLock) {
    // In a child process, so that the poisoned process-wide lock stays there.
    EXPECT_EXIT(
        {
            vantorel::library::resource_library_lock().poison_for_test();
            const auto refused = lib::try_lock_resource_library();
            _exit(!refused && refused.error() == busy_message ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
