#include "account/message_images.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/register_commands.hpp"
#include "base/base64_text.hpp"
#include "base/file_io.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using nlohmann::json;
using vantorel::test::CommandRunner;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

class MessageImages : public ::testing::Test {
protected:
    MessageImages() { sandbox.env().set("VANTOREL_MESSAGES_DIR", messages().string()); }

    fs::path messages() const { return sandbox.root() / "messages"; }
    fs::path images() const { return messages() / "message-images"; }

    platform::Answer save(const std::string& name, const std::string& mime, const std::string& base64) const {
        return runner.call("message_image_save", {{"name", name}, {"mime", mime}, {"base64Value", base64}});
    }
    platform::Answer call(const std::string& command, const std::string& name) const {
        return runner.call(command, {{"name", name}});
    }
    // The names in the image folder.
    std::vector<std::string> stored() const {
        std::vector<std::string> names;
        if (fs::exists(images()))
            for (const auto& entry : fs::directory_iterator(images())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ConfigSandbox sandbox;
    CommandRunner runner{account::register_commands};
};

const std::string png_bytes = "\x89PNG\r\n\x1a\nIHDR-some-image-bytes";

TEST_F(MessageImages, SaveNamesTheFileAndChecksTypeDataAndSize) {
    const std::string data = base::encode_base64(png_bytes);
    struct Case {
        std::string name;
        std::string mime;
        std::string base64;
        bool ok;
        std::string answer;  // the stored name, or the message
    };
    const std::vector<Case> cases{
        {"photos/holiday.final.PNG", "image/png", data, true, "holiday.png"},
        {"", "image/jpeg", data, true, "image.jpg"},
        {"照片", "image/gif", data, true, "image.gif"},
        {"C:\\Users\\kai\\猫 cat-1_x!.webp", "image/webp", data, true, "cat-1_x.webp"},
        {std::string(60, 'a') + ".png", "image/png", data, true, std::string(48, 'a') + ".png"},
        {"..", "image/png", data, true, "image.png"},
        {"a", "image/jpg", data, false, "仅支持 PNG、JPG、WebP 或 GIF 图片"},
        {"a", "image/bmp", data, false, "仅支持 PNG、JPG、WebP 或 GIF 图片"},
        {"a", "image/png", "data:image/png;base64," + data, false, "图片数据无效：Invalid symbol 58, offset 4."},
        {"a", "image/png", "QUJDREVGRw", false, "图片数据无效：Invalid padding"},
        {"a", "image/png", "QUJDREVGR\nw==", false, "图片数据无效：Invalid symbol 10, offset 9."},
        {"a", "image/png", "QUJDREVGRx==", false, "图片数据无效：Invalid last symbol 120, offset 9."},
        {"b", "image/png", "  \t" + data + "\n ", true, "b.png"},
        {"a", "image/png", base::encode_base64(std::string(7, 'x')), false, "单张图片不能超过 10 MB"},
        {"a", "image/png", base::encode_base64(std::string(account::max_message_image_bytes + 1, 'x')), false,
         "单张图片不能超过 10 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.mime);
        const auto answer = save(c.name, c.mime, c.base64);
        ASSERT_EQ(answer.ok, c.ok) << answer.text;
        if (c.ok) {
            EXPECT_EQ(json::parse(answer.text), (json{{"name", c.answer}, {"mime", c.mime}}));
            EXPECT_EQ(ScratchDir::read(images() / c.answer), png_bytes);
        } else {
            EXPECT_EQ(answer.text, c.answer);
        }
    }
    // Nothing but the accepted images was written (no temporary files left either).
    EXPECT_EQ(stored(), (std::vector<std::string>{std::string(48, 'a') + ".png", "b.png", "cat-1_x.webp",
                                                  "holiday.png", "image.gif", "image.jpg", "image.png"}));
}

TEST_F(MessageImages, TheTypeIsLookedUpTrimmedAndLowerCasedButAnsweredAsGiven) {
    const auto answer = save("shot", " IMAGE/PNG ", base::encode_base64(png_bytes));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"name":"shot.png","mime":" IMAGE/PNG "})");
}

TEST_F(MessageImages, TheLargestImageIsStoredAndASecondSaveReplacesTheFirst) {
    const std::string largest(account::max_message_image_bytes, 'z');
    auto answer = save("big", "image/png", base::encode_base64(largest));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(fs::file_size(images() / "big.png"), account::max_message_image_bytes);

    answer = save("other/big.v2", "image/png", base::encode_base64(png_bytes));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(ScratchDir::read(images() / "big.png"), png_bytes);
    EXPECT_EQ(stored(), std::vector<std::string>{"big.png"});
}

TEST_F(MessageImages, AFailedWriteKeepsTheEarlierImage) {
    ASSERT_TRUE(save("kept", "image/png", base::encode_base64(png_bytes)).ok);
    base::FileFaults short_disk;
    short_disk.write_capacity = [](const fs::path&) { return std::optional<std::size_t>(3); };
    base::ScopedFileFaults faults(std::move(short_disk));
    const auto answer = save("kept", "image/png", base::encode_base64(std::string(64, 'n')));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "保存图片失败：No space left on device");
    EXPECT_EQ(ScratchDir::read(images() / "kept.png"), png_bytes);
    EXPECT_EQ(stored(), std::vector<std::string>{"kept.png"});
}

