/*
 * Turns the raw output and exit status of a 3ds Max session into readable text. Both the failure
 * sentence and the log pass the output through `decode_process_output`; the sentence gets the full
 * text, the log a capped one. The optional explanation from `max_exit_failure_message` has the
 * form that `max_session_failure_message` takes first, before it falls back to the session result
 * and then to a general sentence. The log is replaced as a whole on each write and its path is
 * handed back when that succeeds.
 */
#include "preview/render_diagnostics.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf16_text.hpp"

namespace vantorel::preview {

namespace {

constexpr std::size_t max_code_page_input = 2'147'483'647;

std::string utf16le_to_utf8(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');  // a trailing odd byte is ignored
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The casts to unsigned matter: a plain char of 0x80 or more may be negative, and its sign
        // bits would spoil the combined unit. Bytes 2D 4E give 0x4E2D.
        const auto low = static_cast<unsigned char>(bytes[i * 2]);
        const auto high = static_cast<unsigned char>(bytes[i * 2 + 1]);
        units[i] = static_cast<char16_t>(low | (high << 8));
    }
    return platform::utf16_to_utf8_lossy(units);
}

// Code page 936 through iconv. glibc stops at an invalid sequence; here each invalid byte becomes
// U+FFFD and the conversion goes on after it, as the Windows conversion does. None when the
// converter is missing.
std::optional<std::string> cp936_to_utf8(std::string_view bytes) {
    // iconv_open takes the target encoding first and the source second, and reports failure as -1,
    // not as null.
    const iconv_t converter = ::iconv_open("UTF-8", "CP936");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string result;
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t done = ::iconv(converter, &in, &in_left, &out, &out_left);
        // errno is saved at once because the append below may allocate and change it.
        const int error = errno;
        // Even a failed call may have converted some input before it stopped. Appending that part
        // first keeps it ahead of the replacement character.
        result.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        if (done != static_cast<std::size_t>(-1)) break;
        // The output buffer was full; `in` and `in_left` already point past the converted part, so
        // the next round goes on with an empty buffer.
        if (error == E2BIG) continue;
        // EILSEQ or an incomplete sequence at the end: one byte becomes U+FFFD.
        result += "\xEF\xBF\xBD";
        // Skipping exactly one byte guarantees progress, so the loop ends. An invalid byte between
        // A and B gives A, U+FFFD, B.
        ++in;
        --in_left;
        (void)::iconv(converter, nullptr, nullptr, nullptr, nullptr);  // resets the shift state only
    }
    ::iconv_close(converter);
    return result;
}

}  // namespace

std::string decode_process_output(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return utf16le_to_utf8(bytes.substr(2));
    // Latin text in UTF-16LE has a zero high byte at each odd offset. The count is weighed against
    // all bytes: in 8 bytes, one such zero gives 4 < 8 and stays byte text, while two give 8 < 8,
    // which is false, and select UTF-16LE.
    std::size_t odd_zeros = 0;
    for (std::size_t i = 1; i < bytes.size(); i += 2) {
        if (bytes[i] == '\0') ++odd_zeros;
    }
    if (odd_zeros * 4 < bytes.size()) {
        // UTF-8 must be tried before the code page, since many UTF-8 sequences are also valid in
        // code page 936 and would turn into wrong characters. Plain ASCII ends here too.
        if (platform::is_valid_utf8(bytes)) return std::string(bytes);
        // The code-page conversion takes at most a 32-bit signed length.
        if (bytes.size() <= max_code_page_input) {
            if (auto converted = cp936_to_utf8(bytes)) return *converted;
        }
        // Reached when the converter is missing or the input is too long for it.
        return base::lossy_utf8(bytes);
    }
    return utf16le_to_utf8(bytes);
}

std::string decode_process_output_capped(std::string_view bytes) {
    // The cut comes after decoding, so the limit counts characters, not bytes of the source
    // encoding.
    return platform::first_unicode_chars(decode_process_output(bytes), process_output_log_limit);
}

std::optional<std::string> max_exit_failure_message(const base::ProcessOutcome& outcome,
                                                    std::string_view standard_output,
                                                    std::string_view standard_error) {
    // A session without an exit code is no exit failure here; its message has to come from the
    // session result.
    if (!outcome.exit_code || *outcome.exit_code == 0) return std::nullopt;
    return explain_render_process_failure("3ds Max", *outcome.exit_code, decode_process_output(standard_output),
                                          decode_process_output(standard_error));
}

std::string max_session_failure_message(const std::optional<std::string>& explanation, std::string_view session_result,
                                        std::string_view renderer_display_name) {
    if (explanation) return *explanation;
    constexpr std::string_view error_prefix = "ERROR:";
    const std::string_view trimmed = platform::trim_unicode(session_result);
    if (trimmed.starts_with(error_prefix)) return std::string(trimmed.substr(error_prefix.size()));
    return std::string(renderer_display_name) + " 批处理意外结束";
}

std::filesystem::path max_preview_error_log_path() {
    return base::active_workspace_dir() / "profiles" / "material-preview-last-error.log";
}

std::optional<std::filesystem::path> write_max_preview_error_log(
    const MaxInstallation& installation, std::string_view renderer_display_name,
    const std::filesystem::path& template_scene, const base::ProcessOutcome& outcome, std::string_view session_result,
    std::string_view standard_output, std::string_view standard_error, std::chrono::system_clock::time_point now) {
    // The path is computed once, so the folder, the file and the returned path agree even if the
    // active workspace changes meanwhile.
    const std::filesystem::path path = max_preview_error_log_path();
    std::error_code error;
    // An existing folder is no error for create_directories.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        platform::log_failure(std::expected<void, std::error_code>(std::unexpected(error)),
                              "[preview] creating {}", path.parent_path().string());
        return std::nullopt;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string text;
    // A clock before 1970 is written as 0, not as a negative number.
    text += "timestamp=" + std::to_string(seconds < 0 ? 0 : seconds) + "\n";
    text += "renderer=" + std::string(renderer_display_name) + "\n";
    text += "max_version=" + installation.version + "\n";
    text += "max_executable=" + installation.executable + "\n";
    // A Linux path may hold bytes that are not UTF-8, so it is converted to keep the log readable
    // as text.
    text += "template=" + base::lossy_utf8(template_scene.native()) + "\n";
    text += "process_status=" + base::process_status_text(outcome) + "\n";
    text += "session_result=" + std::string(session_result) + "\n";
    text += "\n--- stdout ---\n";
    text += decode_process_output_capped(standard_output) + "\n";
    text += "\n--- stderr ---\n";
    text += decode_process_output_capped(standard_error) + "\n";
    const auto written = base::write_file_atomically(path, text);
    // `log_failure` also tells whether the write succeeded, so a path is returned only for a log
    // that was written.
    if (!platform::log_failure(written, "[preview] writing {}", path.string())) return std::nullopt;
    return path;
}

}  // namespace vantorel::preview
