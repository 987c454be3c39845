/*
 * Checks how starting at login is switched on, switched off, reported and carried over from older
 * names, through named text values in a Run key. Most tests use an in-memory store with failures
 * that can be set per name or kind of access. A context joins that store with installer options
 * from the sandbox's registry file and a function giving the program's own path. Switching on
 * writes a command line that the status later compares with the stored one, so both depend on the
 * same quoting. The last test uses real desktop entry files instead.
 */
#include "app/auto_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"
#include "support/config_sandbox.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using app::AutoStartContext;
using platform::RegistryError;
using platform::RunKeyAccess;

// The names in the order they are looked up: the current one, then the two older ones. Where both
// older values exist, the second of these names wins over the third.
constexpr const char* manager = "Vantorel Manager";
constexpr const char* legacy_cn = "Vantorel 管理器";
constexpr const char* legacy_ws = "Vantorel Workspace";
const fs::path program = "/opt/Vantorel/vantorel_desktop";
// The exact line expected for the program path above: the path in quotes, one space, then the
// flag.
const std::string line = "\"/opt/Vantorel/vantorel_desktop\" --autostart";

// An in-memory Run key whose open, read, write and delete can be made to fail.
struct FakeRunKeys final : platform::RunKeyStore {
    // The state lives in the store, not in the opened keys, so tests can inspect or change it
    // between calls.
    std::map<std::string, std::string> values;
    // A name listed here normally has an entry in values too; reading it answers nothing, but it
    // can still be overwritten or deleted.
    std::set<std::string> not_text;  // present, but not text
    std::set<RunKeyAccess> open_fails;
    std::set<std::string> write_fails, delete_fails;
    // Holds attempts in order, including ones that then fail, because the entry is added before
    // the failure is checked.
    std::vector<std::string> log;

    // Keeps a plain pointer to the store, so a key must not outlive the store that opened it.
    struct Key final : platform::RunKey {
        FakeRunKeys* owner;
        explicit Key(FakeRunKeys* o) : owner(o) {}
        std::optional<std::string> read_text(std::string_view name) override {
            const std::string n(name);
            // A value that is not text looks the same to the reader as one that is absent.
            if (owner->not_text.contains(n)) return std::nullopt;
            const auto it = owner->values.find(n);
            if (it == owner->values.end()) return std::nullopt;
            return it->second;
        }
        std::expected<void, std::string> write_text(std::string_view name, std::string_view data) override {
            owner->log.push_back("write " + std::string(name));
            if (owner->write_fails.contains(std::string(name))) return std::unexpected("Access is denied.");
            owner->values[std::string(name)] = std::string(data);
            // Writing text over a value of another kind makes it readable from then on.
            owner->not_text.erase(std::string(name));
            return {};
        }
        std::expected<void, RegistryError> delete_value(std::string_view name) override {
            const std::string n(name);
            owner->log.push_back("delete " + n);
            if (owner->delete_fails.contains(n)) return std::unexpected(RegistryError{false, "Access is denied."});
            // The flag marks absence. Callers need it to tell a name that was never there from a
            // deletion that was refused.
            if (owner->values.erase(n) == 0) return std::unexpected(RegistryError{true, "not found"});
            owner->not_text.erase(n);
            return {};
        }
    };

    std::expected<std::unique_ptr<platform::RunKey>, std::string> open(RunKeyAccess access) override {
        if (open_fails.contains(access)) return std::unexpected("Access is denied.");
        return std::make_unique<Key>(this);
    }
};

class AutoStart : public ::testing::Test {
protected:
    // The default is the program path; a test passes an error instead to act out a program that
    // cannot find itself.
    AutoStartContext context(std::expected<fs::path, std::string> exe = program) {
        AutoStartContext c;
        // The store is shared, not copied, so changes through keys_ reach contexts already made.
        c.run_keys = keys_;
        c.installer_options = std::make_shared<platform::RegistryFileInstallerOptions>();
        // The path or error is captured by value, because the parameter is gone once this returns.
        c.own_executable = [exe] { return exe; };
        return c;
    }
    // Replaces the whole registry file, so nothing from an earlier case remains.
    void machine_registry(const nlohmann::json& doc) { test::ConfigSandbox::write(sandbox_.machine_registry(), doc.dump()); }

    test::ConfigSandbox sandbox_;
    std::shared_ptr<FakeRunKeys> keys_ = std::make_shared<FakeRunKeys>();
};

