// The outbound drag commands through the dispatcher: the frame's order of steps and trace lines,
// the texture drag with the library's texture check and the bridge setting, and the Blender drag
// with its signed drag files. A headless shell plays the pointer and the system's file drag.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop_icon_window.hpp"
#include "base/file_io.hpp"
#include "dcc/blender_asset_command.hpp"
#include "dcc/blender_drag_files.hpp"
#include "dcc/bridge_protocol.hpp"
#include "dcc/bridge_session.hpp"
#include "dcc/drag_hint.hpp"
#include "dcc/drag_session.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/outbound_drag.hpp"
#include "dcc/register_commands.hpp"
#include "dcc/texture_drag_settings.hpp"
#include "library/store/library_file_utils.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/invoke_program.hpp"
#include "support/scratch_dir.hpp"
#include "update/native_core.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Answer;
using platform::headless::FileDragScript;
namespace fs = std::filesystem;

constexpr const char* button_up = "拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。";
constexpr const char* drag_busy = "已有拖拽正在进行，请稍候再试。";
constexpr const char* bad_texture = "请选择 3ds Max 支持的贴图文件。";

using vantorel::test::eventually;

class OutboundDrag : public ::testing::Test {
protected:
    OutboundDrag() : trust_(signer_.trust(test::catalogue_text({}), sandbox_.root() / "bin")) {}

    void SetUp() override {
        app::install_drag_window_hooks();
        dcc::set_texture_drag_file_check(library::check_max_texture_files);
        dcc::set_bridge_resource_lookup([](std::string_view id) -> std::expected<LocalResourceFile, std::string> {
            LocalResourceFile record;
            record.resource_id = std::string(id);
            return record;
        });
        shell().set_pointer_timeline({{0ms, {700, 500}, true}});
        texture_ = files_.write("tex/wood.PNG", "png");
    }
    void TearDown() override {
        dcc::set_bridge_resource_lookup(nullptr);
        dcc::set_texture_drag_file_check(nullptr);
        dcc::take_drag_hint_window();
    }

    platform::headless::HeadlessShell& shell() const { return *runner_.shell(); }
    fs::path trace_path() const {
        return sandbox_.root() / "home" / ".cache" / "vantorel" / std::string(dcc::drag_trace_file_name);
    }
    std::vector<json> trace() const {
        std::vector<json> lines;
        std::ifstream in(trace_path());
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : trace()) names.push_back(line["event"]);
        return names;
    }
    // The helper threads (exit watch, hint follower) have all ended.
    bool helpers_stopped() const {
        return eventually([&] { return shell().runtime().running_threads().empty(); });
    }
    Answer drag(const std::string& command, json args, FileDragScript::Kind end = FileDragScript::Kind::drop) const {
        shell().queue_file_drag_end({end, {10, 20}, {}});
        return runner_.call(command, std::move(args));
    }
    json texture_args(std::vector<std::string> paths) const {
        return {{"resourcePaths", std::move(paths)}, {"title", "木纹"}, {"traceId", "tr-1"}};
    }
    json asset(const std::string& id, const std::string& title = "椅子") const {
        return {{"resourceId", id}, {"title", title}, {"category", "模型"}, {"fileType", "blend"},
                {"assetType", "model"}, {"filePath", chair_.string()}, {"assetDirectory", chair_.parent_path().string()},
                {"datablock", "Chair"}};
    }

    test::ConfigSandbox sandbox_;
    test::TestSigner signer_;
    update::ScopedRuntimeIntegrityTrust trust_;
    test::ScratchDir files_;
    fs::path texture_;
    fs::path chair_ = files_.write("lib/chair.blend", "BLENDER-v304");
    test::CommandRunner runner_{dcc::register_commands};
};

// ---------------------------------------------------------------------------------------------
// Texture drags.

