// The reorganisation commands through the dispatcher: the request checks, the output folder, the
// locks and the busy flag while a run goes on, cancellation, the clean-up after a failed run, the
// preview, the output-folder picker and the undo, with the fake Blender (scenario "reorganize")
// over a library whose Blender assets come from files in <workspace>/Library/.blender-assets.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bulk_operation.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_library/blender_reorganization.hpp"
#include "dcc/blender_library/blender_reorganization_commands.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "dcc/blender_library_history.hpp"
#include "dcc/dcc_states.hpp"
#include "library/blender_asset_records.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_states.hpp"
#include "library/store/record_store.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_records.hpp"
#include "records/blender_records.hpp"
#include "support/command_runner.hpp"
#include "support/eventually.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
namespace lib = vantorel::library;
using nlohmann::json;
using platform::Answer;
using test::blender_record;
using test::ScratchDir;

Answer failure(const std::string& message) { return Answer::failure(message); }

// The busy flag is clear and BlenderLibraryJobLock free.
void expect_idle() {
    EXPECT_FALSE(base::library_bulk_operation_active().load());
    EXPECT_TRUE(dcc::blender_library_job_lock().try_lock().has_value());
}

class BlenderReorganizationCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = sandbox_.make_workspace("blender");
        shared_ = sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        assets_ = dcc::blender_assets_dir(ws_);
        one_ = assets_ / "src" / "one.blend";
        two_ = assets_ / "src" / "two.blend";
        three_ = assets_ / "src" / "three.blend";
        test::use_fake_blender(dir_.root());
        env().set("FAKE_BLENDER_SCENARIO", "reorganize");
        env().set("FAKE_BLENDER_RECORD", (dir_ / "record").string());
        env().unset("FAKE_BLENDER_RESULT");
        env().unset("FAKE_BLENDER_LATCH");
        reset();
    }
    void TearDown() override {
        vantorel::dcc::set_blender_reorganization_seams_for_test(std::nullopt);
        vantorel::dcc::set_blender_undo_seams_for_test(std::nullopt);
        test::forget_blender_program();
    }

    // The sources and both libraries as at the start, no history, no output or recovery folder.
    void reset() {
        fs::remove_all(assets_);
        fs::remove_all(history_dir());
        fs::remove_all(dir_ / "record");
        ScratchDir::write_at(one_, "ONE");
        ScratchDir::write_at(two_, "TWO");
        ScratchDir::write_at(three_, "THREE");
        auto hdr = blender_record("hdr", "Sky", ScratchDir::write_at(assets_ / "src" / "sky.blend", "SKY"), "World");
        hdr.asset_type = "hdr";
        auto lost = blender_record("lost", "Lost", dir_ / "gone.blend", "Gone");
        const std::vector<LocalResourceFile> workspace = {
            blender_record("a", "Alpha", one_, "Chair", "Wood"), blender_record("b", "Beta", one_, "Table", "Wood"),
            blender_record("c", "Gamma", two_, "Lamp"),          blender_record("keep", "Other", two_, "Sofa"),
            test::make_record("plain"),                          lost,
            hdr};
        auto rock = blender_record("sh", "Rock", three_, "Rock");
        rock.category = "贴图";
        ASSERT_TRUE(lib::replace_library_resource_records(ws_, workspace));
        ASSERT_TRUE(lib::replace_library_resource_records(shared_, {rock}));
        lib::invalidate_library_caches(ws_);
        lib::invalidate_library_caches(shared_);
    }

    test::ScopedEnv& env() { return sandbox_.config().env(); }
    fs::path history_dir() const { return dcc::blender_library_history_dir(ws_); }

    const test::CommandRunner& runner() {
        if (!runner_) runner_.emplace([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::dcc::register_blender_library_commands(registry); });
        return *runner_;
    }
    Answer call(const std::string& command, const json& args) { return runner().call(command, args); }

    static json request(std::vector<std::string> ids, const std::string& name = "m", const std::string& mode = "merge") {
        return {{"resourceIds", std::move(ids)}, {"name", name}, {"mode", mode}, {"runId", "run-1"}};
    }
    // A successful reorganisation's answer.
    json reorganize(const json& args) {
        const auto answer = call("reorganize_blender_assets", args);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json::object();
    }
    // The output folder of the last job the fake Blender ran.
    fs::path last_output_folder() const {
        const auto job = json::parse(ScratchDir::read(dir_ / "record" / "job.json"));
        return fs::path(job["groups"][0]["output"].get<std::string>()).parent_path();
    }

    LocalResourceFile row(const std::string& id) {
        lib::invalidate_library_caches(ws_);
        lib::invalidate_library_caches(shared_);
        const auto rows = lib::list_active_resource_records();
        const auto found = std::ranges::find(rows, id, &LocalResourceFile::resource_id);
        EXPECT_NE(found, rows.end()) << id;
        return found == rows.end() ? LocalResourceFile{} : *found;
    }
    BlenderLibraryHistory entry(const std::string& id) const {
        auto read = vantorel::json::from_text<BlenderLibraryHistory>(ScratchDir::read(history_dir() / (id + ".json")));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(BlenderLibraryHistory{});
    }
    void write_entry(const BlenderLibraryHistory& history) const {
        ASSERT_TRUE(dcc::write_blender_library_history(history_dir() / (history.id + ".json"), history));
    }

    test::LibrarySandbox sandbox_{"blender"};
    ScratchDir dir_;
    fs::path ws_, shared_, assets_, one_, two_, three_;
    std::optional<test::CommandRunner> runner_;
};

