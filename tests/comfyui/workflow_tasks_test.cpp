/*
 * Checks how one workflow prompt's state, its output files and its cancellation are worked out
 * from what a ComfyUI server returns. The first two tests call the queue search and the path
 * building directly; the rest send the two commands through the dispatcher to a fake server. The
 * fixture creates an installation tree, then a server, and writes the root and port of both into
 * the settings, which is how the commands find them. A test therefore sets up routes and files
 * first, calls a command, and then inspects the answer, the requests the server recorded and the
 * files opened in the asset scope.
 */
#include "comfyui/workflow_tasks.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/local_client.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(WorkflowTaskQueue, MembershipIsADeepSearchOfStringValues) {
    // The ids sit at different depths: run-1 is a direct element of a queue entry, while pend-2 is
    // buried in an array inside client_id. Finding both shows that the search does not rely on a
    // fixed position.
    const json queue = json::parse(R"({"queue_running": [[0, "run-1", {"p": {"class_type": "X"}}, {}, ["9"]]],
        "queue_pending": [[1, "pend-1", {"key-only": 1}, {"client_id": {"deep": ["pend-2"]}}, []]]})");
    EXPECT_TRUE(json_contains_string(queue, "run-1"));
    EXPECT_TRUE(json_contains_string(queue, "pend-2"));
    EXPECT_FALSE(json_contains_string(queue, "key-only"));  // keys never count
    EXPECT_FALSE(json_contains_string(queue, "class_type"));
    EXPECT_FALSE(json_contains_string(queue, "0"));  // numbers are not strings
    // A document that is itself a string is compared directly, with no container around it.
    EXPECT_TRUE(json_contains_string(json("x"), "x"));

    EXPECT_EQ(queue_status_of_prompt(queue, "run-1"), (QueuedPromptStatus{"running", "ComfyUI 正在执行。"}));
    // A match anywhere in a pending entry counts, so pend-2 is reported as queued although pend-1
    // stands where the entry has its id.
    EXPECT_EQ(queue_status_of_prompt(queue, "pend-2"), (QueuedPromptStatus{"queued", "ComfyUI 正在队列中等待。"}));
    EXPECT_EQ(queue_status_of_prompt(queue, "p"), std::nullopt);  // only a key
    EXPECT_EQ(queue_status_of_prompt(queue, "key-only"), std::nullopt);
    // Running is asked first; a queue that is not an object holds nothing.
    EXPECT_EQ(queue_status_of_prompt(json::parse(R"({"queue_pending": ["a"], "queue_running": [["a"]]})"), "a")->status,
              "running");
    EXPECT_EQ(queue_status_of_prompt(json::parse(R"([["a"]])"), "a"), std::nullopt);
}

// The path is built as root, type, subfolder and filename. No file is created here, so the result
// must not depend on the output being on disk.
TEST(WorkflowTaskOutputs, LocalPathsTakeOnlyPlainNames) {
    const fs::path root = "/srv/comfy";
    // Backslashes count as separators in both parts, so sub\dir with x\a.png becomes
    // sub/dir/x/a.png, and empty parts are dropped, so a//b/ becomes a/b. Names with a . or ..
    // part, a leading separator or a drive prefix give no path. They are not normalised first:
    // a/../b is refused although it would resolve to b inside the same folder.
    const struct {
        const char* type;
        const char* subfolder;
        const char* filename;
        std::optional<fs::path> expected;
    } cases[] = {
        {"output", "", "a.png", root / "output/a.png"},
        {"temp", "sub/dir", "a.png", root / "temp/sub/dir/a.png"},
        {"input", "sub\\dir", "x\\a.png", root / "input/sub/dir/x/a.png"},
        {"output", "a//b/", "a.png", root / "output/a/b/a.png"},
        {"output", "..", "a.png", std::nullopt},
        {"output", "a/../b", "a.png", std::nullopt},
        {"output", "./a", "a.png", std::nullopt},
        {"output", "", "/etc/passwd", std::nullopt},
        {"output", "/abs", "a.png", std::nullopt},
        {"output", "\\abs", "a.png", std::nullopt},
        {"output", "", "C:\\x.png", std::nullopt},
        {"output", "sub", "..", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comfyui_output_local_path(root, c.type, c.subfolder, c.filename), c.expected)
            << c.subfolder << " | " << c.filename;
    }
}

