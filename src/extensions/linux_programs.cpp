#include "extensions/linux_programs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file_utils.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::extensions {

ProgramForm program_form_of_head(std::string_view head) {
    if (head.starts_with("\x7f" "ELF")) {
        const bool appimage = head.size() >= 11 && head.substr(8, 2) == "AI" && (head[10] == 1 || head[10] == 2);
        return appimage ? ProgramForm::appimage : ProgramForm::elf;
    }
    if (head.starts_with("#!")) return ProgramForm::script;
    if (head.starts_with("MZ")) return ProgramForm::windows;
    return ProgramForm::other;
}

ProgramForm program_form_of_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ProgramForm::other;
    std::array<char, program_head_bytes> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return program_form_of_head(std::string_view(head.data(), got));
}

bool runs_on_linux(ProgramForm form) {
    return form == ProgramForm::elf || form == ProgramForm::appimage || form == ProgramForm::script;
}

bool is_windows_launch_name(const std::filesystem::path& file) {
    const std::string extension = base::lowercase_extension(file);
    return extension == "exe" || extension == "bat" || extension == "cmd";
}

std::expected<void, std::string> make_executable(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    const mode_t mode = (info.st_mode & 07777) | S_IRUSR | S_IWUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    if (::chmod(file.c_str(), mode) != 0) return std::unexpected(platform::errno_text(errno));
    return {};
}

platform::ProcessLaunch launch_of_program(const std::filesystem::path& file) {
    platform::ProcessLaunch launch;
    if (base::lowercase_extension(file) == "sh") {
        launch.program = "/bin/sh";
        launch.arguments = {file.string()};
        return launch;
    }
    launch.program = file;
    if (program_form_of_file(file) == ProgramForm::appimage) launch.environment = {{"APPIMAGE_EXTRACT_AND_RUN", "1"}};
    return launch;
}

}  // namespace vantorel::extensions
