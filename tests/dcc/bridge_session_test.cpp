#include "dcc/bridge_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/blender_bridge_status.hpp"
#include "dcc/dcc_states.hpp"
#include "platform/captured_run.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace bridge_session_test {

namespace fs = std::filesystem;
namespace base = vantorel::base;
namespace dcc = vantorel::dcc;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

bool is_lower_hex(const std::string& text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(BridgeSessionToken, IsSetOnceAndStoredPrivateForTheAddOn) {
    ConfigSandbox sandbox;
    const fs::path bridge = sandbox.config_dir() / "bridge";
    EXPECT_EQ(dcc::bridge_session_token_path(), bridge / "session-token.dpapi");
    ConfigSandbox::write(bridge / "session-token", "plain token of an earlier version");

    ASSERT_TRUE(dcc::init_bridge_session_token());
    const auto token = dcc::bridge_session_token().get();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*token));
    EXPECT_EQ(ScratchDir::read(bridge / "session-token.dpapi"), *token);
    // The legacy plain file is gone and no temporary file is left beside the token.
    EXPECT_EQ(ScratchDir::names_in(bridge), (std::set<std::string>{"session-token.dpapi"}));

    // A second call keeps the token and writes the file anew.
    ConfigSandbox::write(bridge / "session-token.dpapi", "changed");
    ASSERT_TRUE(dcc::init_bridge_session_token());
    EXPECT_EQ(dcc::bridge_session_token().get(), token);
    EXPECT_EQ(ScratchDir::read(bridge / "session-token.dpapi"), *token);

    // Only this user may read the token: the file 0600 in a 0700 folder.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(bridge), 0700u);
    EXPECT_EQ(mode(bridge / "session-token.dpapi"), 0600u);

    // An existing folder is tightened; a link planted at the token's path is replaced, not followed.
    fs::permissions(bridge, fs::perms(0755));
    const fs::path elsewhere = sandbox.config_dir() / "elsewhere";
    ConfigSandbox::write(elsewhere, "not the token");
    fs::remove(bridge / "session-token.dpapi");
    fs::create_symlink(elsewhere, bridge / "session-token.dpapi");
    ASSERT_TRUE(dcc::init_bridge_session_token());
    EXPECT_EQ(mode(bridge), 0700u);
    EXPECT_FALSE(fs::is_symlink(bridge / "session-token.dpapi"));
    EXPECT_EQ(mode(bridge / "session-token.dpapi"), 0600u);
    EXPECT_EQ(ScratchDir::read(bridge / "session-token.dpapi"), *token);
    EXPECT_EQ(ScratchDir::read(elsewhere), "not the token");
    // Nothing else is kept for the token: no key beside it.
    EXPECT_FALSE(fs::exists(sandbox.config_dir() / "credentials" / "data-protection.key"));
}

// The add-on's own reading of the token (its _read_session_token), run by a Python without site
// packages (python3 -I -S, as the bundled Python of an official Blender build has none) with a
// stand-in bpy module: the token the program wrote is read; a file or folder that is a link, open
// to others or of another user is refused.
constexpr const char* addon_token_driver = R"py(
import importlib.util, json, os, sys, types
bpy = types.ModuleType("bpy")
handlers = types.ModuleType("bpy.app.handlers")
handlers.persistent = lambda function: function
bpy.app = types.SimpleNamespace(handlers=handlers, version=(3, 4, 1))
bpy.types = types.SimpleNamespace(Operator=object)
bpy.props = types.SimpleNamespace(StringProperty=lambda **options: None)
sys.modules.update({"bpy": bpy, "bpy.app": bpy.app, "bpy.app.handlers": handlers})
spec = importlib.util.spec_from_file_location("vantorel_bridge", sys.argv[1])
addon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(addon)
try:
    token = addon._read_session_token()
    print(json.dumps({"token": token.decode("ascii") if token else None, "site": "site" in sys.modules}))
except OSError as error:
    print(json.dumps({"error": error.__class__.__name__, "site": "site" in sys.modules}))
)py";

