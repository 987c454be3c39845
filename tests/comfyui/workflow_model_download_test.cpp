/*
 * Checks that the models named by a workflow are fetched into an installation's model folders, and
 * that each one ends up in exactly the list its outcome calls for. A test writes a workflow, with
 * or without a dependency sidecar, points the download code at a fake host through scoped seams,
 * and compares the result, the files on disk, the progress events and the requests the host saw.
 * One fixture calls the download function directly with a reporter and clock of its own; the other
 * goes through the command dispatcher, where runs are registered by id and can be cancelled. Tests
 * about timing hold a download at its first progress event, change something from the test thread,
 * then let it go on.
 */
#include "comfyui/workflow_model_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/download_test_files.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/verified_download.hpp"
#include "comfyui/workflow_dependencies.hpp"
#include "fakes/fake_github.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using namespace std::chrono_literals;
using test::exists_at;
using test::GithubReply;
using test::read_text;
using test::sha_of;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Sixty-four hex digits, so it has the form of a SHA-256 digest, but no body used here is expected
// to hash to it. It serves both as a digest that is only passed through and as one that must not
// match.
const std::string other_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One entry of a workflow's official model metadata; empty texts are left out.
json model(const std::string& name, const std::string& url, const std::string& directory,
           const std::string& hash = "") {
    // An absent key and an empty one are different inputs, so an empty argument leaves its key
    // out. That is how the tests get a model without a url or a directory.
    json entry{{"name", name}};
    if (!url.empty()) entry["url"] = url;
    if (!directory.empty()) entry["directory"] = directory;
    if (!hash.empty()) entry["hash"] = hash;
    return entry;
}

// One entry of a dependency sidecar.
json sidecar_entry(const std::string& name, const std::string& kind, const std::string& url,
                   const std::string& directory, const std::string& file_name = "", const std::string& sha256 = "") {
    // Unlike model(), this writes every key, empty or not, so a sidecar entry without a fileName
    // or digest carries an empty string there.
    return {{"name", name},           {"kind", kind},          {"artifactUrl", url}, {"sourcePageUrl", ""},
            {"targetDirectory", directory}, {"fileName", file_name}, {"sha256", sha256}};
}

// Holds the thread that sends the first progress event of one file until the test lets it go.
struct Pause {
    explicit Pause(std::string file) : file_name(std::move(file)) {}
    void on_event(const json& event) {
        // The name is compared first, so events of other files leave hit untouched. For the named
        // file, exchange lets the first event through and turns every later one back, which means
        // the download is held once and then runs freely.
        if (event.value("fileName", "") != file_name || hit.exchange(true)) return;
        // Opened before the wait below, because the test thread acts only once it knows that the
        // download stands still.
        reached.open();
        // A limited wait with EXPECT: if the test never opens the gate, the failure is recorded
        // and the download thread goes on instead of hanging the whole program.
        EXPECT_TRUE(resume.wait_for(10s)) << "the test never resumed " << file_name;
    }
    std::string file_name;
    std::atomic<bool> hit{false};
    test::Gate reached;
    test::Gate resume;
};

// A valid installation, the fake model hosts, and a reporter whose events and clock the test
// owns.
class ModelDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_venv_tree(root_);
        fs::create_directories(root_ / "models/loras");
        box_.write_settings(root_, 8188);
    }

    // Results carry resolved paths, so expected paths must be free of symlinks too, for instance
    // when the temporary directory itself is reached through one. fs::canonical throws if the
    // folder does not exist, so call this only for folders already created.
    fs::path folder(const std::string& relative) const { return fs::canonical(root_ / relative); }

    // The sidecar's name is the full workflow name with a suffix, so flow.json gets
    // flow.json.vantorel-deps beside it. A null sidecar writes none. Tests with two workflows at
    // once must pass different names, or the second would overwrite the first.
    fs::path workflow(const json& models, const json& sidecar = nullptr, const std::string& name = "flow.json") const {
        const fs::path path = box_ / "workflows" / name;
        test::write_text(path, json{{"models", models}}.dump());
        if (!sidecar.is_null())
            test::write_text(fs::path(path.string() + ".vantorel-deps"), json{{"dependencies", sidecar}}.dump());
        return path;
    }

    json run(const fs::path& workflow) { return run_with(workflow, reporter_); }

    json run_with(const fs::path& workflow, ComfyUiDownloadReporter& reporter) {
        const auto result = download_workflow_model_dependencies(box_.settings_path(), workflow, reporter);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        // Goes through the written JSON and back, so the tests see the keys and nulls a caller
        // would receive instead of the struct. The full qualification is needed because json alone
        // means the nlohmann alias here.
        return result ? json::parse(vantorel::json::to_compact(*result)) : json();
    }

    // Returns a copy made under the lock, since a run started with std::async records its events
    // on another thread.
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Requests made so far, as "host/path".
    std::vector<std::string> requests() const { return hosts_.targets(); }

    test::ComfyUiSandbox box_;
    fs::path root_ = box_ / "comfy";
    // Members are built in the order of declaration and destroyed in reverse. hosts_ needs box_,
    // and seams_ is made from hosts_, so the seams go away before the host they lead to. Keep this
    // order.
    test::FakeGithub hosts_{box_.dir().root()};
    ScopedPinnedAgentSeams seams_{hosts_.seams()};

    std::mutex mutex_;
    std::vector<json> events_;
    std::function<void(const json&)> on_event_;
    // The reporter's clock starts at a fixed point and moves only by step_, so which events are
    // sent does not depend on how fast the machine is. With a step of 200ms, the first reading
    // gives 100h plus 200ms, the second 100h plus 400ms.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 100h;
    std::chrono::milliseconds step_{0};  // how far the clock moves at every reading
    CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
    ComfyUiDownloadReporter reporter_{[this](std::string_view event, std::string_view payload) {
                                          EXPECT_EQ(event, "comfyui-download-progress");
                                          const json parsed = json::parse(payload);
                                          // Runs before mutex_ is taken. A Pause may block in here
                                          // for seconds, and holding the lock meanwhile would also
                                          // block events() on the test thread. It follows that an
                                          // event is recorded only after its pause has ended.
                                          if (on_event_) on_event_(parsed);
                                          std::lock_guard lock(mutex_);
                                          events_.push_back(parsed);
                                      },
                                      "run-1", flag_, [this] { return now_ += step_; }};
};