TEST_F(MessageImages, ReadDeleteAndPathAddressTheLastNamePart) {
    ASSERT_TRUE(save("a", "image/png", base::encode_base64(png_bytes)).ok);
    for (const std::string name : {"a.png", "sub/a.png", "sub\\..\\a.png", "/x/y\\a.png", "a 图.png"}) {
        SCOPED_TRACE(name);
        const auto read = call("message_image_read", name);
        ASSERT_TRUE(read.ok) << read.text;
        EXPECT_EQ(json::parse(read.text).get<std::string>(), base::encode_base64(png_bytes));
        const auto path = call("message_image_absolute_path", name);
        ASSERT_TRUE(path.ok) << path.text;
        EXPECT_EQ(json::parse(path.text).get<std::string>(), (images() / "a.png").string());
    }
    // Padded: 20 bytes give one "=".
    EXPECT_EQ(json::parse(call("message_image_read", "a.png").text).get<std::string>().back(), '=');

    const auto deleted = call("message_image_delete", "sub\\..\\a.png");
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(deleted.text, "null");
    EXPECT_FALSE(fs::exists(images() / "a.png"));

    // Now missing.
    EXPECT_EQ(call("message_image_delete", "a.png").text, "null");
    EXPECT_EQ(call("message_image_absolute_path", "a.png").text, "图片不存在");
    const auto read = call("message_image_read", "a.png");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.text, "读取图片失败：No such file or directory");
}

TEST_F(MessageImages, NamesWithNothingUsableAreRefused) {
    fs::create_directories(images());
    for (const std::string name : {"照片", "", "sub/", "..", "...", "/..", "a/.", "!!"}) {
        for (const auto* command : {"message_image_read", "message_image_delete", "message_image_absolute_path"}) {
            SCOPED_TRACE(name + " " + command);
            const auto answer = call(command, name);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "图片名称无效");
        }
    }
    EXPECT_TRUE(fs::is_directory(images()));
    EXPECT_TRUE(fs::is_directory(messages()));
}

TEST(MessageImagePath, KeepsAllowedCharactersUpTo96) {
    ConfigSandbox sandbox;
    sandbox.env().set("VANTOREL_MESSAGES_DIR", "/srv/m");
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += "é";
    struct Case {
        std::string name;
        std::string kept;
    };
    const std::vector<Case> cases{
        {"a b!c.png", "abc.png"},  // dropped, not stopped at
        {"x/.hidden", ".hidden"},
        {"..a", "..a"},
        {accents + std::string(100, 'k'), std::string(96, 'k')},
        {std::string(95, 'k') + "!-z", std::string(95, 'k') + "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = account::message_image_path(c.name);
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, fs::path("/srv/m/message-images") / c.kept);
    }
}

TEST_F(MessageImages, OnlyRegularFilesAreReadOrDeleted) {
    fs::create_directories(images() / "x.png");
    ScratchDir::write_at(messages() / "outside.png", png_bytes);
    fs::create_symlink(messages() / "outside.png", images() / "link.png");

    for (const std::string name : {"x.png", "link.png"}) {
        SCOPED_TRACE(name);
        const auto read = call("message_image_read", name);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.text, "读取图片失败：不是普通文件");
        const auto deleted = call("message_image_delete", name);
        EXPECT_FALSE(deleted.ok);
        EXPECT_EQ(deleted.text, "删除图片失败：不是普通文件");
    }
    EXPECT_TRUE(fs::is_directory(images() / "x.png"));
    EXPECT_TRUE(fs::is_symlink(images() / "link.png"));
    EXPECT_EQ(ScratchDir::read(messages() / "outside.png"), png_bytes);

    // A save over the link replaces the link and leaves its target alone.
    ASSERT_TRUE(save("link", "image/png", base::encode_base64("new image bytes")).ok);
    EXPECT_FALSE(fs::is_symlink(images() / "link.png"));
    EXPECT_EQ(ScratchDir::read(images() / "link.png"), "new image bytes");
    EXPECT_EQ(ScratchDir::read(messages() / "outside.png"), png_bytes);
}

TEST_F(MessageImages, APlantedFileAboveTheLimitIsNotRead) {
    ScratchDir::write_at(images() / "huge.png", std::string(account::max_message_image_bytes + 1, 'h'));
    const auto answer = call("message_image_read", "huge.png");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "图片超出大小限制");
}

}  // namespace
