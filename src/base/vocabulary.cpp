/*
 * Reads raw request text into normalised values that later code can compare directly. The plain
 * parse functions report no failure; the named and known variants call them and turn an empty
 * result into the caller's message. Import modes and renderers also keep the raw text beside the
 * normalised one.
 */
#include "base/vocabulary.hpp"

#include <array>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/renderer_ids.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

Category Category::parse(std::string_view raw) { return Category(std::string(platform::trim_unicode(raw))); }

std::expected<Category, std::string> Category::parse_named(std::string_view raw, std::string_view empty_message) {
    Category category = parse(raw);
    if (category.empty()) return std::unexpected(std::string(empty_message));
    return category;
}

SubcategoryName SubcategoryName::parse(std::string_view raw) {
    return SubcategoryName(std::string(platform::trim_unicode(raw)));
}

SubcategoryName SubcategoryName::parse_safe(std::string_view raw) { return parse(sanitize_file_name(raw)); }

std::string SubcategoryName::limit_message() { return "标签名称最多 " + std::to_string(max_chars) + " 个字"; }

SubcategoryName SubcategoryName::or_uncategorized(const Category& category) const {
    // A given name is kept as it is; an empty one stays empty for a category outside the list,
    // such as a user's own.
    if (!empty()) return *this;
    static constexpr std::array<std::string_view, 6> defaulted{
        category_hdr, category_geometry_nodes, category_texture, category_material, category_model, category_inspiration,
    };
    for (const auto name : defaulted) {
        if (category == name) return SubcategoryName(std::string(subcategory_uncategorized));
    }
    return *this;
}

bool SubcategoryName::too_long() const {
    std::size_t count = 0;
    // Counts decoded characters, not bytes: six Chinese characters of three bytes each take 18
    // bytes and still fit, while a seventh makes this true. An undecodable byte counts as one
    // character, which also keeps the loop moving.
    for (std::size_t pos = 0; pos < name_.size(); ++count) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(name_, pos, cp);
        pos += length == 0 ? 1 : length;
    }
    return count > max_chars;
}

bool SubcategoryName::reserved() const { return name_ == "收藏" || name_ == subcategory_uncategorized; }

ImportMode ImportMode::parse(std::string_view raw) {
    ImportMode mode;
    mode.raw_ = std::string(raw);
    const std::string_view trimmed = platform::trim_unicode(raw);
    if (trimmed == "move" || trimmed == "link") mode.word_ = std::string(trimmed);
    // word_ starts as "copy", so this is true for " copy " and "move", but false for "Copy" or
    // empty text, which still copy.
    mode.named_ = trimmed == mode.word_;
    return mode;
}

RendererId RendererId::parse(std::string_view raw) {
    RendererId renderer;
    renderer.raw_ = std::string(raw);
    // The family is filled only beside a known id; an unknown name leaves both empty and keeps
    // just the raw text.
    if (auto id = normalize_renderer_id(raw)) {
        renderer.id_ = std::move(*id);
        renderer.family_ = renderer_family_key(raw);
    }
    return renderer;
}

std::expected<RendererId, std::string> RendererId::parse_known(std::string_view raw, std::string_view unknown_message) {
    RendererId renderer = parse(raw);
    if (renderer.empty()) return std::unexpected(std::string(unknown_message));
    return renderer;
}

}  // namespace vantorel::base