TEST_F(ModelDownloads, ExistingModelsAreSkippedUnreadAndUnrequested) {
    const fs::path short_file = root_ / "models/checkpoints/a.safetensors";
    test::write_text(short_file, "short");
    test::write_text(root_ / "models/loras/b.safetensors", "bb");
    // Unreadable: hashing it would fail; an existing file is never read.
    ASSERT_EQ(::chmod(short_file.c_str(), 0), 0);

    // The two spellings of a directory lead to the same kind of place: "checkpoints" is taken as
    // models/checkpoints, and "models/loras" stays as it is. The digest given for a.safetensors
    // does not fit its content, which must go unnoticed because the file is not hashed.
    const auto result = run(workflow(json::array({model("a.safetensors", "https://models.test/a", "checkpoints", other_digest),
                                                  model("b.safetensors", "https://models.test/b", "models/loras")})));
    ::chmod(short_file.c_str(), 0644);

    const std::string a_path = (folder("models/checkpoints") / "a.safetensors").string();
    const std::string b_path = (folder("models/loras") / "b.safetensors").string();
    // The sha256 of a skipped file is the one from the metadata, or null without one; it is not
    // computed. Likewise bytes stays 0 although both files have content. Comparing parsed values
    // ignores the order of keys, which the next test covers.
    const json expected = json::parse(
        R"({"downloaded":[],"skipped":[)"
        R"({"name":"a.safetensors","artifactUrl":"https://models.test/a","targetPath":)" + json(a_path).dump() +
        R"(,"bytes":0,"sha256":")" + other_digest + R"(","message":"模型文件已经存在，未重复下载。"},)"
        R"({"name":"b.safetensors","artifactUrl":"https://models.test/b","targetPath":)" + json(b_path).dump() +
        R"(,"bytes":0,"sha256":null,"message":"模型文件已经存在，未重复下载。"}],)"
        R"("failed":[],"downloadedCount":0,"skippedCount":2,"failedCount":0,"cancelled":false})");
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(read_text(short_file), "short");
}

TEST_F(ModelDownloads, WrittenKeysAreInTheirOrder) {
    WorkflowDependencyDownloadResult result;
    result.skipped.push_back({"a.safetensors", std::nullopt, std::string("/t/a.safetensors"), 0, std::nullopt, "m"});
    set_outcome_counts(result);
    // Compared as text on purpose: nlohmann::json sorts its keys, so a parsed comparison could not
    // notice a changed order. The counts come from the list sizes through set_outcome_counts, here
    // one skipped entry and so a skippedCount of 1.
    EXPECT_EQ(vantorel::json::to_compact(result),
              R"({"downloaded":[],"skipped":[{"name":"a.safetensors","artifactUrl":null,"targetPath":"/t/a.safetensors",)"
              R"("bytes":0,"sha256":null,"message":"m"}],"failed":[],"downloadedCount":0,"skippedCount":1,)"
              R"("failedCount":0,"cancelled":false})");
    ComfyUiOnlineDownloadResult online;
    online.manual.push_back({"1", "t", "c", std::nullopt, 0, std::nullopt, "m"});
    set_outcome_counts(online);
    EXPECT_EQ(vantorel::json::to_compact(online),
              R"({"downloaded":[],"skipped":[],"failed":[],"manual":[{"id":"1","title":"t","category":"c",)"
              R"("targetPath":null,"bytes":0,"sha256":null,"message":"m"}],"downloadedCount":0,"skippedCount":0,)"
              R"("failedCount":0,"manualCount":1,"cancelled":false})");
}