// The commands through the dispatcher against a fake server, with an installation whose output
// folder the tests fill.
class WorkflowTaskCommand : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_venv_tree(commands_.box() / "comfy");
        // The tree has to exist by now, because fs::canonical throws on a missing path. Resolving
        // the root lets the tests compare whole paths with the resolved ones in the asset scope,
        // even if the box itself is reached through a link.
        root_ = fs::canonical(commands_.box() / "comfy");
        use_server(std::make_unique<test::FakeComfyUiServer>());
    }
    // The previous server is destroyed by the assignment, so a reference taken earlier from
    // routes() is no longer valid. The settings are written afterwards because the commands must
    // be pointed at the port of the new server.
    void use_server(std::unique_ptr<test::FakeComfyUiServer> server) {
        server_ = std::move(server);
        commands_.write_settings(root_, server_->port());
    }
    test::FakeComfyUiRoutes& routes() { return server_->routes(); }
    std::string base() const { return comfyui_server_url(server_->port()); }
    // The id is passed on untouched, so trimming and checking it are left to the command under
    // test.
    platform::Answer state(const std::string& id) const { return commands_.call("get_comfyui_workflow_task", {{"promptId", id}}); }
    platform::Answer cancel(const std::string& id) const {
        return commands_.call("cancel_comfyui_workflow_task", {{"promptId", id}});
    }
    // The scope belongs to the shell of commands_, not to the server, so files opened earlier in a
    // test stay listed after use_server.
    platform::AssetScope& scope() const { return commands_.runner().shell()->asset_scope(); }
    // The default text is five bytes long, which is where the size 5 of an output written without
    // its own text comes from.
    fs::path output_file(const std::string& relative, const std::string& text = "bytes") const {
        test::write_text(root_ / "output" / relative, text);
        return root_ / "output" / relative;
    }
    // Joins method, path and body with spaces. A request without a body therefore ends in a space,
    // as in "GET /queue ".
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : server_->requests()) lines.push_back(request.method + " " + request.path + " " + request.body);
        return lines;
    }

    test::ComfyUiCommands commands_;
    std::unique_ptr<test::FakeComfyUiServer> server_;
    fs::path root_;
};