// ---------------------------------------------------------------------------------------------
// Request checks

TEST_F(BlenderReorganizationCommands, RefusesABadRequestAndLeavesNothingBehind) {
    const fs::path file = ScratchDir::write_at(dir_ / "file.txt", "x");
    auto with_output = [](json args, const json& output) {
        args["outputDirectory"] = output;
        return args;
    };
    const std::string unclear = "请重新导入识别后，选择有明确来源的 Blender 资产。";
    struct Case {
        const char* name;
        json args;
        std::string message;
        bool migrating = false;
        bool max_workspace = false;
    };
    const std::vector<Case> cases = {
        {"root migration", request({"a"}), "资料目录正在迁移，请完成后重试。", true},
        {"max workspace", request({"a"}), "请切换到 Blender 工作区。", false, true},
        {"unknown mode", request({"a"}, "m", "split"), "请选择合并或拆分方式。"},
        {"81 characters", request({"a"}, std::string(81, 'n')), "请输入不超过 80 字的文件名称。"},
        {"81 wide characters", request({"a"}, [] {
             std::string name;
             for (int i = 0; i < 81; ++i) name += "名";
             return name;
         }()),
         "请输入不超过 80 字的文件名称。"},
        {"spaces only", request({"a"}, "   "), "请输入不超过 80 字的文件名称。"},
        {"79 with a space at each end", request({"a"}, " " + std::string(79, 'n') + " "), "请输入不超过 80 字的文件名称。"},
        {"no id", request({}), "请先选择 Blender 资产。"},
        {"unknown id", request({"a", "nope"}), unclear},
        {"no Blender asset", request({"plain"}), unclear},
        {"missing blend file", request({"lost"}), unclear},
        {"mixed asset types", request({"a", "hdr"}), "请选择同一类别的 Blender 资产。"},
        {"missing output folder", with_output(request({"a"}), (dir_ / "nowhere").string()), "保存位置不存在。"},
        {"output folder is a file", with_output(request({"a"}), file.string()), "请选择文件夹作为保存位置。"},
    };
    lib::invalidate_library_caches(ws_);
    const auto before = lib::list_active_resource_records();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<lib::LibraryMigrationLock::ExclusiveHold> migration;
        if (c.migrating) {
            auto held = lib::library_migration_lock().try_lock();
            ASSERT_TRUE(held);
            migration.emplace(std::move(*held));
        }
        if (c.max_workspace) sandbox_.set_active_workspace("max");
        EXPECT_EQ(call("reorganize_blender_assets", c.args), failure(c.message));
        sandbox_.set_active_workspace("blender");
        migration.reset();
        expect_idle();
        EXPECT_FALSE(fs::exists(dir_ / "record" / "job.json"));  // Blender never started
        EXPECT_FALSE(fs::exists(history_dir()));
        EXPECT_FALSE(fs::exists(assets_ / "organized"));
        EXPECT_EQ(lib::list_active_resource_records(), before);
    }
}