TEST_F(AutoStart, CommandLineQuotesThePathForAnExecLine) {
    EXPECT_EQ(app::auto_start_command_line_for(program), line);
    // A double quote, backtick, dollar sign and backslash each get a backslash in front, while the
    // percent sign is doubled because Exec lines use it for field codes. So $w becomes \$w and %u
    // becomes %%u.
    EXPECT_EQ(app::auto_start_command_line_for("/a b/x\"y`z$w\\v%u"),
              "\"/a b/x\\\"y\\`z\\$w\\\\v%%u\" --autostart");
    // Without a path there is no line to build, and the error comes back unchanged.
    EXPECT_EQ(app::auto_start_command_line(context(std::unexpected("No such file or directory"))).error(),
              "No such file or directory");
}

TEST_F(AutoStart, LegacyTidyingMovesTheFirstReadableOlderValueAndDeletesOnlyAfterASuccessfulWrite) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;
        std::set<std::string> write_fails;
        bool open_fails = false;
        std::map<std::string, std::string> after;
    };
    // Values move as they stand: the one without the flag does not gain it. With both older names
    // present, "cn" is kept and "ws" is dropped. When the write fails both older values stay,
    // since deleting them would lose the user's setting.
    const std::vector<Case> cases = {
        {"all three", {{manager, "current"}, {legacy_cn, "cn"}, {legacy_ws, "ws"}}, {}, false, {{manager, "current"}}},
        {"only workspace", {{legacy_ws, "\"/old/x.exe\" --autostart"}}, {}, false,
         {{manager, "\"/old/x.exe\" --autostart"}}},
        {"only workspace, no flag", {{legacy_ws, "\"/old/x.exe\""}}, {}, false, {{manager, "\"/old/x.exe\""}}},
        {"both older", {{legacy_cn, "cn"}, {legacy_ws, "ws"}}, {}, false, {{manager, "cn"}}},
        {"write fails", {{legacy_cn, "cn"}, {legacy_ws, "ws"}}, {manager}, false, {{legacy_cn, "cn"}, {legacy_ws, "ws"}}},
        {"key does not open", {{legacy_cn, "cn"}}, {}, true, {{legacy_cn, "cn"}}},
        {"nothing", {}, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunKeys keys;
        keys.values = c.before;
        keys.write_fails = c.write_fails;
        // Tidying both reads and changes values, so it asks for full access; if that is refused,
        // nothing changes.
        if (c.open_fails) keys.open_fails = {RunKeyAccess::Full};
        app::tidy_legacy_auto_start(keys);
        EXPECT_EQ(keys.values, c.after);
    }
    // A deletion that fails is ignored; a current value that is not text does not count.
    FakeRunKeys keys;
    // The current value is unreadable, so "cn" is moved over "x". Deleting its old name then
    // fails, yet the workspace name after it is still removed.
    keys.values = {{manager, "x"}, {legacy_cn, "cn"}, {legacy_ws, "ws"}};
    keys.not_text = {manager};
    keys.delete_fails = {legacy_cn};
    app::tidy_legacy_auto_start(keys);
    EXPECT_EQ(keys.values, (std::map<std::string, std::string>{{manager, "cn"}, {legacy_cn, "cn"}}));
}

