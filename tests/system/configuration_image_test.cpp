#include "system/configuration_image.hpp"

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"

namespace {

using namespace vantorel;
using nlohmann::json;

const std::vector<std::uint8_t> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::vector<std::uint8_t> png_of(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x5A);
    std::copy(png_signature.begin(), png_signature.end(), bytes.begin());
    return bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class ConfigurationImage : public ::testing::Test {
protected:
    platform::Answer save(const std::vector<std::uint8_t>& bytes) const {
        return runner_.call("save_system_configuration_image", json{{"pngBytes", bytes}});
    }
    test::CommandRunner runner_{&system::register_commands};
    test::ScratchDir dir_;
};

TEST_F(ConfigurationImage, RefusesBadSizesAndNonPngBytesBeforeAnyPicker) {
    EXPECT_EQ(save(std::vector<std::uint8_t>(png_signature.begin(), png_signature.begin() + 7)),
              platform::Answer::failure("配置图片数据大小无效"));
    EXPECT_EQ(save({}), platform::Answer::failure("配置图片数据大小无效"));
    EXPECT_EQ(save({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46}),
              platform::Answer::failure("配置图片不是有效的 PNG 文件"));
    // Too large by one byte, called directly: a 24 MiB JSON array is more than a test needs to build.
    auto& shell = *runner_.shell();
    EXPECT_EQ(system::save_system_configuration_image(shell, png_of(system::largest_configuration_image + 1)),
              std::unexpected(std::string("配置图片数据大小无效")));
    EXPECT_TRUE(shell.save_file_requests().empty());

    // The limits themselves are accepted (and the picker, cancelled here, is shown).
    const auto largest = system::save_system_configuration_image(shell, png_of(system::largest_configuration_image));
    ASSERT_TRUE(largest.has_value()) << largest.error();
    EXPECT_EQ(*largest, std::nullopt);
    EXPECT_EQ(save(png_signature), platform::Answer::success("null"));
    EXPECT_EQ(shell.save_file_requests().size(), 2u);
}

TEST_F(ConfigurationImage, ThePickerIsAskedWithTitleFilterExtensionAndAProposedName) {
    runner_.shell()->push_save_file_answer(std::optional<std::string>{});
    EXPECT_EQ(save(png_of(64)), platform::Answer::success("null"));
    const auto requests = runner_.shell()->save_file_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "保存电脑配置图片");
    EXPECT_EQ(requests[0].filters, (std::vector<platform::FileFilter>{{"PNG 图片 (*.png)", {"*.png"}}}));
    EXPECT_EQ(requests[0].default_extension, "png");
    EXPECT_TRUE(requests[0].confirm_overwrite);
    EXPECT_TRUE(std::regex_match(requests[0].proposed_name, std::regex(R"(Vantorel-PC-Config-\d{8}-\d{6}\.png)")))
        << requests[0].proposed_name;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.root()));
}

TEST_F(ConfigurationImage, ProposedNameIsTheLocalTime) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(system::configuration_image_save_request(when).proposed_name, "Vantorel-PC-Config-20260102-030405.png");
}

TEST_F(ConfigurationImage, WritesTheBytesToTheChosenPathAndReplacesAnExistingFile) {
    const auto target = dir_ / "配置 图.png";
    const auto bytes = png_of(300);
    runner_.shell()->push_save_file_answer(std::optional<std::string>("  " + target.string() + " "));
    EXPECT_EQ(save(bytes), platform::Answer::success(json(target.string()).dump()));
    EXPECT_EQ(test::ScratchDir::read(target), text_of(bytes));

    const auto smaller = png_of(20);
    runner_.shell()->push_save_file_answer(std::optional<std::string>(target.string()));
    EXPECT_EQ(save(smaller), platform::Answer::success(json(target.string()).dump()));
    EXPECT_EQ(test::ScratchDir::read(target), text_of(smaller));
    EXPECT_EQ(test::ScratchDir::names_in(dir_.root()), (std::set<std::string>{"配置 图.png"}));
}

TEST_F(ConfigurationImage, WriteAndPickerFailuresAreAnswered) {
    runner_.shell()->push_save_file_answer(std::optional<std::string>((dir_ / "no such folder" / "a.png").string()));
    const auto answer = save(png_of(16));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("保存配置图片失败：")) << answer.text;

    runner_.shell()->push_save_file_answer(std::unexpected(std::string("picker unavailable")));
    EXPECT_EQ(save(png_of(16)), platform::Answer::failure("picker unavailable"));
}

}  // namespace