TEST_F(OutboundDrag, ATextureDropTracesEveryStepInOrderAndAnswersNull) {
    auto args = texture_args({"  " + texture_.string() + " "});
    args["sourceBounds"] = {{"left", 0}, {"top", 0}, {"right", 100}, {"bottom", 100}};
    EXPECT_EQ(drag("start_max_texture_drag", args), Answer::success("null"));
    const auto lines = trace();
    ASSERT_EQ(events(), (std::vector<std::string>{"invoke_received", "prep_done", "native_drag_queued",
                                                  "native_drag_end"}));
    EXPECT_EQ(lines[0]["command"], "start_max_texture_drag");
    EXPECT_EQ(lines[0]["traceId"], "tr-1");
    EXPECT_EQ(lines[0]["bitmapPreference"], "renderer");
    EXPECT_EQ(lines[0]["resourcePaths"], args["resourcePaths"]);
    EXPECT_TRUE(lines[0].contains("at"));
    EXPECT_EQ(lines[1]["dragPaths"], json::array({texture_.string()}));
    EXPECT_TRUE(lines[1]["prepDurationMs"].is_number_unsigned() || lines[1]["prepDurationMs"].is_number_integer());
    EXPECT_FALSE(lines[1].contains("at"));
    EXPECT_EQ(lines[3]["outcome"], "dropped");
    ASSERT_EQ(shell().file_drags().size(), 1u);
    EXPECT_EQ(shell().file_drags()[0].paths, std::vector<fs::path>{texture_});
    EXPECT_FALSE(fs::exists(dcc::max_bridge_settings_path()));  // no preference: no write
    EXPECT_TRUE(helpers_stopped());
    EXPECT_FALSE(dcc::drag_session_active().load());

    EXPECT_EQ(drag("start_max_texture_drag", texture_args({texture_.string()}), FileDragScript::Kind::cancel),
              Answer::success("null"));
    EXPECT_EQ(trace().back()["outcome"], "cancel");
}

TEST_F(OutboundDrag, TextureRefusalsAnswerTheirMessagesAtTheirStep) {
    EXPECT_EQ(runner_.call("start_max_texture_drag", texture_args({})), Answer::failure("请选择要拖拽的贴图文件"));
    EXPECT_TRUE(trace().empty());
    EXPECT_TRUE(shell().runtime().running_threads().empty());

    EXPECT_EQ(runner_.call("start_max_texture_drag", texture_args({texture_.parent_path().string()})),
              Answer::failure(bad_texture));
    EXPECT_EQ(events(), std::vector<std::string>{"invoke_received"});
    EXPECT_TRUE(shell().file_drags().empty());
    EXPECT_TRUE(helpers_stopped());
}

TEST_F(OutboundDrag, TheBitmapPreferenceIsStoredBeforeTheDragAndAFailedWriteTracesNothing) {
    auto args = texture_args({texture_.string()});
    args["bitmapPreference"] = " standard ";
    ASSERT_EQ(drag("start_max_texture_drag", args), Answer::success("null"));
    EXPECT_EQ(*base::read_file_bytes(dcc::max_bridge_settings_path()), "textureDragBitmap=standard\r\n");
    EXPECT_EQ(trace()[0]["bitmapPreference"], " standard ");

    args["bitmapPreference"] = "Standard";
    ASSERT_EQ(drag("start_max_texture_drag", args), Answer::success("null"));
    EXPECT_EQ(*base::read_file_bytes(dcc::max_bridge_settings_path()), "textureDragBitmap=renderer\r\n");

    // A file where the bridge folder should be.
    const fs::path folder = dcc::max_bridge_settings_path().parent_path();
    fs::remove_all(folder);
    test::ScratchDir::write_at(folder, "not a folder");
    fs::remove(trace_path());
    const auto refused = runner_.call("start_max_texture_drag", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("无法创建 Max 桥接目录：")) << refused.text;
    EXPECT_TRUE(trace().empty());
}