TEST_F(AutoStart, StatusComparesTheFirstTextValueExactlyButForAsciiCase) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        bool enabled;
    };
    // Letter case may differ, but a trailing space or missing quotes may not. In the "current
    // wins" case the workspace value matches exactly and is still not consulted, because the first
    // text value found decides.
    const std::vector<Case> cases = {
        {"exact", {{manager, line}}, true},
        {"other case", {{manager, "\"/OPT/vantorel/VANTOREL_desktop\" --AUTOSTART"}}, true},
        {"trailing space", {{manager, line + " "}}, false},
        {"no quotes", {{manager, "/opt/Vantorel/vantorel_desktop --autostart"}}, false},
        {"only workspace", {{legacy_ws, line}}, true},
        {"current wins", {{manager, "other"}, {legacy_ws, line}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keys_->values = c.values;
        EXPECT_EQ(app::auto_start_status(context()).enabled, c.enabled);
    }
    // The value is right in both checks below, so it is the refused key, then the unknown program
    // path, that turns the answer to false. Neither is reported as an error.
    keys_->values = {{manager, line}};
    keys_->open_fails = {RunKeyAccess::Read};
    EXPECT_FALSE(app::auto_start_status(context()).enabled);
    keys_->open_fails.clear();
    EXPECT_FALSE(app::auto_start_status(context(std::unexpected("gone"))).enabled);
}

TEST_F(AutoStart, InstallerOptionsAreReadFromTheFirstKeyThatOpens) {
    // Searched from newest to oldest name; the first key that opens is used even if it lacks the
    // values.
    const std::string key = "Software\\Vantorel\\Vantorel Manager\\InstallerOptions";
    const std::string older = "Software\\Vantorel\\Vantorel 管理器\\InstallerOptions";
    const std::string oldest = "Software\\Vantorel\\Vantorel Workspace\\InstallerOptions";
    struct Case {
        const char* name;
        nlohmann::json doc;
        bool installer_default;
        std::optional<std::string> version;
    };
    // AutoStart is trimmed and must then be exactly "1": " 1 " counts, while "true", "01" and the
    // number 1 do not. The version keeps its spaces, as " v2 " shows, but one made up of blanks
    // counts as none. An empty newer key hides an older key that says "1".
    const std::vector<Case> cases = {
        {"spaced one", {{key, {{"AutoStart", " 1 "}, {"AutoStartSelectionVersion", " v2 "}}}}, true, " v2 "},
        {"true", {{key, {{"AutoStart", "true"}, {"AutoStartSelectionVersion", "   "}}}}, false, std::nullopt},
        {"01", {{key, {{"AutoStart", "01"}}}}, false, std::nullopt},
        {"1 1", {{key, {{"AutoStart", "1 1"}}}}, false, std::nullopt},
        {"not text", {{key, {{"AutoStart", 1}, {"AutoStartSelectionVersion", 2}}}}, false, std::nullopt},
        {"older key", {{older, {{"AutoStart", "1"}, {"AutoStartSelectionVersion", "cn"}}}}, true, "cn"},
        {"oldest key", {{oldest, {{"AutoStart", "1"}}}}, true, std::nullopt},
        {"newer key opens empty", {{key, nlohmann::json::object()}, {older, {{"AutoStart", "1"}}}}, false, std::nullopt},
        {"no key", nlohmann::json::object(), false, std::nullopt},
    };
    // Keeps the enabled field true in all cases, so a difference can only come from the installer
    // options.
    keys_->values = {{manager, line}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine_registry(c.doc);
        const auto status = app::auto_start_status(context());
        // The fields are enabled, supported, installer default and installer selection version, in
        // that order.
        EXPECT_EQ(status, (AutoStartStatus{true, true, c.installer_default, c.version}));
    }
    // A missing registry file gives the same answer as one without any of the keys.
    fs::remove(sandbox_.machine_registry());
    EXPECT_EQ(app::auto_start_status(context()), (AutoStartStatus{true, true, false, std::nullopt}));
    // A missing version is written as null rather than left out, so readers of the JSON always
    // find the field.
    EXPECT_EQ(json::to_compact(app::auto_start_status(context())),
              R"({"enabled":true,"supported":true,"installerDefault":false,"installerSelectionVersion":null})");
}

TEST_F(AutoStart, SwitchingOnWritesTheLineAndRemovesTheOlderNames) {
    // The current name holds a line for another place, which must be overwritten and not kept.
    keys_->values = {{manager, "\"/old/place/vantorel_desktop\" --autostart"}, {legacy_ws, line}};
    auto on = app::set_auto_start_enabled(context(), true);
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(keys_->values, (std::map<std::string, std::string>{{manager, line}}));
    // The new value is written before the older names go, so a failed write loses nothing. Both
    // older names are deleted without looking first; the one that is absent is no error.
    EXPECT_EQ(keys_->log, (std::vector<std::string>{"write Vantorel Manager", "delete Vantorel 管理器",
                                                    "delete Vantorel Workspace"}));

    // A deletion that fails for another reason than absence answers its text; the new value stays.
    keys_->values = {{legacy_cn, "x"}};
    // This name exists but may not be deleted, which is an error, unlike the absent name above.
    keys_->delete_fails = {legacy_cn};
    EXPECT_EQ(app::set_auto_start_enabled(context(), true).error(), "Access is denied.");
    EXPECT_EQ(keys_->values.at(manager), line);
    keys_->delete_fails.clear();

    // Each failure is cleared before the next is set, so the error can only come from the step
    // under test: the write, the opening of the key, then the program path.
    keys_->write_fails = {manager};
    EXPECT_EQ(app::set_auto_start_enabled(context(), true).error(), "Access is denied.");
    keys_->write_fails.clear();
    keys_->open_fails = {RunKeyAccess::Full};
    EXPECT_EQ(app::set_auto_start_enabled(context(), true).error(), "Access is denied.");
    keys_->open_fails.clear();
    EXPECT_EQ(app::set_auto_start_enabled(context(std::unexpected("exe gone")), true).error(), "exe gone");
}

TEST_F(AutoStart, SwitchingOffRemovesAllThreeNames) {
    keys_->values = {{manager, line}, {legacy_ws, line}};
    auto off = app::set_auto_start_enabled(context(), false);
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_FALSE(off->enabled);
    EXPECT_TRUE(keys_->values.empty());

    // The current name is removed before the failing one and is not put back, so an error can
    // leave the removal half done.
    keys_->values = {{manager, line}, {legacy_cn, "x"}};
    keys_->delete_fails = {legacy_cn};
    EXPECT_EQ(app::set_auto_start_enabled(context(), false).error(), "Access is denied.");
    EXPECT_FALSE(keys_->values.contains(manager));
    keys_->delete_fails.clear();

    // The key cannot be opened for writing: the status, not an error.
    keys_->values = {{manager, line}};
    // Switching off asks for write access, while switching on asks for full access, so the two
    // failures are set separately.
    keys_->open_fails = {RunKeyAccess::Write};
    auto unchanged = app::set_auto_start_enabled(context(), false);
    ASSERT_TRUE(unchanged.has_value());
    // Nothing was removed, and the status, read through a key opened for reading, says so.
    EXPECT_TRUE(unchanged->enabled);
}

TEST_F(AutoStart, AutostartFolderHoldsOneDesktopEntryPerValue) {
    const fs::path folder = sandbox_.root() / "config" / "autostart";
    platform::XdgAutostartRunKeys store;
    // Reading is refused while the folder does not exist yet; opening for full access succeeds.
    EXPECT_FALSE(store.open(RunKeyAccess::Read).has_value());
    auto key = store.open(RunKeyAccess::Full);
    ASSERT_TRUE(key.has_value()) << key.error();
    // Holds a backslash on purpose, since desktop entries have an escape of their own on top of
    // the Exec quoting.
    const std::string tricky = "\"/a b/x\\$y\" --autostart";
    ASSERT_TRUE((*key)->write_text(legacy_cn, tricky));
    ASSERT_TRUE((*key)->write_text(manager, line));
    // File names are the value names in lower case with spaces turned into hyphens; the Chinese
    // characters are kept.
    EXPECT_TRUE(fs::exists(folder / "vantorel-manager.desktop"));
    EXPECT_TRUE(fs::exists(folder / "vantorel-管理器.desktop"));
    std::ifstream in(folder / "vantorel-管理器.desktop");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The single backslash is doubled in the file, and reading undoes that, so the caller gets
    // back exactly what was written.
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Vantorel 管理器\nExec=\"/a b/x\\\\$y\" --autostart\n");
    EXPECT_EQ((*key)->read_text(legacy_cn), tricky);
    EXPECT_EQ((*key)->read_text(manager), line);

    test::ConfigSandbox::write(folder / "vantorel-workspace.desktop",
                               "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    // By the desktop entry standard a hidden entry counts as deleted, so its Exec line is ignored.
    EXPECT_EQ((*key)->read_text(legacy_ws), std::nullopt);
    test::ConfigSandbox::write(folder / "vantorel-workspace.desktop", "[Desktop Entry]\nType=Application\n");
    EXPECT_EQ((*key)->read_text(legacy_ws), std::nullopt);
    // An entry without an Exec line reads as no value, yet its file exists and can be deleted. The
    // second deletion finds no file and reports absence.
    EXPECT_TRUE((*key)->delete_value(legacy_ws));
    const auto missing = (*key)->delete_value(legacy_ws);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found);

    // Root ignores permission bits, so the check would fail there. Mode 0500 lets the folder be
    // listed but not changed; write access is restored afterwards so that the folder can be
    // cleaned up.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0500);
        EXPECT_FALSE(store.open(RunKeyAccess::Write).has_value());
        EXPECT_TRUE(store.open(RunKeyAccess::Read).has_value());
        ::chmod(folder.c_str(), 0700);
    }
}

}  // namespace
}  // namespace vantorel
