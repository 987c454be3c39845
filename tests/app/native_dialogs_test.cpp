/*
 * Exercises the folder picker, multi-select splitting and clipboard reading against a headless
 * shell, so no real desktop is needed. Shell tests first script the shell with queued answers,
 * focus, clipboard content or a busy count, then call the function and compare its result with
 * what the shell recorded. The splitter and the block decoder take plain buffers, so their table
 * tests run without a shell. Delays are read from the shell's virtual clock, which lets the retry
 * timing be compared exactly.
 */
#include "app/native_dialogs.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using vantorel::app::browse_for_folder;
using vantorel::app::clipboard_text_from_block;
using vantorel::app::read_clipboard_text;
using vantorel::app::split_multiselect_file_names;
using vantorel::platform::headless::HeadlessShell;

using Outcome = std::expected<std::string, std::string>;
// These messages are compared in full, so rewording one in the application fails the tests here.
const std::string busy = "剪贴板正忙，请稍后重试。";
const std::string too_long = "剪贴板文字过长或无法读取。";
const std::string unreadable = "剪贴板文字无法读取。";

// Both sides of Outcome are strings, so a bare string would always become a success; this pair of
// helpers makes the intended side explicit.
Outcome text(std::string t) { return t; }
Outcome failure(const std::string& m) { return std::unexpected(m); }

class NativeDialogs : public ::testing::Test {
protected:
    // GoogleTest runs this even after a failed ASSERT in the test body, so the shell is shut down
    // on that path too.
    void TearDown() override { shell_->shutdown(); }
    std::shared_ptr<HeadlessShell> shell_ = HeadlessShell::create(1);
};

// ---------------------------------------------------------------------------------------------
// Folder picker.

TEST_F(NativeDialogs, FolderPickerAnswersThePickersChoice) {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    // Answers are consumed in the order queued. The empty optional is a successful result without
    // a path, distinct from the error queued third.
    shell_->push_folder_answer(std::optional<std::string>{});
    shell_->push_folder_answer(std::optional<std::string>("/srv/资源 库/a b"));
    shell_->push_folder_answer(std::unexpected(std::string("无法读取所选文件夹路径。")));

    EXPECT_EQ(browse_for_folder(*shell_, "main", "选择保存目录"), Answer(std::nullopt));
    EXPECT_EQ(browse_for_folder(*shell_, "desktop-icon", "选择安装位置"), Answer("/srv/资源 库/a b"));
    EXPECT_EQ(browse_for_folder(*shell_, "main", "选择 ComfyUI 安装位置（建议使用大容量磁盘）"),
              Answer(std::unexpected(std::string("无法读取所选文件夹路径。"))));
    EXPECT_EQ(shell_->picker_titles(),
              (std::vector<std::string>{"选择保存目录", "选择安装位置", "选择 ComfyUI 安装位置（建议使用大容量磁盘）"}));
    // The owner label given by the caller must reach the picker unchanged, once per call and in
    // call order.
    EXPECT_EQ(shell_->picker_owners(), (std::vector<std::string>{"main", "desktop-icon", "main"}));
}

TEST_F(NativeDialogs, ThePickerBelongsToTheFocusedWindowElseMain) {
    EXPECT_EQ(vantorel::app::foreground_window_label(*shell_), "main");
    ASSERT_TRUE(shell_->get_window("desktop-icon")->set_focus());
    EXPECT_EQ(vantorel::app::foreground_window_label(*shell_), "desktop-icon");
    // Removing the focused window must bring the label back to main rather than leave the name of
    // a window that is gone.
    shell_->remove_window("desktop-icon");
    EXPECT_EQ(vantorel::app::foreground_window_label(*shell_), "main");
}

