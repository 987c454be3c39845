// The rule for resource names given by the user.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::library {

inline constexpr std::size_t max_resource_name_chars = 120;

class ResourceName;

// The name trimmed of Unicode white space, or the reason it cannot be used: "资源名称不能为空",
// "资源名称不能超过 120 个字符" (counted in characters), for a control character
// (U+0000-U+001F, U+007F-U+009F) or one of \ / : * ? " < > |, "资源名称不能包含 \ / : * ? " < > |",
// and for "." or ".." (which name a folder itself or its parent), "资源名称不能为 . 或 ..".
std::expected<ResourceName, std::string> validate_resource_name(std::string_view name);

// A name that passed `validate_resource_name`: one path component that stays in its folder.
// Every function that turns a user's name into a path takes this type, so an unchecked name
// cannot reach the disk.
class ResourceName {
public:
    const std::string& text() const { return text_; }
    operator std::string_view() const { return text_; }

    friend bool operator==(const ResourceName& a, std::string_view b) { return a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const ResourceName& name) { return out << name.text_; }

private:
    explicit ResourceName(std::string text) : text_(std::move(text)) {}
    friend std::expected<ResourceName, std::string> validate_resource_name(std::string_view name);

    std::string text_;
};

}  // namespace vantorel::library