TEST_F(BlenderReorganizationCommands, AcceptsEightyCharactersRepeatedIdsAndASharedRecord) {
    std::string name;
    for (int i = 0; i < 80; ++i) name += "名";
    const auto answer = reorganize(request({"sh", "a", "a"}, name));
    const std::string id = answer["id"];
    ASSERT_EQ(answer["changedCount"], 2);
    // The id is "<seconds>-<n>" and names the default output folder.
    const auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_GT(std::stoull(id.substr(0, dash)), 1700000000u);
    EXPECT_EQ(id.find_first_not_of("0123456789", dash + 1), std::string::npos);
    const fs::path output = assets_ / "organized" / id / (name + ".blend");
    EXPECT_EQ(answer["outputPaths"], json::array({output.string()}));
    // The selection keeps the library's order: the workspace's record first.
    const auto job = json::parse(ScratchDir::read(dir_ / "record" / "job.json"));
    EXPECT_EQ(job["groups"][0]["assets"][0]["resourceId"], "a");
    EXPECT_EQ(job["groups"][0]["assets"][1]["resourceId"], "sh");
    // The shared record stays in the shared library, pointing at the new file.
    lib::invalidate_library_caches(shared_);
    const auto shared_rows = lib::load_library_resource_records(shared_);
    ASSERT_EQ(shared_rows.size(), 1u);
    EXPECT_EQ(shared_rows[0].file_path, output.string());
    EXPECT_EQ(row("a").file_path, output.string());
    expect_idle();
}

TEST_F(BlenderReorganizationCommands, ChoosesTheOutputFolderAndTheImportMode) {
    fs::create_directories(dir_ / "chosen" / "sub");
    const fs::path chosen = fs::canonical(dir_ / "chosen");
    struct Case {
        const char* name;
        std::optional<json> output;  // none: the key is left out
        bool outside;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false},
        {"null", json(nullptr), false},
        {"spaces", json("   "), false},
        {"chosen folder", json((dir_ / "chosen" / "sub" / "..").string()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = request({"a"}, " a/b ");
        if (c.output) args["outputDirectory"] = *c.output;
        const auto answer = reorganize(args);
        const std::string id = answer.value("id", "");
        const fs::path folder = c.outside ? chosen / ("a_b-" + id) : assets_ / "organized" / id;
        EXPECT_EQ(answer["outputPaths"], json::array({(folder / "a_b.blend").string()}));
        const auto record = row("a");
        EXPECT_EQ(record.asset_directory, folder.string());
        EXPECT_EQ(record.import_mode, c.outside ? "link" : "managed");
    }
}

// ---------------------------------------------------------------------------------------------
// A run in progress

TEST_F(BlenderReorganizationCommands, ARunningReorganizationHoldsTheLibraryBusy) {
    const fs::path latch = dir_ / "latch";
    env().set("FAKE_BLENDER_LATCH", latch.string());
    EXPECT_EQ(call("cancel_blender_library_operation", {{"runId", "run-1"}}), Answer::success("null"));  // none runs

    auto running = runner().shell()->invoke("main", "reorganize_blender_assets", request({"a", "b"}));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(latch.string() + ".waiting"); }));
    EXPECT_TRUE(base::library_bulk_operation_active().load());
    EXPECT_FALSE(dcc::blender_library_job_lock().try_lock().has_value());
    EXPECT_EQ(call("reorganize_blender_assets", request({"c"})), failure("已有 Blender 资产操作正在进行。"));
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", "1-1"}}), failure("请等待当前资产操作完成。"));
    EXPECT_EQ(call("cancel_blender_library_operation", {{"runId", "run-2"}}), Answer::success("null"));
    EXPECT_EQ(call("cancel_blender_library_operation", {{"runId", "RUN-1"}}), Answer::success("null"));

    // A scan that has to run Blender waits for the reorganisation.
    std::atomic<bool> scanned{false};
    std::thread scan([&] {
        (void)dcc::scan_blend_library_assets(two_, "model");  // its answer does not matter here
        scanned.store(true);
    });
    EXPECT_FALSE(running.answer().has_value());
    EXPECT_FALSE(scanned.load());
    ScratchDir::write_at(latch, "");
    const auto outcome = running.wait();
    scan.join();
    ASSERT_TRUE(outcome.answer.ok) << outcome.answer.text;
    EXPECT_EQ(json::parse(outcome.answer.text)["changedCount"], 2);
    expect_idle();
}