TEST_F(ModelDownloads, SkipChecksInTheirOrder) {
    fs::create_directories(box_ / "elsewhere");
    // Three obstacles on disk: a model folder that is a symlink leading out of models, a directory
    // standing where a file should go, and a symlink standing where a file should go.
    fs::create_symlink(box_ / "elsewhere", root_ / "models/linked");
    fs::create_directories(root_ / "models/vae/folder.safetensors");
    fs::create_symlink(box_ / "elsewhere", root_ / "models/vae/link.safetensors");

    // Ten entries give nine results: the two conflict.safetensors entries share name and directory
    // but disagree on the URL, and are reported once. Each of the others runs into one particular
    // check.
    const json models = json::array({
        model("conflict.safetensors", "https://models.test/c1", "loras"),
        model("conflict.safetensors", "https://models.test/c2", "loras"),
        model("nodir.safetensors", "https://models.test/n", ""),
        model("escape.safetensors", "https://models.test/e", "../x"),
        model("a.txt", "https://models.test/t", "loras"),
        model("nourl.safetensors", "", "loras", other_digest),
        model("plain.safetensors", "http://models.test/p", "loras"),
        model("linked.safetensors", "https://models.test/l", "linked"),
        model("folder.safetensors", "https://models.test/f", "vae"),
        model("link.safetensors", "https://models.test/k", "vae"),
    });
    const auto result = run(workflow(models));

    struct Expected {
        std::string name;
        std::string message;
    };
    // For the escaping directory and the linked folder, the expected text is taken from the
    // functions that do the checking. The test thus fixes which check answers, while the wording
    // may change in one place.
    const std::vector<Expected> expected{
        {"conflict.safetensors", std::string(workflow_metadata_conflict_message)},
        {"nodir.safetensors", "模型元数据未提供 directory，不能自动下载。"},
        {"escape.safetensors", normalize_model_target_directory("../x").error()},
        {"a.txt", "模型文件名不安全、扩展名不受支持或包含路径。"},
        {"nourl.safetensors", "模型元数据未提供 HTTPS 下载直链。"},
        {"plain.safetensors", "模型自动下载只接受 HTTPS 直链。"},
        {"linked.safetensors", resolve_download_target_directory(root_, "models/linked", model_download_first_parts).error()},
        {"folder.safetensors", "模型目标路径已存在，且不是可接受的普通文件。"},
        {"link.safetensors", "模型目标路径已存在，且不是可接受的普通文件。"},
    };
    // Must be an ASSERT, because the loop below indexes the result by position and relies on both
    // lists having the same length.
    ASSERT_EQ(result["skipped"].size(), expected.size()) << result.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& item = result["skipped"][i];
        EXPECT_EQ(item["name"], expected[i].name);
        EXPECT_EQ(item["message"], expected[i].message) << expected[i].name;
        EXPECT_TRUE(item["targetPath"].is_null()) << expected[i].name;
        EXPECT_EQ(item["bytes"], 0);
    }
    // Positions here are those of the results, not of the input: the merged conflict moves each
    // later entry up by one, so nourl.safetensors, sixth in the workflow, is at index 4.
    EXPECT_EQ(result["skipped"][4]["sha256"], other_digest);
    EXPECT_TRUE(result["skipped"][4]["artifactUrl"].is_null());
    EXPECT_TRUE(result["skipped"][5]["artifactUrl"].is_null());  // refused: none to report
    EXPECT_EQ(result["skipped"][1]["artifactUrl"], "https://models.test/n");
    EXPECT_EQ(result["skippedCount"], expected.size());
    EXPECT_TRUE(requests().empty());
    // Nothing may have been written through either symlink. The requests being empty above shows
    // that the refusals come before any network access.
    EXPECT_TRUE(fs::is_empty(box_ / "elsewhere"));
}