// A history record decides the state on its own; without one, the queue does. A prompt found in
// neither is reported as stopped, which is a successful answer and not a failure.
TEST_F(WorkflowTaskCommand, StateFollowsTheServersHistoryAndQueue) {
    const json done = {{"status", {{"status_str", "success"}, {"completed", true}}}};
    // Error words in the status are matched without regard to case, whether the status is an
    // object or a plain string: Execution_ERROR and Failed both give failed. Only a boolean false
    // in completed means still running. A record with no status, or with "no" in completed, counts
    // as completed.
    const struct {
        const char* name;
        std::function<void(test::FakeComfyUiRoutes&)> setup;
        std::optional<std::string> status;  // none: a failure
        std::string message;                // the message, or the start of the failure
    } cases[] = {
        {"404 and pending",
         [](auto& r) {
             r.set_silent_answer("GET /history/", 4096, 404);  // reading it would stall until the time-out
             r.add_pending_prompt("p");
         },
         "queued", "ComfyUI 正在队列中等待。"},
        {"running", [](auto& r) { r.add_running_prompt("p"); }, "running", "ComfyUI 正在执行。"},
        {"nowhere", [](auto& r) { r.add_pending_prompt("other"); }, "stopped",
         "任务已结束或不在队列中，已停止运行，可重新运行。"},
        {"success", [&](auto& r) { r.add_history_entry("p", done); }, "completed", "ComfyUI 已完成，结果已收集。"},
        {"error", [](auto& r) { r.add_history_entry("p", {{"status", {{"status_str", "Execution_ERROR"}}}}); },
         "failed", "ComfyUI 执行失败。"},
        {"string status", [](auto& r) { r.add_history_entry("p", {{"status", "Failed"}}); }, "failed",
         "ComfyUI 执行失败。"},
        {"incomplete", [](auto& r) { r.add_history_entry("p", {{"status", {{"completed", false}}}}); }, "running",
         "ComfyUI 正在执行。"},
        {"no status", [](auto& r) { r.add_history_entry("p", json::object()); }, "completed",
         "ComfyUI 已完成，结果已收集。"},
        {"completed not a boolean", [](auto& r) { r.add_history_entry("p", {{"status", {{"completed", "no"}}}}); },
         "completed", "ComfyUI 已完成，结果已收集。"},
        {"history 500", [](auto& r) { r.set_answer("GET /history/", 500, "{}"); }, std::nullopt,
         "读取 ComfyUI 任务失败：HTTP 500 Internal Server Error"},
        {"history not JSON", [](auto& r) { r.set_answer("GET /history/", 200, "{nope"); }, std::nullopt,
         "ComfyUI 返回了无效任务记录："},
        {"history over 1 MiB", [](auto& r) { r.set_chunked_answer("GET /history/", std::string(1'048'577, ' ')); },
         std::nullopt, "ComfyUI 本地响应过大。"},
        {"queue 500", [](auto& r) { r.set_answer("GET /queue", 500, "{}"); }, std::nullopt,
         "读取 ComfyUI 队列失败：HTTP 500 Internal Server Error"},
        {"queue not JSON", [](auto& r) { r.set_answer("GET /queue", 200, "[1,"); }, std::nullopt,
         "ComfyUI 返回了无效队列记录："},
    };
    // The oversized history is 1'048'577 bytes, one more than 1 MiB (1024 × 1024 = 1'048'576), so
    // it is the smallest body past the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case keeps the routes of one case from answering the next.
        use_server(std::make_unique<test::FakeComfyUiServer>());
        c.setup(routes());
        // The padded id must come back as p, and the routes are registered under p, so the command
        // has to trim before it asks the server.
        const auto answer = state(" p ");
        if (!c.status) {
            EXPECT_FALSE(answer.ok);
            if (c.message.ends_with("：")) {  // the parser's description follows
                EXPECT_TRUE(answer.text.starts_with(c.message) && answer.text.size() > c.message.size()) << answer.text;
            } else {
                EXPECT_EQ(answer.text, c.message);
            }
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        // The outputs are an empty array, not null or absent, in every state, including the
        // completed ones whose records list no files.
        EXPECT_EQ(json::parse(answer.text),
                  (json{{"promptId", "p"}, {"status", *c.status}, {"message", c.message}, {"outputs", json::array()}}));
    }

    // A server that is not there.
    commands_.write_settings(root_, test::free_local_port());
    // With nothing listening on the port, the failure has the same opening as an HTTP error from
    // the history request, which is the first one made.
    const auto down = state("p");
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.text.starts_with("读取 ComfyUI 任务失败：")) << down.text;
}