TEST_F(BlenderReorganizationCommands, CancellingTheRunningIdEndsTheRun) {
    const fs::path latch = dir_ / "latch";
    env().set("FAKE_BLENDER_LATCH", latch.string());
    lib::invalidate_library_caches(ws_);
    const auto before = lib::list_active_resource_records();
    auto running = runner().shell()->invoke("main", "reorganize_blender_assets", request({"a", "b"}));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(latch.string() + ".waiting"); }));
    EXPECT_EQ(call("cancel_blender_library_operation", {{"runId", "run-1"}}), Answer::success("null"));
    EXPECT_EQ(running.wait().answer, failure("操作已取消。"));
    expect_idle();
    EXPECT_FALSE(fs::exists(last_output_folder()));
    lib::invalidate_library_caches(ws_);
    EXPECT_EQ(lib::list_active_resource_records(), before);
    // Nothing is registered any more.
    auto registry = lib::blender_library_run_registry().lock();
    ASSERT_TRUE(registry);
    EXPECT_FALSE((*registry)->has_value());
}

// ---------------------------------------------------------------------------------------------
// Clean-up after a failed run

TEST_F(BlenderReorganizationCommands, RemovesTheOutputFolderOnlyWhenTheLibraryIsUnchanged) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"job result refused",
         [this] { env().set("FAKE_BLENDER_RESULT", R"({"outputs":[]})"); },
         "输出资产数量校验未通过。", false},
        {"commit write failed after the replacement",
         [] {
             vantorel::dcc::BlenderReorganizationSeams seams;
             seams.write_history = [](const fs::path& path,
                                      const BlenderLibraryHistory& history) -> std::expected<void, std::string> {
                 if (history.committed) return std::unexpected(std::string("No space left on device"));
                 return dcc::write_blender_library_history(path, history);
             };
             vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
         },
         "No space left on device", true},
        {"replacement stored but reported failed",
         [] {
             vantorel::dcc::BlenderReorganizationSeams seams;
             seams.replace_records = [](const base::LibraryContext& context,
                                        const std::vector<LocalResourceFile>& records) -> std::expected<void, std::string> {
                 if (auto stored = lib::replace_resource_records_by_library(context, records); !stored) return stored;
                 return std::unexpected(std::string("提交资源索引失败：disk I/O error"));
             };
             vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
         },
         "提交资源索引失败：disk I/O error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        env().unset("FAKE_BLENDER_RESULT");
        vantorel::dcc::set_blender_reorganization_seams_for_test(std::nullopt);
        c.arrange();
        EXPECT_EQ(call("reorganize_blender_assets", request({"a", "b"})), failure(c.message));
        const fs::path folder = last_output_folder();
        EXPECT_EQ(fs::exists(folder / "m.blend"), c.kept);
        EXPECT_EQ(fs::exists(folder), c.kept);
        expect_idle();
    }
}