TEST_F(OutboundDrag, TheInvokeProgramAnswersTheEmptyListRefusal) {
    const auto run = test::run_invoke_program({"start_max_texture_drag", R"({"resourcePaths":[],"title":"t"})"});
    EXPECT_NE(run.out.find("请选择要拖拽的贴图文件"), std::string::npos) << run.out;
    EXPECT_TRUE(trace().empty());
}

// ---------------------------------------------------------------------------------------------
// The frame.

TEST_F(OutboundDrag, AButtonReleasedBeforeTheDragRefusesAndHidesTheHint) {
    shell().set_pointer_timeline({{0ms, {700, 500}, false}});
    EXPECT_EQ(runner_.call("start_max_texture_drag", texture_args({texture_.string()})), Answer::failure(button_up));
    EXPECT_TRUE(shell().file_drags().empty());
    EXPECT_FALSE(shell().window_state("drag-hint").visible);
    EXPECT_TRUE(helpers_stopped());
    EXPECT_FALSE(dcc::drag_session_active().load());
}

TEST_F(OutboundDrag, ASecondCommandDuringADragPreparesTracesAndIsRefused) {
    auto first = shell().invoke("main", "start_max_texture_drag", texture_args({texture_.string()}));
    ASSERT_TRUE(eventually([&] { return shell().open_file_drags() == 1; }));
    auto second_args = texture_args({texture_.string()});
    second_args["traceId"] = "tr-2";
    EXPECT_EQ(runner_.call("start_max_texture_drag", second_args), Answer::failure(drag_busy));
    std::vector<std::string> second;
    for (const auto& line : trace())
        if (line["traceId"] == "tr-2") second.push_back(line["event"]);
    EXPECT_EQ(second, (std::vector<std::string>{"invoke_received", "prep_done"}));

    ASSERT_TRUE(shell().end_file_drag({FileDragScript::Kind::drop, {1, 2}, {}}));
    EXPECT_EQ(first.wait().answer, Answer::success("null"));
    EXPECT_TRUE(helpers_stopped());
}

TEST_F(OutboundDrag, MissingTraceIdIsNullInEveryLineAndThePreviewNeverChangesTheIcon) {
    auto args = texture_args({texture_.string()});
    args.erase("traceId");
    ASSERT_EQ(drag("start_max_texture_drag", args), Answer::success("null"));
    args["previewPath"] = texture_.string();
    ASSERT_EQ(drag("start_max_texture_drag", args), Answer::success("null"));
    std::vector<json> queued;
    for (const auto& line : trace()) {
        EXPECT_TRUE(line.contains("traceId") && line["traceId"].is_null()) << line.dump();
        if (line["event"] == "native_drag_queued") queued.push_back(line);
    }
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0]["previewBytes"], dcc::default_drag_icon_png().size());
    EXPECT_EQ(queued[1]["previewBytes"], queued[0]["previewBytes"]);
}

TEST_F(OutboundDrag, AThrowingPreparationAnswersItsTextAloneAndStopsTheHelpers) {
    platform::WindowPtr window = shell().get_window("main");
    dcc::OutboundDragCommand command;
    command.name = "start_max_texture_drag";
    command.context = "Max 贴图拖拽";
    command.prepare = []() -> std::expected<dcc::PreparedOutboundDrag, std::string> {
        throw std::runtime_error("disk on fire");
    };
    dcc::OutboundDragArgs args;
    args.source_bounds = OutboundDragSourceBounds{0, 0, 50, 50};
    EXPECT_EQ(dcc::run_outbound_drag(shell(), window, args, std::move(command)),
              std::unexpected(std::string("disk on fire")));
    EXPECT_EQ(events(), std::vector<std::string>{"invoke_received"});
    EXPECT_TRUE(helpers_stopped());
    EXPECT_FALSE(dcc::drag_session_active().load());
}

// ---------------------------------------------------------------------------------------------
// Blender drags.

class OutboundBlenderDrag : public OutboundDrag {
protected:
    void SetUp() override {
        OutboundDrag::SetUp();
        ASSERT_TRUE(update::repair_shared_native_component());
        ASSERT_TRUE(dcc::init_bridge_session_token());
    }
    std::vector<fs::path> drag_files() const {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dcc::outbound_drag_dir("blender"), ignored))
            found.push_back(entry.path());
        return found;
    }
};