class AddonTokenReading : public ::testing::Test {
public:  // the case table below changes the files through it
    void SetUp() override {
        ScratchDir::write_at(scripts_ / "vantorel_bridge.py", std::string(dcc::blender_bridge_addon_bytes()));
        ScratchDir::write_at(scripts_ / "driver.py", addon_token_driver);
        ASSERT_TRUE(dcc::init_bridge_session_token());
    }
    // What the add-on reads: the token, null (refused) or the error's class.
    nlohmann::json read() const {
        vantorel::platform::ProcessLaunch launch;
        launch.program = "/usr/bin/python3";
        launch.arguments = {"-I", "-S", (scripts_ / "driver.py").string(), (scripts_ / "vantorel_bridge.py").string()};
        const auto run = vantorel::platform::run_captured(launch, 1 << 16, std::chrono::seconds(60));
        EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message);
        if (!run) return nullptr;
        const auto answer = nlohmann::json::parse(run->out, nullptr, false);
        EXPECT_EQ(answer.value("site", true), false) << run->out;
        return answer.contains("token") ? answer["token"] : answer.value("error", nlohmann::json());
    }
    fs::path bridge() const { return sandbox_.config_dir() / "bridge"; }
    fs::path file() const { return bridge() / "session-token.dpapi"; }

    ConfigSandbox sandbox_;
    ScratchDir scripts_;
};

TEST_F(AddonTokenReading, TheStandardLibraryReadsTheTokenTheProgramWrote) {
    EXPECT_EQ(read(), *dcc::bridge_session_token().get());
}

TEST_F(AddonTokenReading, AnythingButAPrivateFileOfThisUserIsRefused) {
    const std::string token = *dcc::bridge_session_token().get();
    struct Case {
        const char* name;
        std::function<void(const AddonTokenReading&)> change;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"a file others may read", [](const AddonTokenReading& t) { fs::permissions(t.file(), fs::perms(0644)); }, nullptr},
        {"a folder others may enter", [](const AddonTokenReading& t) { fs::permissions(t.bridge(), fs::perms(0711)); }, nullptr},
        {"a file of another user",
         [](const AddonTokenReading& t) { ASSERT_EQ(::chown(t.file().c_str(), 65534, 65534), 0); }, nullptr},
        {"a folder of another user",
         [](const AddonTokenReading& t) { ASSERT_EQ(::chown(t.bridge().c_str(), 65534, 65534), 0); }, nullptr},
        {"a link in place of the file",
         [](const AddonTokenReading& t) {
             const fs::path real = t.bridge() / "real-token";
             fs::rename(t.file(), real);
             fs::create_symlink(real, t.file());
         },
         "OSError"},
        {"a link in place of the folder",
         [](const AddonTokenReading& t) {
             const fs::path real = t.sandbox_.config_dir() / "real-bridge";
             fs::rename(t.bridge(), real);
             fs::create_directory_symlink(real, t.bridge());
         },
         "NotADirectoryError"},
        {"a file that is not a token", [](const AddonTokenReading& t) { ConfigSandbox::write(t.file(), "not a token"); }, nullptr},
        {"no file", [](const AddonTokenReading& t) { fs::remove(t.file()); }, "FileNotFoundError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox_.config_dir() / "real-bridge");
        std::error_code ec;
        if (fs::is_symlink(bridge(), ec)) fs::remove(bridge());
        fs::remove_all(bridge());
        ASSERT_TRUE(dcc::init_bridge_session_token());
        ASSERT_EQ(read(), token);
        c.change(*this);
        const auto answer = read();
        // A refused link may come as OSError or one of its kinds, by how the system words it.
        if (c.expected == "OSError") EXPECT_TRUE(answer.is_string()) << answer;
        else EXPECT_EQ(answer, c.expected);
    }
}

TEST(BridgeSessionToken, ReportsWhatCannotBeWrittenOrRemoved) {
    {
        ConfigSandbox sandbox;
        ConfigSandbox::write(sandbox.config_dir() / "bridge", "a file where the folder belongs");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法创建 Bridge 安全目录：")) << done.error();
    }
    {
        ConfigSandbox sandbox;
        fs::create_directories(sandbox.config_dir() / "bridge" / "session-token.dpapi" / "inside");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法写入 Bridge 会话令牌：")) << done.error();
    }
    {
        // A bridge folder that is a symbolic link is refused: the token would land where it points.
        ConfigSandbox sandbox;
        const fs::path target = sandbox.config_dir() / "shared";
        fs::create_directories(target);
        fs::create_directory_symlink(target, sandbox.config_dir() / "bridge");
        const auto done = dcc::init_bridge_session_token();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("无法创建 Bridge 安全目录：")) << done.error();
        EXPECT_TRUE(fs::is_empty(target));
    }
    {
        // A folder in place of the legacy file is not a file: left alone.
        ConfigSandbox sandbox;
        fs::create_directories(sandbox.config_dir() / "bridge" / "session-token" / "inside");
        EXPECT_TRUE(dcc::init_bridge_session_token());
        EXPECT_TRUE(fs::is_directory(sandbox.config_dir() / "bridge" / "session-token"));
    }
}

}  // namespace bridge_session_test
