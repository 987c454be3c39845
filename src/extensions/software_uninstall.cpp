#include "extensions/software_uninstall.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "extensions/name_words.hpp"
#include "extensions/uninstall_registry.hpp"
#include "platform/desktop_launcher.hpp"

namespace vantorel::extensions {

namespace {

using base::trim_unicode_whitespace;

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

std::expected<void, int> start_with_process_layer(const std::string& program, const std::string& parameters) {
    auto started = platform::start_unwaited(
        platform::ProcessLaunch{program, split_at_white_space(parameters), platform::ChildOutput::Discard, std::nullopt});
    if (!started) return std::unexpected(started.error().error);
    return {};
}

std::mutex starter_mutex;
std::optional<UninstallerStarter> starter_override;

std::expected<void, int> start_uninstaller(const std::string& program, const std::string& parameters) {
    std::optional<UninstallerStarter> starter;
    {
        std::lock_guard lock(starter_mutex);
        starter = starter_override;
    }
    return starter ? (*starter)(program, parameters) : start_with_process_layer(program, parameters);
}

bool product_name_matches(std::string_view normalized, UninstallProduct product, std::string_view version) {
    if (product == UninstallProduct::Max) {
        const std::string major(version.substr(0, version.find('.')));
        return normalized == "autodesk 3ds max " + major || normalized == "3ds max " + major;
    }
    if (normalized == "blender") return true;
    constexpr std::string_view prefix = "blender ";
    return normalized.starts_with(prefix) && contains_phrase_outside_number(normalized.substr(prefix.size()), version);
}

}  // namespace

std::optional<int> match_uninstall_entry(const UninstallRegistryEntry& entry, UninstallProduct product,
                                         std::string_view version_text, std::string_view executable_text) {
    const std::string_view version = trim_unicode_whitespace(version_text);
    if (version.empty()) return std::nullopt;
    if (!product_name_matches(normalize_name_words(entry.display_name), product, version)) return std::nullopt;

    const bool t = contains_phrase_outside_number(entry.display_name, version);
    const bool w = contains_phrase_outside_number(entry.display_version, version);
    const bool d = contains_phrase_outside_number(entry.install_location, version);
    const bool i = contains_phrase_outside_number(entry.display_icon, version);
    if (!t && !w && !d && !i) return std::nullopt;
    const bool g = d || i;

    const bool f = path_is_within_folder(entry.install_location, executable_text) ||
                   path_is_within_folder(entry.display_icon, executable_text);
    const bool no_executable = is_blank(executable_text);
    const bool accepted = !is_blank(entry.install_location) ? (no_executable || f)
                                                            : (is_blank(entry.display_icon) || f || no_executable);
    if (!accepted) return std::nullopt;
    return 10 + (f ? 8 : 0) + (t ? 4 : 0) + (w ? 3 : 0) + (g ? 2 : 0);
}

std::vector<UninstallCandidate> dedupe_uninstall_candidates(const std::vector<UninstallCandidate>& sorted) {
    std::vector<UninstallCandidate> kept;
    std::vector<std::string> commands;
    for (const auto& candidate : sorted) {
        if (candidate.score != sorted.front().score) break;
        auto command = ascii_lower(candidate.entry.uninstall_string);
        if (std::ranges::find(commands, command) != commands.end()) continue;
        commands.push_back(std::move(command));
        kept.push_back(candidate);
    }
    return kept;
}

std::expected<std::pair<std::string, std::string>, std::string> split_uninstall_command(std::string_view command_text) {
    const std::string_view command = trim_unicode_whitespace(command_text);
    std::string_view program;
    std::string_view parameters;
    if (command.starts_with('"')) {
        const auto close = command.find('"', 1);
        if (close == std::string_view::npos) return std::unexpected("卸载命令无效。");
        program = command.substr(1, close - 1);
        parameters = command.substr(close + 1);
    } else if (const auto exe = ascii_lower(command).find(".exe"); exe != std::string::npos) {
        program = command.substr(0, exe + 4);
        parameters = command.substr(exe + 4);
    } else {
        const auto space = std::ranges::find_if(command, is_space) - command.begin();
        program = command.substr(0, static_cast<std::size_t>(space));
        parameters = command.substr(static_cast<std::size_t>(space));
    }
    program = trim_unicode_whitespace(program);
    if (program.empty()) return std::unexpected("卸载命令无效。");
    return std::pair{std::string(program), std::string(trim_unicode_whitespace(parameters))};
}

void set_uninstaller_starter(std::optional<UninstallerStarter> starter) {
    std::lock_guard lock(starter_mutex);
    starter_override = std::move(starter);
}

std::expected<void, std::string> uninstall_software_version(std::string_view workspace, std::string_view version,
                                                            std::string_view executable) {
    const bool max = base::normalize_workspace_name(workspace) == "max";
    const auto product = max ? UninstallProduct::Max : UninstallProduct::Blender;
    const std::string_view product_name = max ? "3ds Max" : "Blender";

    std::vector<UninstallCandidate> candidates;
    for (auto& entry : list_uninstall_registry_entries())
        if (const auto score = match_uninstall_entry(entry, product, version, executable))
            candidates.push_back({std::move(entry), *score});
    std::ranges::stable_sort(candidates, std::ranges::greater{}, &UninstallCandidate::score);
    if (candidates.empty())
        return std::unexpected(fmt::format("没有找到 {} {} 的可靠卸载入口：没有找到与已检测主程序相符的官方卸载入口。",
                                           product_name, version));
    const auto chosen = dedupe_uninstall_candidates(candidates);
    if (chosen.size() > 1)
        return std::unexpected(fmt::format(
            "没有找到 {} {} 的可靠卸载入口：检测到多个同版本卸载入口，已停止操作以避免卸载错误组件。", product_name,
            version));
    const auto command = split_uninstall_command(chosen.front().entry.uninstall_string);
    if (!command) return std::unexpected(command.error());
    if (auto started = start_uninstaller(command->first, command->second); !started)
        return std::unexpected(fmt::format("启动官方卸载程序失败，错误码：{}", started.error()));
    return {};
}

}  // namespace vantorel::extensions