TEST_F(BlenderReorganizationCommands, APoisonedRegistryAnswersItsMessageAndKeepsTheOutputs) {
    // The registry stays poisoned for the rest of a process, so this runs in a child process.
    const auto child = [this] {
            env().set("FAKE_BLENDER_RESULT", R"({"outputs":[]})");
            vantorel::dcc::BlenderReorganizationSeams seams;
            seams.after_job = [] { lib::blender_library_run_registry().poison_for_test(); };
            vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
            vantorel::dcc::BlenderReorganizationRequest request{{"a", "b"}, "m", "merge", "run-1", std::nullopt};
            const auto answer = vantorel::dcc::start_blender_reorganization(request, nullptr);
            const bool refused = !answer && answer.error() == "操作状态不可用。";
            const bool kept = fs::exists(last_output_folder() / "m.blend");
            const bool idle = !base::library_bulk_operation_active().load() &&
                              dcc::blender_library_job_lock().try_lock().has_value();
            const bool cancel_refused = vantorel::dcc::cancel_blender_library_operation("run-1") ==
                                        std::expected<void, std::string>(std::unexpected(std::string("操作状态不可用。")));
            std::_Exit(refused && kept && idle && cancel_refused ? 0 : 1);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Preview

TEST_F(BlenderReorganizationCommands, PreviewListsEachSourceOnceWithoutWriting) {
    // A linked record inside the asset folder, a record outside it that the max workspace also
    // names, and c whose file "keep" still uses.
    const fs::path linked = ScratchDir::write_at(assets_ / "src" / "linked.blend", "L");
    const fs::path loose = ScratchDir::write_at(ws_ / "loose" / "loose.blend", "O");
    auto link_record = blender_record("l", "Linked", linked, "Rock");
    link_record.import_mode = "link";
    test::store_records(ws_, {link_record, blender_record("o", "Loose", loose, "Tree")});
    const fs::path max = sandbox_.make_workspace("max");
    test::store_records(max, {blender_record("m1", "Max", loose, "Tree")});
    lib::invalidate_library_caches(ws_);
    const auto current = lib::list_active_resource_records();

    const std::vector<std::string> ids = {"o", "c", "b", "l", "a", "b"};
    const auto answer = call("preview_blender_asset_selection", {{"resourceIds", ids}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto preview = json::parse(answer.text);

    json assets = json::array();
    std::vector<std::string> order;
    for (const auto& record : current) {
        if (std::ranges::find(ids, record.resource_id) == ids.end()) continue;
        assets.push_back(vantorel::json::to_value(record));
        if (std::ranges::find(order, record.file_path) == order.end()) order.push_back(record.file_path);
    }
    EXPECT_EQ(preview["assets"], assets);
    struct Source {
        int count;
        bool still_used, external;
    };
    const std::map<std::string, Source> expected = {
        {one_.string(), {2, false, false}},
        {two_.string(), {1, true, false}},  // "keep" is not selected
        {linked.string(), {1, false, true}},
        {loose.string(), {1, true, true}},  // the max workspace names it
    };
    json sources = json::array();
    for (const auto& path : order) {
        const auto& source = expected.at(path);
        sources.push_back({{"path", path},
                           {"selectedCount", source.count},
                           {"stillUsed", source.still_used},
                           {"external", source.external}});
    }
    EXPECT_EQ(preview["sources"], sources);

    EXPECT_FALSE(fs::exists(history_dir()));
    EXPECT_FALSE(fs::exists(assets_ / "organized"));
    lib::invalidate_library_caches(ws_);
    EXPECT_EQ(lib::list_active_resource_records(), current);

    EXPECT_EQ(call("preview_blender_asset_selection", {{"resourceIds", json::array()}}),
              failure("请先选择 Blender 资产。"));
    sandbox_.set_active_workspace("max");
    EXPECT_EQ(call("preview_blender_asset_selection", {{"resourceIds", {"a"}}}), failure("请切换到 Blender 工作区。"));
}

TEST_F(BlenderReorganizationCommands, OutputFolderPicker) {
    auto& shell = *runner().shell();
    shell.push_folder_answer(std::optional<std::string>("/srv/资产 库"));
    shell.push_folder_answer(std::optional<std::string>());
    shell.push_folder_answer(std::unexpected(std::string("无法读取所选文件夹路径。")));
    EXPECT_EQ(call("select_blender_asset_output_directory", json::object()), Answer::success(R"("/srv/资产 库")"));
    EXPECT_EQ(call("select_blender_asset_output_directory", json::object()), Answer::success("null"));
    EXPECT_EQ(call("select_blender_asset_output_directory", json::object()), failure("无法读取所选文件夹路径。"));
    EXPECT_EQ(shell.picker_titles(), std::vector<std::string>(3, "选择新资产文件的保存位置"));
}

// ---------------------------------------------------------------------------------------------
// Undo

TEST_F(BlenderReorganizationCommands, UndoRestoresSourcesAndRecordsOnce) {
    const auto answer = reorganize(request({"a", "b"}));
    const std::string id = answer["id"];
    const fs::path recovered = assets_ / "recovery" / id / "1-one.blend";
    ASSERT_TRUE(fs::exists(recovered));
    ASSERT_FALSE(fs::exists(one_));
    const auto original = entry(id).original;

    // What the user changed after the reorganisation survives the undo.
    auto edited = row("a");
    edited.title = "Renamed";
    edited.tags = {"new", "tags"};
    edited.favorite = true;
    edited.subcategory = "Metal";
    test::store_records(ws_, {edited});
    edited = row("a");  // as the library keeps it

    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}), Answer::success("null"));
    EXPECT_EQ(ScratchDir::read(one_), "ONE");
    EXPECT_FALSE(fs::exists(recovered));
    EXPECT_TRUE(fs::exists(answer["outputPaths"][0].get<std::string>()));  // outputs stay
    for (auto expected : original) {
        SCOPED_TRACE(expected.resource_id);
        if (expected.resource_id == "a") {
            expected.title = edited.title;
            expected.tags = edited.tags;
            expected.favorite = edited.favorite;
            expected.section = edited.section;
            expected.subcategory = edited.subcategory;
        }
        EXPECT_EQ(vantorel::json::to_value(row(expected.resource_id)), vantorel::json::to_value(expected));
    }
    const auto undone = entry(id);
    EXPECT_TRUE(undone.committed && undone.undone);
    EXPECT_EQ(call("blender_asset_reorganization_history", json::object()), Answer::success("[]"));

    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}), failure("这次操作已经撤销或尚未完成。"));
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", "../" + id}}), failure("操作记录无效。"));
    expect_idle();
}