TEST_F(ModelDownloads, DownloadOutcomesAndTheRunGoesOnAfterAFailure) {
    std::string big(600'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = test::generated_byte(i);
    // No reply is set for models.test/missing, which makes the fake host answer 404. The rest
    // cover a wrong digest, a body that breaks off, and bodies with and without a known size.
    hosts_.set("models.test/wrong", GithubReply::of("wrong body"));
    hosts_.set("models.test/cut", GithubReply::cut(std::string(8192, 'c')));
    hosts_.set("models.test/stale", GithubReply::of("fresh"));
    hosts_.set("models.test/partdir", GithubReply::of("never written"));
    hosts_.set("models.test/good", GithubReply::of(big));
    hosts_.set("models.test/unsized", GithubReply::shaped(GithubReply::Body::unsized, "unsized body"));
    const fs::path loras = folder("models/loras");
    // Two leftovers at the temporary path with opposite outcomes: a plain file from an earlier run
    // is replaced, and none of its text may end up in the model, while a directory is refused and
    // must be left alone.
    test::write_text(loras / "stale.safetensors.part", "left by a crash");
    fs::create_directories(loras / "partdir.safetensors.part");

    const auto result = run(workflow(json::array({
        model("missing.safetensors", "https://models.test/missing", "loras"),
        model("wrong.safetensors", "https://models.test/wrong", "loras", sha_of("right body")),
        model("cut.safetensors", "https://models.test/cut", "loras"),
        model("stale.safetensors", "https://models.test/stale", "loras", sha_of("fresh")),
        model("partdir.safetensors", "https://models.test/partdir", "loras"),
        model("good.safetensors", "https://models.test/good", "loras", sha_of(big)),
        model("unsized.safetensors", "https://models.test/unsized", "loras"),
    })));

    // Both lists keep the order of the workflow. Of the seven entries, missing, wrong, cut and
    // partdir fail and take indexes 0 to 3 here; stale, good and unsized take 0 to 2 in the
    // downloaded list, although failures lie before and between them.
    ASSERT_EQ(result["failed"].size(), 4u) << result.dump();
    const json& failed = result["failed"];
    EXPECT_EQ(failed[0]["message"], "模型下载服务器返回 404 Not Found。");
    EXPECT_EQ(failed[1]["message"], "模型 SHA-256 校验不一致，临时文件已清理。");
    EXPECT_EQ(failed[1]["sha256"], sha_of("right body"));  // the expected one
    EXPECT_TRUE(failed[2]["message"].get<std::string>().starts_with("读取资源下载数据失败：")) << failed[2];
    EXPECT_EQ(failed[3]["message"], "资源临时路径已存在，且不是普通文件。");
    for (const json& item : failed) {
        EXPECT_EQ(item["targetPath"], (loras / item["name"].get<std::string>()).string());
        // A failure reports 0 bytes even for wrong.safetensors, whose whole body had arrived
        // before its digest could be compared.
        EXPECT_EQ(item["bytes"], 0);
    }
    // partdir is not in this list because its .part path is a directory that has to survive; it is
    // checked separately below.
    for (const char* gone : {"missing", "wrong", "cut"}) {
        EXPECT_FALSE(exists_at(loras / (std::string(gone) + ".safetensors"))) << gone;
        EXPECT_FALSE(exists_at(loras / (std::string(gone) + ".safetensors.part"))) << gone;
    }
    EXPECT_TRUE(fs::is_directory(loras / "partdir.safetensors.part"));
    EXPECT_FALSE(exists_at(loras / "partdir.safetensors"));

    ASSERT_EQ(result["downloaded"].size(), 3u);
    const json& stale = result["downloaded"][0];
    EXPECT_EQ(stale["name"], "stale.safetensors");
    EXPECT_EQ(read_text(loras / "stale.safetensors"), "fresh");
    const json& good = result["downloaded"][1];
    EXPECT_EQ(good, json({{"name", "good.safetensors"}, {"artifactUrl", "https://models.test/good"},
                          {"targetPath", (loras / "good.safetensors").string()}, {"bytes", big.size()},
                          {"sha256", sha_of(big)}, {"message", "模型下载完成并已原子写入。"}}));
    EXPECT_EQ(read_text(loras / "good.safetensors"), big);
    // The workflow gives no digest for this one, so the value reported is the one computed from
    // the received body. Its 12 bytes are the length of "unsized body".
    EXPECT_EQ(result["downloaded"][2]["sha256"], sha_of("unsized body"));
    EXPECT_EQ(result["downloaded"][2]["bytes"], 12);
    for (const char* done : {"stale", "good", "unsized"})
        EXPECT_FALSE(exists_at(loras / (std::string(done) + ".safetensors.part"))) << done;
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(result["failedCount"], 4);
    EXPECT_EQ(result["downloadedCount"], 3);
}

TEST_F(ModelDownloads, TheCeilingStopsTheBodyBeforeTheExcessIsWritten) {
    constexpr std::uint64_t ceiling = 300'000;
    // Lowers the limit for this scope only, so 700,000 bytes are enough to pass it. The message
    // expected below still names 128 GiB, since its text does not follow the lowered value.
    const ScopedVerifiedDownloadCeiling lowered(ceiling);
    hosts_.set("models.test/huge", GithubReply::generated(700'000));
    step_ = 200ms;  // every piece may report
    std::uint64_t largest_part = 0;
    const fs::path part = folder("models/loras") / "huge.safetensors.part";
    // Looks at the temporary file at every progress event and keeps the largest size seen. The
    // error_code overload is needed because the file may not exist at an event, and a missing file
    // must not throw inside the reporter.
    on_event_ = [&](const json&) {
        std::error_code ec;
        if (const auto size = fs::file_size(part, ec); !ec) largest_part = std::max<std::uint64_t>(largest_part, size);
    };

    const auto result = run(workflow(json::array({model("huge.safetensors", "https://models.test/huge", "loras")})));
    ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
    EXPECT_EQ(result["failed"][0]["message"], "资源文件超过 128 GiB 安全上限。");
    EXPECT_GT(largest_part, 0u);  // the body was being streamed
    // If the limit were checked only after writing, a piece crossing 300,000 could show up in the
    // file size or in a reported count. Both must stay at or below the limit.
    EXPECT_LE(largest_part, ceiling);
    for (const json& event : events()) EXPECT_LE(event["downloaded"].get<std::uint64_t>(), ceiling);
    EXPECT_FALSE(exists_at(part));
    EXPECT_FALSE(exists_at(folder("models/loras") / "huge.safetensors"));
}

TEST_F(ModelDownloads, AFileAppearingAtTheTargetDuringTheDownloadIsKept) {
    hosts_.set("models.test/late", GithubReply::of("downloaded bytes"));
    Pause pause("late.safetensors");
    on_event_ = [&](const json& event) { pause.on_event(event); };
    const fs::path flow = workflow(json::array({model("late.safetensors", "https://models.test/late", "loras")}));
    // The run needs its own thread because the pause blocks whichever thread reports. pause is
    // declared before running on purpose: should an ASSERT return early, the future is destroyed
    // first and waits for the run, which still uses pause.
    auto running = std::async(std::launch::async, [&] { return run(flow); });
    // By the first progress event, the check for an existing target is over. A file written
    // earlier would just be skipped as already present; written now, it can only be noticed when
    // the finished download is put in place.
    ASSERT_TRUE(pause.reached.wait_for(10s));
    const fs::path target = folder("models/loras") / "late.safetensors";
    test::write_text(target, "theirs");
    pause.resume.open();
    const json result = running.get();
    ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
    EXPECT_EQ(result["failed"][0]["message"], "模型目标文件在下载期间已出现，未覆盖现有文件。");
    EXPECT_EQ(read_text(target), "theirs");
    EXPECT_FALSE(exists_at(fs::path(target.string() + ".part")));
}

// Two runs aiming at one target at once: the second neither removes nor commits the first
// one's temporary file.
TEST_F(ModelDownloads, TwoDownloadsOfOneTargetAtOnce) {
    // The bodies differ so that the content of the shared target tells which of the two runs wrote
    // it.
    hosts_.set("models.test/first", GithubReply::of("first body"));
    hosts_.set("models.test/second", GithubReply::of("second body"));
    Pause pause("shared.safetensors");
    on_event_ = [&](const json& event) { pause.on_event(event); };
    const fs::path first = workflow(json::array({model("shared.safetensors", "https://models.test/first", "loras")}));
    const fs::path second = workflow(json::array({model("shared.safetensors", "https://models.test/second", "loras")}),
                                     nullptr, "other.json");
    auto running = std::async(std::launch::async, [&] { return run(first); });
    ASSERT_TRUE(pause.reached.wait_for(10s));

    // Has no event callback, so it never reaches the Pause, and has its own cancel flag. The
    // second run can therefore go from start to end on the test thread while the first is still
    // held.
    ComfyUiDownloadReporter quiet({}, "run-2", std::make_shared<std::atomic<bool>>(false));
    // Has to finish before the resume below. Were the first run let go earlier, its file could
    // already be in place and the second would be skipped instead of refused.
    const json refused = run_with(second, quiet);
    pause.resume.open();
    const json accepted = running.get();

    ASSERT_EQ(refused["failed"].size(), 1u) << refused.dump();
    EXPECT_EQ(refused["failed"][0]["message"], "资源临时文件正在被另一个下载使用。");
    ASSERT_EQ(accepted["downloaded"].size(), 1u) << accepted.dump();
    const fs::path target = folder("models/loras") / "shared.safetensors";
    EXPECT_EQ(accepted["downloaded"][0]["sha256"], sha_of(read_text(target)));
    EXPECT_EQ(read_text(target), "first body");

    // Once the first download is over, its temporary path is free again.
    fs::remove(target);
    // The target was removed first, as the download would otherwise be skipped. Success here shows
    // that neither the refused run nor the finished one still claims the temporary path.
    const json later = run_with(second, quiet);
    ASSERT_EQ(later["downloaded"].size(), 1u) << later.dump();
    EXPECT_EQ(read_text(target), "second body");
}

TEST_F(ModelDownloads, ProgressOfAKnownSizeCountsSkippedModels) {
    constexpr std::uint64_t size = 1 << 20;
    hosts_.set("models.test/big", GithubReply::generated(size));
    test::write_text(root_ / "models/loras/x.safetensors", "x");
    test::write_text(root_ / "models/loras/y.safetensors", "y");
    // Moves the clock at every reading, so that events between the first and the last are also
    // sent.
    step_ = 200ms;
    const auto result = run(workflow(json::array({model("x.safetensors", "https://models.test/x", "loras"),
                                                  model("y.safetensors", "https://models.test/y", "loras"),
                                                  model("big.safetensors", "https://models.test/big", "loras")})));
    ASSERT_EQ(result["downloaded"].size(), 1u) << result.dump();

    const auto sent = events();
    ASSERT_GE(sent.size(), 3u);
    // Skipped models send no events but count as done in the batch. At the start of the third of
    // three files, batchPercent is (2 * 100 + 0) / 3, cut down to 66; at its end it is (2 * 100 +
    // 100) / 3, which is 100.
    EXPECT_EQ(sent.front(), json({{"runId", "run-1"}, {"fileName", "big.safetensors"}, {"fileIndex", 3}, {"fileCount", 3},
                                  {"downloaded", 0}, {"total", size}, {"percent", 0}, {"batchPercent", 66}}));
    EXPECT_EQ(sent.back()["percent"], 100);
    EXPECT_EQ(sent.back()["batchPercent"], 100);
    EXPECT_EQ(sent.back()["downloaded"], size);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        // The final event repeats 100 when the last piece's report already reached it.
        if (i + 1 < sent.size()) {
            // Strictly greater, so with a known size an event between the first and the last is
            // sent only when the whole percentage has moved, however much time has passed.
            EXPECT_GT(sent[i]["percent"], sent[i - 1]["percent"]) << "only a changed percentage";
        }
        EXPECT_FALSE(sent[i].contains("itemId"));
        EXPECT_EQ(sent[i]["total"], size);
    }
}

TEST_F(ModelDownloads, ProgressOfAnUnknownSize) {
    const std::string body(300'000, 'u');
    hosts_.set("models.test/u", GithubReply::shaped(GithubReply::Body::unsized, body));
    const fs::path flow = workflow(json::array({model("u.safetensors", "https://models.test/u", "loras")}));

    // A clock that stands still: only the first and the last event of the file go out.
    ASSERT_EQ(run(flow)["downloaded"].size(), 1u);
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    // There is no total key at all when the host does not announce a size; it is neither null nor
    // 0.
    EXPECT_EQ(sent[0], json({{"runId", "run-1"}, {"fileName", "u.safetensors"}, {"fileIndex", 1}, {"fileCount", 1},
                             {"downloaded", 0}, {"percent", 0}, {"batchPercent", 0}}));
    // Completion is reported as 100 percent even without a total, because the end of the body
    // settles it.
    EXPECT_EQ(sent[1], json({{"runId", "run-1"}, {"fileName", "u.safetensors"}, {"fileIndex", 1}, {"fileCount", 1},
                             {"downloaded", body.size()}, {"percent", 100}, {"batchPercent", 100}}));

    // Time passing: the pieces in between report at 0 percent without a total.
    fs::remove(folder("models/loras") / "u.safetensors");
    // Done without the lock, which is fine only because the first run has returned and no other is
    // going.
    events_.clear();
    step_ = 200ms;
    ASSERT_EQ(run(flow)["downloaded"].size(), 1u);
    sent = events();
    ASSERT_GE(sent.size(), 3u);
    // Leaves out the last event, the only one that may show 100 percent.
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["percent"], 0);
        EXPECT_FALSE(sent[i].contains("total"));
    }
    EXPECT_EQ(sent.back()["percent"], 100);
}

TEST_F(ModelDownloads, SidecarModelEntries) {
    hosts_.set("models.test/meta", GithubReply::of("meta"));
    hosts_.set("models.test/side", GithubReply::of("side"));
    // Of these five entries only one is downloaded. The first is dropped because its name equals a
    // metadata model's when case is ignored, and the last because its kind is not model; neither
    // leaves a trace in the result. The second and third are reported as skipped.
    const json sidecar = json::array({
        sidecar_entry("shared.safetensors", "model", "https://models.test/other", "loras"),  // named like metadata
        sidecar_entry("named-only", "model", "https://models.test/n", "checkpoints", "named.safetensors"),
        sidecar_entry("bad-target.safetensors", "model", "https://models.test/b", "../outside"),
        sidecar_entry(" side.safetensors ", "model", "https://models.test/side", "loras", "", sha_of("side")),
        sidecar_entry("pack.safetensors", "node", "https://models.test/pack", "loras"),
    });
    const auto result = run(workflow(json::array({model("Shared.safetensors", "https://models.test/meta", "loras")}), sidecar));

    ASSERT_EQ(result["downloaded"].size(), 2u) << result.dump();
    EXPECT_EQ(result["downloaded"][0]["name"], "Shared.safetensors");
    // The spaces around the name in the sidecar are gone, both in the report and in the file name
    // on disk.
    EXPECT_EQ(result["downloaded"][1]["name"], "side.safetensors");
    EXPECT_EQ(result["downloaded"][1]["targetPath"], (folder("models/loras") / "side.safetensors").string());
    ASSERT_EQ(result["skipped"].size(), 2u);
    EXPECT_EQ(result["skipped"][0]["name"], "named-only");
    // The file name is taken from name, not from fileName: "named-only" has no accepted extension,
    // and the usable "named.safetensors" beside it does not help.
    EXPECT_EQ(result["skipped"][0]["message"], "模型文件名不安全、扩展名不受支持或包含路径。");
    // A sidecar directory that is not acceptable counts as none given, so the message differs from
    // the one that "../x" gets when it comes from workflow metadata.
    EXPECT_EQ(result["skipped"][1]["message"], "模型元数据未提供 directory，不能自动下载。");
    // Metadata models are fetched before sidecar ones, and models.test/other is never asked, so
    // the duplicate was dropped rather than tried.
    EXPECT_EQ(requests(), (std::vector<std::string>{"models.test/meta", "models.test/side"}));
}

TEST(VerifiedDownload, FinalizeCommitsOnlyAVerifiedFileIntoAFreePlace) {
    test::ScratchDir dir;
    const fs::path temp = dir / "m.safetensors.part";
    const fs::path target = dir / "m.safetensors";
    const std::string digest = sha_of("body");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    test::write_text(temp, "body");
    // The third argument is the digest expected, or nullopt for none, and the fourth the one
    // computed for the file. A mismatch also removes the temporary file, which is why it is
    // written anew before each call.
    EXPECT_EQ(finalize_verified_download(temp, target, other_digest, digest).error(),
              "模型 SHA-256 校验不一致，临时文件已清理。");
    EXPECT_FALSE(exists_at(temp));
    EXPECT_FALSE(exists_at(target));

    test::write_text(temp, "body");
    ASSERT_TRUE(finalize_verified_download(temp, target, upper, digest));  // hex case does not matter
    EXPECT_EQ(read_text(target), "body");
    EXPECT_FALSE(exists_at(temp));

    test::write_text(temp, "again");
    // No digest is expected here, so the only thing in the way is the file left at the target by
    // the commit above. It must keep its content, and the new temporary file goes.
    EXPECT_EQ(finalize_verified_download(temp, target, std::nullopt, sha_of("again")).error(),
              "模型目标文件在下载期间已出现，未覆盖现有文件。");
    EXPECT_EQ(read_text(target), "body");
    EXPECT_FALSE(exists_at(temp));

    // A symlink to nothing still occupies the place. fs::exists follows links and would call this
    // path free, so the check has to look at the link itself.
    const fs::path dangling = dir / "dangling.safetensors";
    fs::create_symlink(dir / "nowhere", dangling);
    test::write_text(temp, "body");
    EXPECT_EQ(finalize_verified_download(temp, dangling, std::nullopt, digest).error(),
              "模型目标文件在下载期间已出现，未覆盖现有文件。");
    EXPECT_FALSE(exists_at(dir / "nowhere"));

    test::write_text(temp, "body");
    // The parent folder is missing, so the rename itself fails. Only the start of the message is
    // compared because the rest depends on the system's error text.
    const auto failed = finalize_verified_download(temp, dir / "no-folder" / "m.safetensors", std::nullopt, digest);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("无法完成模型文件原子改名：")) << failed.error();
    EXPECT_FALSE(exists_at(temp));
}

