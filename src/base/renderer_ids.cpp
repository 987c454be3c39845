#include "base/renderer_ids.hpp"

#include <initializer_list>

#include "base/file_utils.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// vr / cr at the start of the compact key, not followed by an ASCII letter.
bool has_bare_prefix(std::string_view compact, std::string_view prefix) {
    if (!compact.starts_with(prefix)) return false;
    return compact.size() == prefix.size() || !is_ascii_letter(compact[prefix.size()]);
}

// Lower-cases one code point into `out`. The alias rules compare ASCII text only, so the letters
// whose lower case is ASCII decide every outcome: A to Z, the Kelvin sign (k) and the capital I
// with dot above (i followed by a combining dot above). Other characters are copied unchanged.
void append_lowercase(std::string& out, std::string_view text, std::size_t pos, std::size_t len, char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if (cp == 0x212A) {
        out.push_back('k');
    } else if (cp == 0x0130) {
        out.append("i\xCC\x87");
    } else {
        out.append(text.substr(pos, len));
    }
}

}  // namespace

std::string renderer_name_key(std::string_view name) {
    const std::string_view trimmed = platform::trim_unicode(name);
    std::string key;
    bool pending_separator = false;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        char32_t cp = 0;
        std::size_t len = platform::decode_utf8_at(trimmed, pos, cp);
        const bool valid = len != 0;
        if (!valid) len = 1;  // a byte that is not UTF-8 is kept as it is; it is no white space
        if (valid && platform::is_unicode_white_space(cp)) {
            pending_separator = true;
        } else {
            if (pending_separator && !key.empty()) key.push_back('-');
            pending_separator = false;
            if (!valid) key.push_back(trimmed[pos]);
            else if (cp == '.' || cp == '_') key.push_back('-');
            else append_lowercase(key, trimmed, pos, len, cp);
        }
        pos += len;
    }
    return key;
}

std::optional<std::string> normalize_renderer_id(std::string_view name) {
    const std::string key = renderer_name_key(name);
    if (key.empty()) return std::nullopt;
    std::string compact;
    compact.reserve(key.size());
    for (char c : key) {
        if (c != '-') compact.push_back(c);
    }
    const std::string_view k = key;

    if (contains_any(k, {"corona-physical", "coronaphysical"})) return "corona-physical";
    if (contains_any(k, {"corona-legacy", "coronalegacy", "corona-mtl", "coronamtl"})) return "corona-legacy";
    if (contains_any(k, {"v-ray"})) return "vray";
    if (contains_any(k, {"vray"}) || has_bare_prefix(compact, "vr")) return "vray";
    if (contains_any(compact, {"vr4", "vr5", "vr6", "vr7"})) return "vray";
    if (contains_any(k, {"corona"}) || has_bare_prefix(compact, "cr")) return "corona";
    if (contains_any(k, {"fstorm", "f-storm"})) return "fstorm";
    if (k == "d5" || k.starts_with("d5-") || contains_any(k, {"d5-renderer", "d5renderer"})) return "d5";
    if (contains_any(k, {"enscape"})) return "enscape";
    if (contains_any(k, {"redshift"})) return "redshift";
    if (contains_any(k, {"arnold", "c4dtoa"})) return "arnold";
    // "Max 原生" is the max-native section's own folder name: it must read back as max-native.
    if (contains_any(k, {"max-native", "max-原生", "physical-material", "physicalmaterial", "standard-material",
                         "standardmaterial"}))
        return "max-native";
    if (k == "blender" || k.starts_with("blender-")) return "blender";
    if (contains_any(k, {"principled"})) return "blender";
    return std::nullopt;
}

std::string renderer_family_key(std::string_view renderer) {
    const auto id = base::normalize_renderer_id(renderer);
    if (!id) return {};
    if (*id == "corona" || *id == "corona-legacy" || *id == "corona-physical") return "corona";
    return *id;
}

std::string renderer_for_material_file(const std::filesystem::path& path) {
    std::string family = renderer_family_key(base::lossy_utf8(path.native()));
    if (!family.empty()) return family;
    const std::string extension = base::lowercase_extension(path);
    for (const std::string_view vray : {"mdl", "vrmat", "vismat", "vrscan", "vrscene"}) {
        if (extension == vray) return "vray";
    }
    for (const std::string_view native : {"mat", "mtlx", "sbsar", "adsklib", "ass", "osl", "oso"}) {
        if (extension == native) return "max-native";
    }
    return {};
}

}  // namespace vantorel::base