TEST_F(BlenderReorganizationCommands, UndoesAnEntryWhoseCommitWasNeverWritten) {
    const std::string id = reorganize(request({"a", "b"}))["id"];
    auto history = entry(id);
    history.committed = false;
    write_entry(history);
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}), Answer::success("null"));
    const auto after = entry(id);
    EXPECT_TRUE(after.committed);
    EXPECT_TRUE(after.undone);
    EXPECT_EQ(row("a").file_path, one_.string());
}

TEST_F(BlenderReorganizationCommands, UndoRefusesWhenTheLibraryOrTheFilesMovedOn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id, const fs::path& recovered)> arrange;
        std::string message;
        bool migrating = false;
    };
    const std::vector<Case> cases = {
        {"recovered file edited", [](auto&, const fs::path& recovered) { std::ofstream(recovered, std::ios::app) << "+"; },
         "旧文件已经发生变化，请先确认文件内容后再撤销。"},
        {"file at the old place", [this](auto&, auto&) { ScratchDir::write_at(one_, "NEW"); },
         "原位置已存在文件，无法恢复：" + one_.string()},
        {"dangling link at the old place", [this](auto&, auto&) { fs::create_symlink(dir_ / "nowhere", one_); },
         "原位置已存在文件，无法恢复：" + one_.string()},
        {"record removed",
         [this](auto&, auto&) {
             auto rows = lib::load_library_resource_records(ws_);
             std::erase_if(rows, [](const LocalResourceFile& record) { return record.resource_id == "a"; });
             ASSERT_TRUE(lib::replace_library_resource_records(ws_, rows));
         },
         "部分资产已经移除，无法撤销。"},
        {"record points elsewhere",
         [this](auto&, auto&) {
             auto moved = row("b");
             moved.datablock = "Table.002";
             test::store_records(ws_, {moved});
         },
         "部分资产来源已经改变，无法撤销。"},
        {"never reached the library",
         [this](const std::string& id, auto&) {
             auto history = entry(id);
             history.committed = false;
             history.updated[0].file_path = "/elsewhere.blend";
             write_entry(history);
         },
         "这次操作已经撤销或尚未完成。"},
        {"root migration", [](auto&, auto&) {}, "资料目录正在迁移，请完成后重试。", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string id = reorganize(request({"a", "b"}))["id"];
        const fs::path recovered = assets_ / "recovery" / id / "1-one.blend";
        c.arrange(id, recovered);
        lib::invalidate_library_caches(ws_);
        const auto rows_before = lib::load_library_resource_records(ws_);
        std::optional<lib::LibraryMigrationLock::ExclusiveHold> migration;
        if (c.migrating) {
            auto held = lib::library_migration_lock().try_lock();
            ASSERT_TRUE(held);
            migration.emplace(std::move(*held));
        }
        EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}), failure(c.message));
        migration.reset();
        EXPECT_TRUE(fs::exists(recovered));  // nothing moved
        EXPECT_FALSE(entry(id).undone);
        lib::invalidate_library_caches(ws_);
        EXPECT_EQ(lib::load_library_resource_records(ws_), rows_before);
        expect_idle();
    }
}

