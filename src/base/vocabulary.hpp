// The vocabulary of library requests as values: a category, a subcategory (tag) name, a section
// and an import mode. Each is read from the request's text once, by its factory (trimmed of
// Unicode white space, normalised and, where a rule refuses a text, checked), and then carried
// as it is: the functions that take one never trim or normalise it again. Values compare
// exactly on their normalised text, as the library compares categories, sections and tag names.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel::base {

// A category name (模型, 材质, HDR, …, or one of the user's own), trimmed; letter case counts.
class Category {
public:
    // No category: an import infers one from the file.
    Category() = default;

    // The name trimmed; never fails.
    static Category parse(std::string_view raw);
    // The name trimmed; an empty one fails with `empty_message`, the message of the command
    // that needs a name.
    static std::expected<Category, std::string> parse_named(std::string_view raw, std::string_view empty_message);

    const std::string& name() const noexcept { return name_; }
    bool empty() const noexcept { return name_.empty(); }

    friend bool operator==(const Category&, const Category&) = default;
    friend auto operator<=>(const Category&, const Category&) = default;
    friend bool operator==(const Category& category, std::string_view name) { return category.name_ == name; }

private:
    explicit Category(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// A subcategory, which the user interface calls a tag: its name trimmed.
class SubcategoryName {
public:
    // A tag name has at most this many characters (Unicode scalar values).
    static constexpr std::size_t max_chars = 6;

    SubcategoryName() = default;

    // The name as a request or record carries it, trimmed; never fails.
    static SubcategoryName parse(std::string_view raw);
    // The name a tag folder gets: made a safe folder name first (`sanitize_file_name`: forbidden
    // characters become "_", blanks and dots are trimmed, an empty result becomes 未命名项目),
    // then trimmed; never fails. A new tag's name must be neither `too_long` nor `reserved`; the
    // commands check those in their own order, across all the names they were given.
    static SubcategoryName parse_safe(std::string_view raw);

    // The refusal of a name that is `too_long`: "标签名称最多 6 个字".
    static std::string limit_message();

    // The subcategory a resource of the category is stored and counted under: the name, or 未分类
    // when it is empty in HDR, 几何节点, 贴图, 材质, 模型 or 灵感.
    SubcategoryName or_uncategorized(const Category& category) const;

    const std::string& name() const noexcept { return name_; }
    bool empty() const noexcept { return name_.empty(); }
    // More than `max_chars` characters.
    bool too_long() const;
    // 收藏 or 未分类.
    bool reserved() const;

    friend bool operator==(const SubcategoryName&, const SubcategoryName&) = default;
    friend auto operator<=>(const SubcategoryName&, const SubcategoryName&) = default;
    friend bool operator==(const SubcategoryName& subcategory, std::string_view name) {
        return subcategory.name_ == name;
    }

private:
    explicit SubcategoryName(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The canonical section of a category: 场景 or 单体 for 模型, a renderer family key (vray,
// corona, …) for 材质, 图片 or 视频 for 灵感, the id of a custom section ("custom-…") of 模型 or
// 材质, or empty for none. The rules that read a request's section text into one are the
// category rules of the library (`library::parse_section`); a value carries a word those rules
// gave, so nothing normalises it again.
class Section {
public:
    // No section.
    Section() = default;

    // A word that is canonical already: what the category rules answered, or a default section
    // (单体, the renderer family of a material file, the inspiration section of a file).
    static Section canonical(std::string word) { return Section(std::move(word)); }

    const std::string& word() const noexcept { return word_; }
    bool empty() const noexcept { return word_.empty(); }
    // The id of a custom section.
    bool is_custom_id() const noexcept { return word_.starts_with("custom-"); }

    friend bool operator==(const Section&, const Section&) = default;
    friend auto operator<=>(const Section&, const Section&) = default;
    friend bool operator==(const Section& section, std::string_view word) { return section.word_ == word; }

private:
    explicit Section(std::string word) : word_(std::move(word)) {}
    std::string word_;
};

// A renderer named by a request: its canonical id (corona-physical, corona-legacy, vray, corona,
// fstorm, d5, enscape, redshift, arnold, max-native or blender, `normalize_renderer_id`) and its
// renderer family (the three Corona ids folded into "corona", `renderer_family_key`), both read
// once from the text, which stays beside them. A text that names no known renderer gives the
// empty id and family.
class RendererId {
public:
    // No renderer.
    RendererId() = default;

    // Never fails: an unknown or empty name gives the empty id.
    static RendererId parse(std::string_view raw);
    // A name that names no known renderer fails with `unknown_message`, the message of the
    // command that needs one.
    static std::expected<RendererId, std::string> parse_known(std::string_view raw, std::string_view unknown_message);

    const std::string& id() const noexcept { return id_; }
    const std::string& family() const noexcept { return family_; }
    const std::string& raw() const noexcept { return raw_; }
    bool empty() const noexcept { return id_.empty(); }

    // Renderer ids compare on their canonical id alone.
    friend bool operator==(const RendererId& a, const RendererId& b) noexcept { return a.id_ == b.id_; }
    friend bool operator==(const RendererId& renderer, std::string_view id) { return renderer.id_ == id; }

private:
    std::string raw_;
    std::string id_;
    std::string family_;
};

// How an import places an item: "move" and "link" for those trimmed words, "copy" for anything
// else, the empty text included. The text as received stays beside it: a Blender asset item
// compares it untrimmed.
class ImportMode {
public:
    ImportMode() : word_("copy") {}

    // Never fails.
    static ImportMode parse(std::string_view raw);

    // copy, move or link.
    const std::string& word() const noexcept { return word_; }
    const std::string& raw() const noexcept { return raw_; }
    bool is_link() const noexcept { return word_ == "link"; }
    bool is_move() const noexcept { return word_ == "move"; }
    // The trimmed text is exactly "copy" (an empty or unknown mode copies, but does not say so).
    bool says_copy() const noexcept { return word_ == "copy" && named_; }

    friend bool operator==(const ImportMode&, const ImportMode&) = default;

private:
    std::string raw_;
    std::string word_;
    bool named_ = false;
};

}  // namespace vantorel::base

template <>
struct std::hash<vantorel::base::Category> {
    std::size_t operator()(const vantorel::base::Category& category) const noexcept {
        return std::hash<std::string>{}(category.name());
    }
};

template <>
struct std::hash<vantorel::base::SubcategoryName> {
    std::size_t operator()(const vantorel::base::SubcategoryName& name) const noexcept {
        return std::hash<std::string>{}(name.name());
    }
};

template <>
struct std::hash<vantorel::base::Section> {
    std::size_t operator()(const vantorel::base::Section& section) const noexcept {
        return std::hash<std::string>{}(section.word());
    }
};

template <>
struct std::hash<vantorel::base::RendererId> {
    std::size_t operator()(const vantorel::base::RendererId& renderer) const noexcept {
        return std::hash<std::string>{}(renderer.id());
    }
};