TEST(VerifiedDownload, WebPagesAreRefused) {
    const std::string page = "下载地址返回了网页而不是资源文件，请在原站手动处理。";
    struct Case {
        std::optional<std::string> content_type;
        bool refused;
    };
    // Only the media type counts: the part before the first semicolon, trimmed and compared
    // without case. " Text/HTML ; charset=utf-8" comes down to text/html and is refused,
    // "text/htmlx" is no match despite its beginning, and in "text/plain; text/html" the second
    // part is ignored.
    const std::vector<Case> cases{
        {"text/html", true},
        {" Text/HTML ; charset=utf-8", true},
        {"\tapplication/xhtml+xml", true},
        {"application/XHTML+XML;q=1", true},
        {"application/octet-stream", false},
        {"text/htmlx", false},
        {"text/plain; text/html", false},
        {"text/html\x01", false},        // not readable: as if absent
        {"text/html; x=\xc3\xa9", false},  // the same
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto answer = reject_web_page_content_type(c.content_type);
        // The answer holds an error when the page is refused, so a false answer has to go with
        // refused being true.
        EXPECT_EQ(!answer, c.refused) << c.content_type.value_or("<none>");
        if (!answer) {
            EXPECT_EQ(answer.error(), page);
        }
    }

    test::ScratchDir dir;
    test::FakeGithub hosts(dir.root());
    const ScopedPinnedAgentSeams seams(hosts.seams());
    hosts.set("models.test/file", GithubReply::of("bytes"));
    // A reply of the fake host carries "application/octet-stream".
    auto response = request_model_download(*platform::parse_url("https://models.test/file"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_TRUE(reject_web_page_response(*response));
}

// The command through the dispatcher, with the run registry of the program's state.
class WorkflowDependencyDownloadCommand : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_venv_tree(root_);
        // The listener runs on the downloading thread, so a Pause in it holds that download. Each
        // event is offered to every Pause, which picks out its own file by name. No settings are
        // written here, because one test needs the state before an import.
        commands_.runner().shell()->set_event_listener([this](const platform::headless::EmittedEvent& event) {
            if (event.name != "comfyui-download-progress") return;
            const json payload = json::parse(event.payload);
            for (Pause* pause : pauses_) pause->on_event(payload);
        });
    }
    fs::path workflow(const std::string& name, const json& models) const {
        return commands_.workflow_file(name, json{{"models", models}});
    }
    platform::Answer download(const fs::path& flow, const std::string& run_id) const {
        // The path is sent with quotes and spaces around it, so every call also relies on the
        // command stripping them, as with a pasted path.
        return commands_.call("download_comfyui_workflow_dependencies",
                              {{"path", "  \"" + flow.string() + "\" "}, {"runId", run_id}});
    }
    std::string cancel(const std::string& run_id) const {
        return commands_.call("cancel_comfyui_download", {{"runId", run_id}}).text;
    }

    test::ComfyUiCommands commands_;
    fs::path root_ = commands_.box() / "comfy";
    test::FakeGithub hosts_{commands_.box().dir().root()};
    ScopedPinnedAgentSeams seams_{hosts_.seams()};
    std::vector<Pause*> pauses_;  // set before the first download
};

