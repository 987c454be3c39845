/*
 * Gives whole command lines to the updater's option parser and checks either the exact refusal or
 * the parsed values, then checks the text of the installer command line made from two paths, a
 * repair flag and an install folder. Many cases append pairs to one complete command line. That
 * works because a later value replaces an earlier one for the same option, so a case can change a
 * single option while the rest stay valid.
 */
#include "updater/updater_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/installer_line.hpp"

namespace vantorel {
namespace {

// The hash is in upper case so that NormalisesTheValues can see it come back in lower case.
// --repair-mode is left out, which lets the same test see its default of false.
std::vector<std::string> complete_command_line() {
    return {"--msi-path", "/u/p.msi", "--install-dir", "/opt/v", "--app-path", "/opt/v/vantorel_desktop",
            "--parent-process-id", "42", "--msi-log-path", "/u/i.log", "--helper-log-path", "/u/h.log",
            "--result-path", "/u/r.json", "--expected-sha256", std::string(64, 'A'), "--expected-version", "0.2.14",
            "--signature", "c2ln", "--key-id", "k", "--signature-algorithm", "ed25519"};
}

// The additions must go at the end: in front, the complete line's own values would win and the
// cases would change nothing.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(UpdaterOptions, RefusesBrokenCommandLinesWithTheirMessages) {
    // Syntax is judged before completeness: "-x" and a trailing --msi-path are reported although
    // required options are absent too. 4294967296 is 2^32, one more than 32 bits can hold.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-x", "1"}, "Unexpected argument: -x"},
        {{"-", "1"}, "Unexpected argument: -"},
        {with(complete_command_line(), {"stray"}), "Unexpected argument: stray"},
        {{"--install-dir", "/opt/v", "--msi-path"}, "Missing value for --msi-path"},
        {with(complete_command_line(), {"--msi-path", "  "}), "--msi-path is required."},
        {{"--msi-path", "/u/p.msi", "--parent-process-id", "1"}, "--install-dir is required."},
        {with(complete_command_line(), {"--parent-process-id", "abc"}), "--parent-process-id must be a process id."},
        {with(complete_command_line(), {"--parent-process-id", "-5"}), "--parent-process-id must be a process id."},
        {with(complete_command_line(), {"--parent-process-id", "4294967296"}), "--parent-process-id must be a process id."},
    };
    for (const auto& [arguments, message] : cases) {
        const auto parsed = updater::parse_updater_options(arguments);
        ASSERT_FALSE(parsed) << message;
        EXPECT_EQ(parsed.error(), message);
    }
}

TEST(UpdaterOptions, NormalisesTheValues) {
    // " +5 " loses its blanks and sign and becomes 5. An unknown option is passed over together
    // with its value; otherwise "ignored" would be refused as a stray argument.
    const auto parsed = updater::parse_updater_options(with(
        complete_command_line(),
        {"--parent-process-id", " +5 ", "--signature", "--x", "--key-id", "first", "--key-id", " last ", "--unknown",
         "ignored", "----expected-version", "0.2.15"}));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->parent_process_id, 5u);
    EXPECT_EQ(parsed->signature, "--x");  // a value that looks like an option is still a value
    EXPECT_EQ(parsed->key_id, "last");
    EXPECT_EQ(parsed->expected_version, "0.2.15");  // leading "--" pairs are all removed
    EXPECT_EQ(parsed->expected_sha256, std::string(64, 'a'));
    EXPECT_FALSE(parsed->repair_mode);

    // Only the exact text "true" turns repair on. Other values mean false and are not refused, and
    // " true" shows that this value is not trimmed as the key id is.
    for (const auto& [value, repair] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"True", false}, {"yes", false}, {" true", false}}) {
        const auto options = updater::parse_updater_options(with(complete_command_line(), {"--repair-mode", value}));
        ASSERT_TRUE(options);
        EXPECT_EQ(options->repair_mode, repair) << value;
    }
}

TEST(InstallerLine, BuildsTheWindowsInstallerArguments) {
    // Quotes appear only around a value with a space, and for INSTALLDIR they enclose the value,
    // not the name.
    EXPECT_EQ(updater::installer_command_line("/var/tmp/VantorelUpdate-1-ab/vantorel-update.msi", "/u/install-update.log",
                                              false, "/opt/Vantorel Manager"),
              "/i /var/tmp/VantorelUpdate-1-ab/vantorel-update.msi /passive /norestart VANTOREL_INSTALLDIR_LOCK=1 /L*v "
              "/u/install-update.log INSTALLDIR=\"/opt/Vantorel Manager\"");
    EXPECT_EQ(updater::installer_command_line("C:\\Windows\\Temp\\a b\\vantorel-update.msi", "C:\\u dir\\install.log",
                                              true, "C:\\Program Files\\Vantorel\\"),
              "/i \"C:\\Windows\\Temp\\a b\\vantorel-update.msi\" /passive /norestart VANTOREL_INSTALLDIR_LOCK=1 /L*v "
              "\"C:\\u dir\\install.log\" REINSTALL=ALL REINSTALLMODE=amus INSTALLDIR=\"C:\\Program Files\\Vantorel\\\"");
    // An empty path still takes its place as a quoted pair, so the later arguments keep their
    // positions.
    const auto texts = updater::installer_argument_texts("", "/u/l", false, "/opt/v");
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[1], "\"\"");
}

}  // namespace
}  // namespace vantorel
