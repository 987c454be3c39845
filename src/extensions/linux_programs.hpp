// What Linux runs of a tool's files: the kind of program a file's first bytes make it, and how a
// launch file is started. A tool package is an ELF program, an AppImage (an ELF program carrying
// the AppImage mark), a script with a "#!" line, or an archive holding one of these; a Windows
// program ("MZ"), batch file or command file is refused with the message that says so.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_launch.hpp"

namespace vantorel::extensions {

inline constexpr std::string_view windows_package_message = "所选文件是 Windows 程序，无法在 Linux 上运行，请选择该工具的 Linux 版本。";
inline constexpr std::string_view windows_launch_message = "该启动文件是 Windows 程序，无法在 Linux 上运行，请安装该工具的 Linux 版本。";

enum class ProgramForm { elf, appimage, script, windows, other };

// How many first bytes program_form_of_head looks at.
inline constexpr std::size_t program_head_bytes = 11;

// "\x7fELF" an ELF program, and an AppImage when bytes 8 to 10 are "AI" and 1 or 2; "#!" a
// script; "MZ" a Windows program; anything else (fewer bytes included) other.
ProgramForm program_form_of_head(std::string_view head);

// The form of the file's first bytes; other when it cannot be read.
ProgramForm program_form_of_file(const std::filesystem::path& file);

// Whether Linux can run a file of that form itself.
bool runs_on_linux(ProgramForm form);

// The extension, lower-cased, is "exe", "bat" or "cmd".
bool is_windows_launch_name(const std::filesystem::path& file);

// Gives the file the execute bits (rwxr-xr-x for a package copied in, x added for everyone to
// what an archive gave it); the cause when the mode cannot be changed.
std::expected<void, std::string> make_executable(const std::filesystem::path& file);

// The start of a launch file: a ".sh" file through /bin/sh with the file as its only argument,
// any other file itself with no arguments. An AppImage runs unpacked into a temporary folder
// (APPIMAGE_EXTRACT_AND_RUN), so it starts on systems without FUSE as well.
platform::ProcessLaunch launch_of_program(const std::filesystem::path& file);

}  // namespace vantorel::extensions