TEST_F(WorkflowTaskCommand, OutputsAreListedAndOpenedToPreviews) {
    const auto a = output_file("a.png", "12345");
    const auto spaced = output_file("my file&x.png");
    // One record gathers the listing rules. Names and subfolders are trimmed, entries with a blank
    // or missing filename are skipped, and a missing or unknown type becomes output. The latents
    // group and the node that is not an object yield nothing.
    routes().add_history_entry("p", json::parse(R"({"status": {"status_str": "success", "completed": true}, "outputs": {
        "9": {"images": [{"filename": " a.png ", "subfolder": "", "type": "output"}, {"filename": "  "},
                         {"filename": "b.png", "type": "weird"}],
              "gifs": [{"filename": "g.gif", "subfolder": " anim ", "type": "temp"}],
              "latents": [{"filename": "ignored.bin"}],
              "files": [{"subfolder": "x"}, {"filename": "f.bin"}]},
        "10": {"images": [{"filename": "my file&x.png"}],
               "videos": [{"filename": "/etc/hostname"}],
               "audio": [{"filename": "up.wav", "subfolder": ".."}]},
        "11": "not an object"}})"));
    const auto answer = state("p");
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string out = (root_ / "output").string();
    // Builds one expected record. The query is passed in already encoded, so the encoding is
    // spelled out in the cases: a space becomes +, & becomes %26 and / becomes %2F.
    const auto item = [&](std::string id, std::string node, std::string name, std::string subfolder, std::string type,
                          std::string media, std::string query, json local, json bytes) {
        return json{{"id", id},         {"nodeId", node},        {"filename", name},
                    {"subfolder", subfolder}, {"fileType", type}, {"mediaType", media},
                    {"url", base() + "/view?" + query}, {"localPath", local}, {"bytes", bytes}};
    };
    // The number in an id is the position in the server's array, counting skipped entries: b.png
    // is images:2 because the blank entry held place 1. Node 10 precedes 9 since the keys are
    // ordered as strings. A name that gives no local path still gets its URL, and a path without a
    // file, such as b.png, has null bytes.
    const json expected = json::array({
        item("10:images:0:my file&x.png", "10", "my file&x.png", "", "output", "image",
             "filename=my+file%26x.png&subfolder=&type=output", spaced.string(), 5),
        item("10:videos:0:/etc/hostname", "10", "/etc/hostname", "", "output", "video",
             "filename=%2Fetc%2Fhostname&subfolder=&type=output", nullptr, nullptr),
        item("10:audio:0:up.wav", "10", "up.wav", "..", "output", "audio", "filename=up.wav&subfolder=..&type=output",
             nullptr, nullptr),
        item("9:images:0:a.png", "9", "a.png", "", "output", "image", "filename=a.png&subfolder=&type=output",
             a.string(), 5),
        item("9:images:2:b.png", "9", "b.png", "", "output", "image", "filename=b.png&subfolder=&type=output",
             out + "/b.png", nullptr),
        item("9:gifs:0:g.gif", "9", "g.gif", "anim", "temp", "video", "filename=g.gif&subfolder=anim&type=temp",
             (root_ / "temp/anim/g.gif").string(), nullptr),
        item("9:files:1:f.bin", "9", "f.bin", "", "output", "file", "filename=f.bin&subfolder=&type=output",
             out + "/f.bin", nullptr),
    });
    EXPECT_EQ(json::parse(answer.text)["outputs"], expected);
    // The record keeps its own key order.
    EXPECT_NE(answer.text.find(R"({"promptId":"p","status":"completed","message":)"), std::string::npos);
    // The raw text is searched because parsed nlohmann objects sort their keys, so the comparison
    // of parsed values above cannot notice a changed key order.
    EXPECT_NE(answer.text.find(R"({"id":"9:images:0:a.png","nodeId":"9","filename":"a.png","subfolder":"",)"
                               R"("fileType":"output","mediaType":"image","url":")" +
                               base() + R"(/view?filename=a.png&subfolder=&type=output","localPath":")" + a.string() +
                               R"(","bytes":5})"),
              std::string::npos)
        << answer.text;

    // Only the existing files inside the installation are opened to previews.
    EXPECT_EQ(scope().allowed_files(), (std::vector<fs::path>{spaced, a}));
}

TEST_F(WorkflowTaskCommand, LinksInTheOutputFolderOpenOnlyFilesOfTheInstallation) {
    // This file lies in the output folder and is the target of in.png. It is the only one of the
    // three link targets that may be opened.
    const auto inside = output_file("sub/real.png");
    test::write_text(commands_.box() / "secret.txt", "private");
    fs::create_symlink(commands_.box() / "secret.txt", root_ / "output" / "out.png");
    fs::create_symlink(inside, root_ / "output" / "in.png");
    fs::create_symlink(root_ / "main.py", root_ / "output" / "main.png");  // inside the root, outside output
    routes().add_history_entry(
        "p", json::parse(R"({"outputs": {"1": {"images": [{"filename": "out.png"}, {"filename": "in.png"},
                                                          {"filename": "main.png"}]}}})"));
    const auto answer = state("p");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto outputs = json::parse(answer.text)["outputs"];
    ASSERT_EQ(outputs.size(), 3u);
    for (const auto& output : outputs) {
        // The answer gives the path of the link itself, not of its target, and does so even for
        // links whose target is not opened.
        EXPECT_EQ(output["localPath"], (root_ / "output" / output["filename"].get<std::string>()).string());
        EXPECT_TRUE(output["bytes"].is_null());  // links have no size here
    }
    // What is opened is the resolved target: in.png adds sub/real.png. The target of out.png is
    // outside the installation, and main.py is inside the root but outside the served folder, so
    // neither is added.
    EXPECT_EQ(scope().allowed_files(), (std::vector<fs::path>{inside}));
}

