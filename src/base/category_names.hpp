// The names of the built-in resource categories and of their fixed sections. Records, settings,
// queries and the folders under Library/ store them exactly as written here. Users add categories
// of their own, so a category stays a string; these are only the ones the program knows.
#pragma once

#include <array>
#include <string_view>

namespace vantorel::base {

inline constexpr std::string_view category_material = "材质";
inline constexpr std::string_view category_model = "模型";
inline constexpr std::string_view category_texture = "贴图";
inline constexpr std::string_view category_hdr = "HDR";
// Another name of HDR, accepted wherever HDR is and kept in HDR's folder.
inline constexpr std::string_view category_hdri = "HDRI";
inline constexpr std::string_view category_inspiration = "灵感";
inline constexpr std::string_view category_plugin = "插件";
inline constexpr std::string_view category_geometry_nodes = "几何节点";
inline constexpr std::string_view category_audio = "音效";
// The category of a file whose kind names none of them.
inline constexpr std::string_view category_resource = "资源";

// The categories kept in the shared library beside the workspaces.
inline constexpr std::array<std::string_view, 5> shared_categories{category_hdr, category_hdri, category_texture,
                                                                   category_audio, category_inspiration};

// The sections of 模型.
inline constexpr std::string_view section_scene = "场景";
inline constexpr std::string_view section_single = "单体";

// The sections of 灵感.
inline constexpr std::string_view section_image = "图片";
inline constexpr std::string_view section_video = "视频";

// The subcategory of a resource that has none.
inline constexpr std::string_view subcategory_uncategorized = "未分类";

}  // namespace vantorel::base