TEST_F(OutboundBlenderDrag, OneAssetIsDraggedAsOneSignedFile) {
    EXPECT_EQ(runner_.call("start_blender_resource_drag", {{"assets", json::array()}}),
              Answer::failure("请选择要拖拽的资源"));
    EXPECT_TRUE(trace().empty());

    ASSERT_EQ(drag("start_blender_resource_drag", {{"assets", {asset("chair")}}, {"traceId", "b-1"}}),
              Answer::success("null"));
    const auto lines = trace();
    ASSERT_EQ(events(), (std::vector<std::string>{"invoke_received", "prep_done", "native_drag_queued",
                                                  "native_drag_end"}));
    EXPECT_EQ(lines[0]["resourceId"], "chair");
    EXPECT_EQ(lines[0]["assetCount"], 1);
    EXPECT_EQ(lines[1]["command"], "start_blender_resource_drag");
    EXPECT_EQ(lines[2]["context"], "系统拖拽");
    const auto files = drag_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines[1]["dragPaths"], json::array({fs::canonical(files[0]).string()}));
    ASSERT_EQ(shell().file_drags().size(), 1u);
    EXPECT_EQ(shell().file_drags()[0].paths.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("chair-"));
}

TEST_F(OutboundBlenderDrag, TheFirstFailingAssetEndsThePreparationAndEarlierFilesStay) {
    auto missing = asset("gone");
    missing["filePath"] = (files_ / "lib" / "gone.blend").string();
    const auto answer =
        runner_.call("start_blender_resource_drag", {{"assets", {asset("first"), missing, asset("third")}}});
    EXPECT_EQ(answer, Answer::failure("资源文件不存在或已被移动，请刷新本地资源。"));
    const auto files = drag_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("first-"));
    EXPECT_TRUE(shell().file_drags().empty());
    EXPECT_EQ(events(), std::vector<std::string>{"invoke_received"});
    EXPECT_TRUE(helpers_stopped());
}

TEST_F(OutboundBlenderDrag, TheDragFileIsSignedWithTheSessionToken) {
    BridgeAssetCommand command;
    command.resource_id = "  ";
    command.title = " 旧椅子 ";
    command.category = "模型";
    command.file_type = "blend";
    command.asset_type = "model";
    command.file_path = chair_.string();
    command.asset_directory = chair_.parent_path().string();
    command.datablock = "Chair";
    const auto written = dcc::write_blender_drag_signature(command);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->filename().string().starts_with("旧椅子-")) << written->string();
    const std::string text = *base::read_file_bytes(*written);
    EXPECT_FALSE(text.ends_with('\n'));
    const auto envelope = json::parse(text);
    EXPECT_EQ(text, envelope.dump());  // compact, keys in ascending order
    EXPECT_EQ(envelope["source"], "vantorel_workspace");
    EXPECT_EQ(envelope["version"], 2);
    const std::string payload_text = envelope["signedPayload"];
    EXPECT_EQ(envelope["signature"], dcc::hmac_sha256_hex(*dcc::current_bridge_session_token(), payload_text));
    const auto payload = json::parse(payload_text);
    EXPECT_EQ(payload_text, payload.dump());
    EXPECT_EQ(payload["expiresAt"].get<std::uint64_t>() - payload["createdAt"].get<std::uint64_t>(), 600u);
    EXPECT_EQ(payload["asset"]["datablock"], "Chair");
    EXPECT_EQ(payload["asset"]["filePath"], fs::canonical(chair_).string());
    EXPECT_EQ(payload["pathPolicy"]["primaryFile"], fs::canonical(chair_).string());
    EXPECT_EQ(payload["pathPolicy"]["allowedRoot"], fs::canonical(chair_.parent_path()).string());
}

}  // namespace
}  // namespace vantorel
