// Where the local messages and their images are kept.
#pragma once

#include <filesystem>

namespace vantorel::account {

// The messages folder: the value of VANTOREL_MESSAGES_DIR (untrimmed) when it is valid UTF-8 and
// not blank after trimming; otherwise the folder that holds settings.json (the configuration
// folder). Only computed: nothing is created or checked.
std::filesystem::path messages_directory();

// `message-images` in the messages folder. Not created here.
std::filesystem::path message_images_dir();

}  // namespace vantorel::account
