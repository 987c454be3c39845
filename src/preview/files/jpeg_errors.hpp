// libjpeg's error handling for the program's JPEG decoding and encoding: libjpeg ends the process
// on an error unless error_exit returns elsewhere, so it jumps back to the caller's setjmp with
// the message text; warnings (a file cut short, stray bytes) are not shown.
#pragma once

// libjpeg's headers need the standard I/O types first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>

namespace vantorel::preview {

struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] inline void jpeg_jump_on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

inline void jpeg_ignore_message(j_common_ptr) {}

// Points the object's error handling at `errors`: errors jump, warnings are dropped.
inline jpeg_error_mgr* jpeg_jumping_errors(JpegErrors& errors) {
    jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
    manager->error_exit = jpeg_jump_on_error;
    manager->output_message = jpeg_ignore_message;
    return manager;
}

}  // namespace vantorel::preview
