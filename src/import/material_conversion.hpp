// The background conversion of DCC material assets into MaterialX: the job queue and its single
// worker, the three ways of converting (a ZIP package holding a MaterialX document, a MaterialX
// source, textures in `maps`), the document writer and the update of `meta.json` and the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/library_states.hpp"
#include "platform/shell.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

inline constexpr std::uint64_t material_package_ceiling_default = 8'589'934'592ULL;  // 8 GiB
inline constexpr const char* material_zip_corrupt_prefix = "材质 ZIP 文件损坏：";
inline constexpr const char* material_zip_too_large_message = "材质 ZIP 解压后超过 8 GB，已取消导入。";
inline constexpr const char* material_zip_unsafe_message = "材质 ZIP 包含不安全路径。";
inline constexpr const char* materialx_texture_path_message = "MaterialX 贴图路径无效。";
inline constexpr const char* material_moved_message = "材质已被移动，跳过通用材质更新。";
inline constexpr const char* material_converted_event = "local-material-dcc-converted";

// MaterialTempCounter: numbers the temporary names of conversions and asset builds (fetch_add,
// the previous value is used).
std::atomic<std::uint64_t>& material_temp_counter();

// What one conversion produced: whether the asset became editable, and the word written as
// `dccConversionSource`.
struct MaterialConversionOutcome {
    bool converted = false;
    std::string source = "source_preserved";
};

// Text with "&", "<", ">", '"' and "'" escaped, "&" first.
std::string xml_escape(std::string_view text);

// The role ("base_color", "normal", …) of a texture file from its name; none when no token fits.
std::optional<std::string> material_texture_role(const std::filesystem::path& file);

// The document for a role map (role -> "maps/…" value) and a title.
std::string materialx_document(const std::map<std::string, std::string>& roles, std::string_view title);

// Whether a MaterialX document has a materialx and a standard_surface element and every file
// input names an existing file inside `base_folder`.
bool materialx_is_self_contained(const std::filesystem::path& document, const std::filesystem::path& base_folder);

// Copies the files a MaterialX document references inside its own folder to the same relative
// places below `target_folder`; the bytes copied, or a message. Other files copy nothing.
std::expected<std::uint64_t, std::string> copy_materialx_textures(const std::filesystem::path& document,
                                                                  const std::filesystem::path& target_folder);

// Converts one job's asset; the outcome, or the message of the failed step.
std::expected<MaterialConversionOutcome, std::string> convert_material_to_materialx(const MaterialConversionJob& job);

// Queues a conversion for each record that qualifies (one waiting job per resource and library
// folder) and starts the worker when none runs. Called after the library lock was released.
void enqueue_material_conversions(const std::vector<LocalResourceFile>& records, std::string_view workspace,
                                  const std::filesystem::path& library_folder, platform::AppHandle& app);

// The worker's body: converts queued jobs one at a time until the queue is empty.
void material_conversion_worker(platform::AppHandle& app);

// Test seams, in force while an instance lives.
struct MaterialConversionHooks {
    std::function<void(const MaterialConversionJob&)> before_job;     // worker, before converting
    std::function<void(const MaterialConversionJob&)> before_record;  // after meta.json, before the record
    std::function<void(const MaterialConversionJob&)> after_job;      // worker, after converting
    std::function<void()> after_running_cleared;                      // worker, leaving
    std::optional<std::uint64_t> package_ceiling;                     // replaces 8 GiB
};

class ScopedMaterialConversionHooks {
public:
    explicit ScopedMaterialConversionHooks(MaterialConversionHooks hooks);
    ~ScopedMaterialConversionHooks();
    ScopedMaterialConversionHooks(const ScopedMaterialConversionHooks&) = delete;
    ScopedMaterialConversionHooks& operator=(const ScopedMaterialConversionHooks&) = delete;

private:
    const MaterialConversionHooks* previous_;
    MaterialConversionHooks hooks_;
};

}  // namespace vantorel::library
