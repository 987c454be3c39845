// Custom applications: a copy of an application's workflow, under a title the user chose, in the
// custom application folder of the ComfyUI user's saved workflows, so that ComfyUI opens it too.
// The copy is always an editable canvas workflow; an application stored only as an API prompt is
// copied from the official template or blueprint it was made from, or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// The answer of save_comfyui_workflow_as_custom_application.
struct CustomApplicationCopy {
    std::string title;          // the new file's stem: the sanitised title, numbered as " (n)" when needed
    std::string path;           // the new file's canonical path
    std::string relative_path;  // below the canonical ComfyUI root, "/"-separated
    bool operator==(const CustomApplicationCopy&) const = default;
};
VANTOREL_RECORD(CustomApplicationCopy);

// The folder of custom applications below the ComfyUI root.
inline constexpr std::string_view custom_application_folder = "user/default/workflows/自建应用";
// Names are numbered from " (2)" up to this number.
inline constexpr int max_custom_application_number = 999;
// The title used when nothing is left of the typed one.
inline constexpr std::string_view unnamed_custom_application_title = "未命名自建应用";

// The bytes to copy: the source itself when it is a canvas workflow; for an API prompt, the first
// canvas workflow among the template candidates of the source's file name (the portable build's
// python_embeded, then python_embedded, then the site-packages of a Linux virtual environment,
// then the face detection blueprint for its one template); or the message.
std::expected<std::string, std::string> select_custom_application_source(const ComfyUiInstallation& installation,
                                                                         const std::filesystem::path& canonical_source,
                                                                         const std::string& source_bytes,
                                                                         const nlohmann::json& document);

// The file stem for a typed title: trimmed, spaces and dots stripped at both ends, control
// characters and " * / : < > ? \ | turned into "_", at most 96 characters, trimmed and stripped
// again; "未命名自建应用" when empty.
std::string sanitize_custom_application_title(std::string_view title);

// The body of save_comfyui_workflow_as_custom_application: `source_path` is used as given
// (untrimmed). The copy is created new (never replacing a file), written unchanged and flushed;
// a failed write removes it again.
std::expected<CustomApplicationCopy, std::string> save_comfyui_workflow_as_custom_application(
    const std::filesystem::path& settings_path, const std::string& source_path, std::string_view title);

}  // namespace vantorel::comfyui
