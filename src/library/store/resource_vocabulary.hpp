// How a library resource's category, kind, section and renderer follow from one another.
//
// Category: a Chinese name in `category` (模型, 材质, 贴图, HDR, 音效, 灵感, 插件, 几何节点 or one
// the user made). Kind: a lower-case word in `assetType` (plugin, geometry_node, material,
// texture, hdr, model, audio, image, resource). Section: a partition of a category in `section`
// (单体 / 场景 for 模型, the renderer family for 材质, 图片 / 视频 for 灵感, or a custom section
// whose id begins "custom-"). Renderer: a canonical renderer id in `renderer` for materials; for
// 模型 and 灵感 records that field carries the section word.
//
// Everything here is pure apart from `is_material_file`, `resolve_material_file_renderer` and
// `library_section_renderer`, which read files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/resource_kinds.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

inline constexpr std::string_view material_renderer_mismatch_message =
    "材质渲染器与所选子分类不匹配，请选择对应的子分类。";

// Section words. The text is trimmed, lower-cased and stripped of spaces, "-" and "_", then
// compared exactly: 场景 / 场景模型 / scene give 场景, 单体 / 单体模型 / single give 单体.
std::optional<std::string> parse_model_section(std::string_view text);
// 图片 / image / photo / picture give 图片, 视频 / 影片 / video / movie give 视频.
std::optional<std::string> parse_inspiration_section(std::string_view text);
// 视频 for a video file, else 图片.
std::string inspiration_section_for_file(const std::filesystem::path& path);

// The category of a manifest's or importer's type word: the word trimmed, lower-cased and
// stripped of "-", "_" and spaces, then looked up exactly (hdr → HDR, textures → 贴图,
// materials → 材质, collections → 模型, geometrynodes → 几何节点, …). A blank word gives the
// fallback; any other word comes back trimmed with its case kept ("node" included).
std::string category_for_type_word(std::string_view word, std::string_view fallback);

// True when the path names an existing regular file (links followed) with a material file
// extension.
bool is_material_file(const std::filesystem::path& path);

// The section a record belongs to: its canonical section when `section` gives one, otherwise
// derived from the category: 模型 from the renderer field (单体 when it names none), 材质 the
// renderer family of the record, 灵感 from the renderer field or else the file's kind; empty for
// any other category.
std::string derive_resource_section(const LocalResourceFile& record);

// Puts the record into a section. Except for 材质 records (category exactly "材质") and for an
// empty or "custom-" value, the renderer field takes the section word too.
void assign_resource_section(LocalResourceFile& record, std::string_view value);

// The renderer of a record: the trimmed renderer field for anything that is not a material;
// for a material the canonical renderer id of the field, else the id found in its datablock,
// file type, file path, title, slug and tags; empty when nothing names a renderer.
std::string resource_renderer_key(const LocalResourceFile& record);

// The canonical renderer id of the "renderer" text member of a JSON object; none for anything
// else, invalid JSON included.
std::optional<std::string> renderer_from_meta_json(std::string_view bytes);

// The renderer of a material file, from the first of: meta.json beside the file or in the folder
// above; a meta.json entry of a ZIP file; a renderer named anywhere in the path; a V-Ray
// extension (mdl, vrmat, vismat, vrscan, vrscene); the chosen renderer family itself. When a
// family was chosen and the renderer found belongs to another one, the answer is
// `material_renderer_mismatch_message`.
std::expected<std::string, std::string> resolve_material_file_renderer(const std::filesystem::path& path,
                                                                       std::string_view chosen);

// The renderer a category folder's section stands for. `path` is a category folder
// (<library folder>/Library/<category>): a "custom-" section is looked up in the custom sections
// of the library folder two levels above it, any other value is the canonical section of the
// category. Empty when nothing is found.
std::string library_section_renderer(const std::filesystem::path& path, std::string_view category,
                                     std::string_view section);

}  // namespace vantorel::library
