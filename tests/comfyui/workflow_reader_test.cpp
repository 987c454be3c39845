#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/workflow_documents.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

void write_workflow_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ReadWorkflowDocument, EachCheckInOrderAsATable) {
    vantorel::test::ScratchDir dir;
    const json demo = json::parse(R"({"3":{"class_type":"KSampler","inputs":{}}})");
    write_workflow_file(dir / "flows" / "demo.JSON", demo.dump());
    write_workflow_file(dir / "flows" / "demo.json", demo.dump());
    write_workflow_file(dir / "flows" / "demo.json5", demo.dump());
    write_workflow_file(dir / "flows" / "demo", demo.dump());
    write_workflow_file(dir / "flows" / ".json", demo.dump());
    fs::create_symlink(dir / "flows" / "demo.json", dir / "flows" / "link.json");
    fs::create_directories(dir / "folder" / "demo.json");
    write_workflow_file(dir / "bom.json", "\xEF\xBB\xBF{}");
    write_workflow_file(dir / "two.json", "{} {}");
    write_workflow_file(dir / "spaced.json", " \r\n\t{\"a\":1} \n");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // no writer: must not block
    // Exactly the ceiling: an object padded with spaces.
    std::string full = R"({"a":1})";
    full.resize(max_workflow_file_bytes, ' ');
    write_workflow_file(dir / "full.json", full);

    struct Case {
        std::string path;
        std::string answer;  // "parsed", the message, or its beginning when it ends in "："
    };
    const Case cases[] = {
        {(dir / "flows" / "demo.JSON").string(), "parsed"},
        {"flows/demo.json", "工作流路径必须使用绝对路径。"},
        {"", "工作流路径必须使用绝对路径。"},
        {"~/flows/demo.json", "工作流路径必须使用绝对路径。"},
        {(dir / "flows" / "demo.json5").string(), "只有 JSON 工作流可以直接提交运行。"},
        {(dir / "flows" / "demo").string(), "只有 JSON 工作流可以直接提交运行。"},
        {(dir / "flows" / ".json").string(), "只有 JSON 工作流可以直接提交运行。"},
        {(dir / "flows" / "missing.json").string(), "无法读取工作流："},
        {(dir / "flows" / "link.json").string(), "工作流路径是符号链接，已拒绝读取。"},
        {(dir / "folder" / "demo.json").string(), "工作流路径不是文件。"},
        {(dir / "full.json").string(), "parsed"},
        {(dir / "bom.json").string(), "工作流 JSON 无效："},
        {(dir / "two.json").string(), "工作流 JSON 无效："},
        {(dir / "spaced.json").string(), "parsed"},
        {(dir / "pipe.json").string(), "工作流 JSON 无效："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto read = read_workflow_document(c.path);
        if (c.answer.ends_with("：")) {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().starts_with(c.answer)) << read.error();
            EXPECT_GT(read.error().size(), c.answer.size());  // the cause follows
        } else {
            EXPECT_EQ(read ? std::string("parsed") : read.error(), c.answer);
        }
    }
    EXPECT_EQ(read_workflow_document((dir / "flows" / "demo.JSON").string()), demo);
    EXPECT_EQ(read_workflow_document((dir / "spaced.json").string()), json::parse(R"({"a":1})"));
}

TEST(ReadWorkflowDocument, TheCeilingIsTestedBeforeAnyByteIsRead) {
    vantorel::test::ScratchDir dir;
    const fs::path sparse = dir / "big.json";
    write_workflow_file(sparse, "{}");
    fs::resize_file(sparse, max_workflow_file_bytes + 1);  // sparse: nothing written
    int reads = 0;
    const WorkflowFileReader counting = [&](const fs::path& path, std::uint64_t max_bytes) {
        ++reads;
        return read_workflow_file_bytes(path, max_bytes);
    };
    const std::string too_large = "工作流文件超过 16 MB 安全上限。";
    EXPECT_EQ(read_workflow_document(sparse.string(), counting), std::unexpected(too_large));
    EXPECT_EQ(reads, 0);

    // A file that grew after it was examined is held to the same ceiling.
    const fs::path small = dir / "small.json";
    write_workflow_file(small, "{}");
    const WorkflowFileReader growing = [&](const fs::path&, std::uint64_t max_bytes) {
        ++reads;
        return std::expected<std::string, std::error_code>(std::string(max_bytes + 1, ' '));
    };
    EXPECT_EQ(read_workflow_document(small.string(), growing), std::unexpected(too_large));
    EXPECT_EQ(reads, 1);

    // The reader itself stops one byte past the ceiling it is given.
    const auto bytes = read_workflow_file_bytes(sparse, 10);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 11u);
}

TEST(CanvasNodes, ModesAndNotes) {
    const struct {
        const char* node;
        bool inactive;
    } modes[] = {
        {R"({"mode":4})", true},     {R"({"mode":2})", true},    {R"({"mode":4.0})", false},
        {R"({"mode":"4"})", false},  {R"({})", false},           {R"({"mode":0})", false},
        {R"({"mode":-4})", false},   {R"({"mode":null})", false}, {R"(4)", false},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(is_inactive_node(json::parse(c.node)), c.inactive);
    }
    EXPECT_TRUE(is_note_node("Note"));
    EXPECT_TRUE(is_note_node("MarkdownNote"));
    EXPECT_FALSE(is_note_node("note"));
    EXPECT_FALSE(is_note_node("Markdown Note"));
    EXPECT_FALSE(is_note_node("Reroute"));
}

}  // namespace