TEST_F(BlenderReorganizationCommands, UndoChecksALinkedSourceInPlace) {
    const fs::path linked = ScratchDir::write_at(dir_ / "linked" / "linked.blend", "L");
    auto link_record = blender_record("l", "Linked", linked, "Rock");
    link_record.import_mode = "link";
    test::store_records(ws_, {link_record});
    const auto answer = reorganize(request({"l"}));
    EXPECT_EQ(answer["notices"], json::array({"linked.blend 已无资产在管理器中使用，外部文件已保留。"}));
    const std::string id = answer["id"];
    EXPECT_TRUE(entry(id).recycled.empty());
    std::ofstream(linked, std::ios::app) << "edited";
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}),
              failure("旧文件已经发生变化，请先确认文件内容后再撤销。"));
    EXPECT_FALSE(entry(id).undone);
}

TEST_F(BlenderReorganizationCommands, AnUndoStoppedHalfwayCanBeRepeated) {
    const std::string id = reorganize(request({"a", "b", "c", "keep"}))["id"];
    const auto recycled = entry(id).recycled;
    ASSERT_EQ(recycled.size(), 2u);
    vantorel::dcc::BlenderUndoSeams seams;
    seams.move_back = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
        if (from == recycled[1].second) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
        return base::rename_no_replace(from, to);
    };
    vantorel::dcc::set_blender_undo_seams_for_test(seams);
    const auto moved_on = row("a");
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}),
              failure(base::error_text(std::make_error_code(std::errc::device_or_resource_busy))));
    EXPECT_TRUE(fs::exists(recycled[0].first));
    EXPECT_FALSE(fs::exists(recycled[1].first));
    EXPECT_FALSE(entry(id).undone);
    EXPECT_EQ(row("a"), moved_on);

    vantorel::dcc::set_blender_undo_seams_for_test(std::nullopt);
    EXPECT_EQ(call("undo_blender_asset_reorganization", {{"id", id}}), Answer::success("null"));
    EXPECT_EQ(ScratchDir::read(two_), "TWO");
    EXPECT_EQ(row("c").file_path, two_.string());
    EXPECT_TRUE(entry(id).undone);
}

}  // namespace