TEST_F(WorkflowDependencyDownloadCommand, CommandLevelFailures) {
    const fs::path flow = workflow("flow.json", json::array());
    auto answer = download(flow, "r");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "尚未导入 ComfyUI。");

    commands_.write_settings(root_, 8188);
    // An empty model list is a success with nothing to do, not an error.
    answer = download(flow, "r");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["cancelled"], false);

    // Makes the work behind the command fail, which must come back as an error answer carrying the
    // reason, and must still take the run out of the registry.
    commands_.state().fail_blocking_work_for_test("boom");
    answer = download(flow, "r");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "ComfyUI 依赖下载线程异常：boom");
    EXPECT_EQ(cancel("r"), "false");  // every run above was unregistered
}

TEST_F(WorkflowDependencyDownloadCommand, CancelDuringTheThirdOfFive) {
    commands_.write_settings(root_, 8188);
    json models = json::array();
    for (const std::string name : {"a", "b", "c", "d", "e"}) {
        hosts_.set("models.test/" + name, GithubReply::of(std::string(70'000, name[0])));
        models.push_back(model(name + ".safetensors", "https://models.test/" + name, "loras"));
    }
    Pause pause("c.safetensors");
    // Set before the download starts, since the listener reads the list without a lock.
    pauses_ = {&pause};
    const fs::path flow = workflow("five.json", models);
    auto running = std::async(std::launch::async, [&] { return download(flow, "run-5"); });
    ASSERT_TRUE(pause.reached.wait_for(10s));
    // The run is held at the first event of c, the third file, so a and b are complete and the
    // request for c has been made. Cancelling now has to act inside a file, not just between two.
    EXPECT_EQ(cancel("run-5"), "true");
    pause.resume.open();
    const auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.text;

    const json result = json::parse(answer.text);
    ASSERT_EQ(result["downloaded"].size(), 2u) << answer.text;
    EXPECT_EQ(result["downloaded"][0]["name"], "a.safetensors");
    EXPECT_EQ(result["downloaded"][1]["name"], "b.safetensors");
    // A cancelled file is neither a failure nor a skip: c, d and e appear in no list, and only the
    // cancelled flag tells that the result is partial.
    EXPECT_EQ(result["skipped"], json::array());
    EXPECT_EQ(result["failed"], json::array());
    EXPECT_EQ(result["cancelled"], true);
    const fs::path loras = fs::canonical(root_ / "models/loras");
    for (const char* gone : {"c.safetensors", "c.safetensors.part", "d.safetensors", "e.safetensors"})
        EXPECT_FALSE(exists_at(loras / gone)) << gone;
    // The request for c went out before the cancel, while d and e were never asked for, so the
    // loop ends at the cancelled file.
    EXPECT_EQ(hosts_.targets(), (std::vector<std::string>{"models.test/a", "models.test/b", "models.test/c"}));

    EXPECT_EQ(cancel("run-5"), "false");  // the run has ended
    EXPECT_EQ(cancel("never-started"), "false");
}

// A second run under the same id replaces the first in the registry; the first one's end must
// not take the second one's entry away.
TEST_F(WorkflowDependencyDownloadCommand, TwoRunsWithOneId) {
    commands_.write_settings(root_, 8188);
    hosts_.set("models.test/a", GithubReply::of(std::string(70'000, 'a')));
    // The second run's body waits for the test after its first bytes.
    hosts_.set("models.test/b", GithubReply::shaped(GithubReply::Body::held, "first", 1 << 20));
    Pause first("a.safetensors");
    pauses_ = {&first};
    const fs::path flow_a = workflow("a.json", json::array({model("a.safetensors", "https://models.test/a", "loras")}));
    const fs::path flow_b = workflow("b.json", json::array({model("b.safetensors", "https://models.test/b", "loras")}));
    // Reads the flag now registered under the id, taking the state's lock for the lookup only. The
    // shared pointer itself serves as the identity of a run, as both runs have the same id.
    const auto registered = [this]() -> CancelFlag {
        auto runtime = commands_.state().runtime().lock();
        if (!runtime || !(*runtime)->download_runs.contains("dup")) return nullptr;
        return (*runtime)->download_runs.at("dup");
    };

    auto run_a = std::async(std::launch::async, [&] { return download(flow_a, "dup"); });
    ASSERT_TRUE(first.reached.wait_for(10s));
    const CancelFlag flag_a = registered();
    ASSERT_TRUE(flag_a);
    auto run_b = std::async(std::launch::async, [&] { return download(flow_b, "dup"); });
    // The first run is let go only after the second has taken over the entry. In the other order
    // the first would remove its own entry and the case under test would not arise.
    ASSERT_TRUE(test::eventually([&] { return registered() != flag_a; }));
    first.resume.open();
    const auto answer_a = run_a.get();
    ASSERT_TRUE(answer_a.ok) << answer_a.text;
    EXPECT_EQ(json::parse(answer_a.text)["downloadedCount"], 1);

    // Answers "true" only if the entry outlived the end of the first run. Had that run erased by
    // id alone, the lookup would find nothing and the second could no longer be cancelled.
    EXPECT_EQ(cancel("dup"), "true");  // reaches the run still going
    // Comes after the cancel, so the flag is already set when the body goes on and the second run
    // cannot complete first.
    hosts_.release_body();
    const auto answer_b = run_b.get();
    ASSERT_TRUE(answer_b.ok) << answer_b.text;
    EXPECT_EQ(json::parse(answer_b.text)["cancelled"], true);
    EXPECT_EQ(json::parse(answer_b.text)["downloadedCount"], 0);
    // The cancel reached the second run's flag alone; the flag of the replaced run was never set.
    EXPECT_FALSE(flag_a->load());
    EXPECT_EQ(cancel("dup"), "false");
}

TEST_F(WorkflowDependencyDownloadCommand, APoisonedStateAtTheEndReplacesTheResult) {
    commands_.write_settings(root_, 8188);
    hosts_.set("models.test/a", GithubReply::of("a"));
    Pause pause("a.safetensors");
    pauses_ = {&pause};
    const fs::path flow = workflow("a.json", json::array({model("a.safetensors", "https://models.test/a", "loras")}));
    auto running = std::async(std::launch::async, [&] { return download(flow, "p"); });
    ASSERT_TRUE(pause.reached.wait_for(10s));
    // Done while the download is held, so the run is already registered and only the step at its
    // end meets the broken lock. The error then takes the place of a result that was otherwise a
    // success.
    commands_.state().runtime().poison_for_test();
    pause.resume.open();
    const auto answer = running.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "ComfyUI 运行时状态锁已损坏。");
    // The download itself went through before the registry was found broken.
    EXPECT_TRUE(fs::exists(root_ / "models/loras/a.safetensors"));
}

}  // namespace