TEST_F(WorkflowTaskCommand, AServedFolderMayItselfBeALink) {
    // A temp folder kept on another disk still serves its own files.
    test::write_text(commands_.box() / "elsewhere" / "t.png", "tt");
    // create_symlink throws if the name is taken, so this relies on the prepared tree having no
    // temp folder.
    fs::create_symlink(commands_.box() / "elsewhere", root_ / "temp");
    routes().add_history_entry("p", json::parse(R"({"outputs": {"1": {"images": [{"filename": "t.png", "type": "temp"}]}}})"));
    const auto answer = state("p");
    ASSERT_TRUE(answer.ok) << answer.text;
    // Here only the folder is a link and t.png is a regular file, so its two bytes are counted,
    // unlike the file links in the previous test.
    EXPECT_EQ(json::parse(answer.text)["outputs"][0]["bytes"], 2);
    // The scope receives the path with the folder link resolved, outside the installation root.
    // The check against the served folder must therefore resolve that folder too, or this file
    // would be turned away.
    EXPECT_EQ(scope().allowed_files(), (std::vector<fs::path>{fs::canonical(commands_.box() / "elsewhere" / "t.png")}));
}

// Outputs are opened one after another. The missing file between the two is passed over, and the
// refusal of b.png turns the whole answer into a failure that names the path.
TEST_F(WorkflowTaskCommand, ARefusedPreviewStopsTheAnswer) {
    const auto a = output_file("a.png");
    const auto b = output_file("b.png");
    scope().refuse_path_for_test(b, "protocol closed");
    routes().add_history_entry("p", json::parse(R"({"outputs": {"1": {"images": [{"filename": "a.png"},
                                                     {"filename": "missing.png"}, {"filename": "b.png"}]}}})"));
    const auto answer = state("p");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "无法授权 ComfyUI 输出预览 " + b.string() + "：protocol closed");
    // a.png was opened before the refusal and stays open: the failure does not undo earlier
    // openings.
    EXPECT_EQ(scope().allowed_files(), (std::vector<fs::path>{a}));
}