TEST_F(NativeDialogs, AWorkerThreadWaitsForThePickersAnswer) {
    shell_->set_pickers_wait(true);
    std::atomic<bool> returned = false;
    // Not atomic: the main thread reads it only after join, which makes the worker's write
    // visible.
    std::expected<std::optional<std::string>, std::string> answer;
    std::thread worker([&] {
        answer = browse_for_folder(*shell_, "main", "选择保存目录");
        returned = true;
    });
    // Without this wait the check below could pass merely because the worker had not started yet.
    shell_->wait_for_open_picker();
    // A non-fatal check on purpose: leaving the test here with the thread still joinable would
    // terminate the process.
    EXPECT_FALSE(returned.load());  // the picker is open and has not answered
    shell_->push_folder_answer(std::optional<std::string>("/data/out"));
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::optional<std::string>("/data/out"));
}

// ---------------------------------------------------------------------------------------------
// Multi-select result buffer.

TEST(SplitMultiselectFileNames, SplitsAsTheDialogFillsTheBuffer) {
    // A single string is a full path; with more, the first is the folder joined to each later
    // name, so "/d", "a", "b" gives "/d/a" and "/d/b". Reading ends at the first empty string, the
    // given length or the end of the buffer, whichever comes first.
    struct Case {
        const char* name;
        std::u16string_view buffer;
        std::size_t length;
        std::vector<std::string> paths;
    };
    const auto whole = [](std::u16string_view b) { return b.size(); };
    // The sv suffix keeps embedded NULs, which a plain pointer conversion would cut at. Length 6
    // of "/d\0a\0b\0c\0\0" ends just after b, so c is not returned.
    const std::vector<Case> cases{
        {"empty buffer", u""sv, 0, {}},
        {"empty list", u"\0\0"sv, 2, {}},
        {"one full path", u"/home/u/a b.txt\0\0"sv, whole(u"/home/u/a b.txt\0\0"sv), {"/home/u/a b.txt"}},
        {"folder and three names",
         u"/home/u\0b.txt\0a c.png\0文件😀.exr\0\0"sv,
         whole(u"/home/u\0b.txt\0a c.png\0文件😀.exr\0\0"sv),
         {"/home/u/b.txt", "/home/u/a c.png", "/home/u/文件😀.exr"}},
        {"no closing double NUL", u"/d\0a\0b"sv, 6, {"/d/a", "/d/b"}},
        {"stops at the given length", u"/d\0a\0b\0c\0\0"sv, 6, {"/d/a", "/d/b"}},
        {"a length past the buffer", u"/only"sv, 100, {"/only"}},
        {"strings after the first empty one", u"/d\0a\0\0b\0\0"sv, 9, {"/d/a"}},
        {"a folder with a closing slash", u"/\0a\0\0"sv, 5, {"/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_multiselect_file_names(c.buffer, c.length), c.paths);
    }
}

// ---------------------------------------------------------------------------------------------
// Clipboard.

std::vector<std::uint8_t> block_of(std::u16string_view units) {
    // Two bytes per UTF-16 unit, in host byte order. No terminator is added, so a case that needs
    // a NUL must spell it out.
    std::vector<std::uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

TEST(ClipboardTextFromBlock, AppliesTheSizeAndTextRules) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> block;
        Outcome outcome;
    };
    // The size limit includes the NUL: 1,048,575 letters plus one NUL are 1,048,576 units, or
    // 2,097,152 bytes, the largest accepted block. One more letter makes 2,097,154 bytes and
    // fails.
    std::u16string largest(1'048'575, u'a');
    largest.push_back(u'\0');
    std::u16string over(1'048'576, u'a');
    over.push_back(u'\0');
    // Size is judged before content, so empty and odd-sized blocks report the length message. Text
    // after the first NUL is ignored, even a broken surrogate. The split literal after \xD800
    // stops the hex escape from swallowing the b.
    const std::vector<Case> cases{
        {"2,097,152 bytes", block_of(largest), text(std::string(1'048'575, 'a'))},
        {"2,097,154 bytes", block_of(over), failure(too_long)},
        {"odd size", std::vector<std::uint8_t>{'a', 0, 0}, failure(too_long)},
        {"one byte", std::vector<std::uint8_t>{0}, failure(too_long)},
        {"no bytes", std::vector<std::uint8_t>{}, failure(too_long)},
        {"only the NUL", block_of(u"\0"sv), text("")},
        {"no NUL within the size", block_of(u"abc"sv), failure(unreadable)},
        {"unpaired high surrogate", block_of(u"a\xD800" u"b\0"sv), failure(unreadable)},
        {"unpaired low surrogate", block_of(u"\xDC00\0"sv), failure(unreadable)},
        {"surrogate after the NUL", block_of(u"ok\0\xD800"sv), text("ok")},
        {"NUL in the middle", block_of(u"ab\0cd\0"sv), text("ab")},
        {"text beyond the BMP", block_of(u"剪贴板😀\0"sv), text("剪贴板😀")},
        {"no block", std::nullopt, failure(unreadable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::span<const std::uint8_t>> block;
        // The span borrows the bytes held in cases, which outlive the call. A missing block stays
        // nullopt, which gives a different error from a present block of zero bytes.
        if (c.block) block.emplace(*c.block);
        EXPECT_EQ(clipboard_text_from_block(block), c.outcome);
    }
}

TEST_F(NativeDialogs, ReadsTheClipboardAndClosesItOnEveryPath) {
    std::string emoji;
    for (int i = 0; i < 524'288; ++i) emoji += "😀";  // 1,048,576 UTF-16 units in 2 MiB of UTF-8
    struct Case {
        const char* name;
        std::optional<std::string> clipboard;
        Outcome outcome;
    };
    // A clipboard without text reads as an empty success here, whereas the block decoder treats a
    // missing block as an error.
    const std::vector<Case> cases{
        {"empty, or only an image", std::nullopt, text("")},
        {"empty text", std::string(), text("")},
        {"text", "第一行\r\n second", text("第一行\r\n second")},
        {"a NUL inside the text", std::string("ab\0cd", 5), text("ab")},
        {"not valid UTF-8", std::string("ab\xff\xfe"), failure(unreadable)},
        {"1,048,575 units", std::string(1'048'575, 'x'), text(std::string(1'048'575, 'x'))},
        {"1,048,576 units", std::string(1'048'576, 'x'), failure(too_long)},
        {"1,048,576 units beyond the BMP", emoji, failure(too_long)},
    };
    std::size_t reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_->set_clipboard_text(c.clipboard);
        EXPECT_EQ(read_clipboard_text(*shell_), c.outcome);
        ++reads;
        // The shell's counters run on across cases, so comparing them with reads proves one open
        // and one close per call, failures included.
        EXPECT_EQ(shell_->clipboard_opens(), reads);
        EXPECT_EQ(shell_->clipboard_closes(), reads);
    }
    // No case met a busy clipboard, so no retry delay may have been spent, not even on the failing
    // reads.
    EXPECT_EQ(shell_->virtual_now(), 0ms);
}

TEST_F(NativeDialogs, ABusyClipboardIsTriedTenTimesTenMillisecondsApart) {
    shell_->set_clipboard_text("文本");
    shell_->set_clipboard_busy(10);
    EXPECT_EQ(read_clipboard_text(*shell_), failure(busy));
    // Ten failed attempts cost ten sleeps of 10 ms, so the delay follows the last failure as well.
    EXPECT_EQ(shell_->virtual_now(), 100ms);
    EXPECT_EQ(shell_->sleeps(), std::vector<std::chrono::milliseconds>(10, 10ms));
    // Refused attempts do not count as opens, so there is nothing to close.
    EXPECT_EQ(shell_->clipboard_opens(), 0u);

    // Held for nine attempts: the tenth opens it.
    shell_->set_clipboard_busy(9);
    EXPECT_EQ(read_clipboard_text(*shell_), text("文本"));
    // The clock carries on from the first read: 100 ms plus nine sleeps of 10 ms.
    EXPECT_EQ(shell_->virtual_now(), 190ms);
    EXPECT_EQ(shell_->clipboard_opens(), 1u);
    EXPECT_EQ(shell_->clipboard_closes(), 1u);
}

}  // namespace