TEST_F(WorkflowTaskCommand, CancellationRemovesThenInterruptsOnlyARunningPrompt) {
    const std::string removal = R"(POST /queue {"delete":["p"]})";
    const std::string read = "GET /queue ";
    // The interrupt carries no prompt id, so it cannot say which prompt it is meant for. That is
    // why the queue is read first and the request is sent only when this prompt is found running.
    const std::string interrupt = "POST /interrupt ";
    // The expected requests show where each case ends: removal, then the queue, then the
    // interrupt, with a failed step stopping the ones after it. History is not asked at all, so a
    // finished prompt gets the same message as an unknown one.
    const struct {
        const char* name;
        std::function<void(test::FakeComfyUiRoutes&)> setup;
        bool ok;
        std::string message;
        std::vector<std::string> requests;
    } cases[] = {
        {"pending, removed", [](auto& r) { r.add_pending_prompt("p"); }, true,
         "任务已结束或不在队列中，已停止运行，可重新运行。", {removal, read}},
        {"still pending",
         [](auto& r) {
             r.add_pending_prompt("p");
             // The fake accepts the deletion but keeps the prompt pending, so the queue read
             // afterwards still finds it. This is the case that gives the message about removal
             // from the queue.
             r.set_delete_keeps_pending(true);
         },
         true, "已将任务移出队列。", {removal, read}},
        {"running", [](auto& r) { r.add_running_prompt("p"); }, true, "已终止正在执行的任务。",
         {removal, read, interrupt}},
        {"finished", [](auto& r) { r.add_history_entry("p", json::object()); }, true,
         "任务已结束或不在队列中，已停止运行，可重新运行。", {removal, read}},
        {"removal refused", [](auto& r) {
             // The prompt is running, yet the refused removal ends the command before the queue is
             // read, so no interrupt follows.
             r.add_running_prompt("p");
             r.set_answer("POST /queue", 500, "{}");
         },
         false, "取消 ComfyUI 任务失败：HTTP 500 Internal Server Error", {removal}},
        {"queue unreadable", [](auto& r) { r.set_answer("GET /queue", 500, "{}"); }, false,
         "读取 ComfyUI 队列失败：HTTP 500 Internal Server Error", {removal, read}},
        {"interrupt refused",
         [](auto& r) {
             r.add_running_prompt("p");
             r.set_answer("POST /interrupt", 500, "{}");
         },
         false, "终止 ComfyUI 任务失败：HTTP 500 Internal Server Error", {removal, read, interrupt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new server starts with an empty request list, which lets the whole list be compared
        // below.
        use_server(std::make_unique<test::FakeComfyUiServer>());
        c.setup(routes());
        const auto answer = cancel("  p\t");
        EXPECT_EQ(answer.ok, c.ok);
        // A success is a JSON string with its quotes, while a failure is the bare text.
        EXPECT_EQ(answer.text, c.ok ? json(c.message).dump() : c.message);
        EXPECT_EQ(request_lines(), c.requests);
    }

    // A server that is not there.
    commands_.write_settings(root_, test::free_local_port());
    const auto down = cancel("p");
    EXPECT_FALSE(down.ok);
    // The prefix is 30 bytes in UTF-8: ten Chinese characters or marks would be 30 alone, but here
    // it is seven of them at 3 bytes (21), ComfyUI (7) and two spaces. More than 30 means that a
    // cause follows.
    EXPECT_TRUE(down.text.starts_with("取消 ComfyUI 任务失败：") && down.text.size() > 30) << down.text;
}

TEST_F(WorkflowTaskCommand, PromptIdsAreCheckedAndSentAsOnePathSegment) {
    // The limit is 256 bytes after which an id is refused, so 257 fails here and 256 passes below.
    // An id of spaces is empty once trimmed.
    for (const std::string& id : {std::string(), std::string("   "), std::string(257, 'a')}) {
        EXPECT_EQ(state(id), platform::Answer::failure("ComfyUI 任务标识无效。"));
        EXPECT_EQ(cancel(id), platform::Answer::failure("ComfyUI 任务标识无效。"));
    }
    // The check comes before any traffic, so the server has seen nothing from the six calls above.
    EXPECT_TRUE(server_->requests().empty());

    const std::string longest(256, 'b');
    // The server does not know this id, but a stopped prompt is still a successful answer.
    EXPECT_TRUE(state(longest).ok);
    EXPECT_EQ(server_->requests().at(0).path, "/history/" + longest);

    // Left unescaped, the slash would split the segment, ? and # would cut the path short, and %2F
    // would turn into a slash on decoding.
    const std::string odd = "a/b?c d#%2F";
    routes().add_history_entry(odd, json::object());
    const auto answer = state(odd);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["status"], "completed");
    // The last request is the history one, so a history record also spares the command the queue
    // read.
    EXPECT_EQ(server_->requests().back().path, "/history/" + odd);

    EXPECT_EQ(cancel(odd), platform::Answer::success(json("任务已结束或不在队列中，已停止运行，可重新运行。").dump()));
    // Index 3 is the removal: the longest id took a history and a queue request (0 and 1), the odd
    // id took one history request (2). In the body the id is plain JSON text, without path
    // escaping.
    EXPECT_EQ(server_->requests().at(3).body, (json{{"delete", {odd}}}.dump()));
}

TEST_F(WorkflowTaskCommand, BothCommandsNeedAnInstallation) {
    // SetUp has already written valid settings, so removing the file is what makes the
    // installation unknown. The server is still up, which gives the empty request list below its
    // meaning.
    fs::remove(commands_.settings_path());
    EXPECT_EQ(state("p"), platform::Answer::failure("尚未导入 ComfyUI。"));
    EXPECT_EQ(cancel("p"), platform::Answer::failure("尚未导入 ComfyUI。"));
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
