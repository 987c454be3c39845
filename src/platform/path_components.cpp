#include "platform/path_components.hpp"

#include <algorithm>

namespace vantorel::platform {

std::vector<PathComponent> path_components(std::string_view p) {
    std::vector<PathComponent> out;
    std::size_t pos = 0;
    if (!p.empty() && p.front() == '/') {
        out.push_back({PathComponent::Kind::Root, "/"});
        pos = 1;
    }
    bool first = true;
    while (pos <= p.size()) {
        std::size_t next = p.find('/', pos);
        if (next == std::string_view::npos) next = p.size();
        const auto part = p.substr(pos, next - pos);
        if (part == ".") {
            if (first && out.empty()) out.push_back({PathComponent::Kind::CurDir, part});
        } else if (part == "..") {
            out.push_back({PathComponent::Kind::ParentDir, part});
        } else if (!part.empty()) {
            out.push_back({PathComponent::Kind::Normal, part});
        }
        if (!part.empty()) first = false;
        pos = next + 1;
    }
    return out;
}

bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const auto outer = path_components(folder.native());
    const auto inner = path_components(path.native());
    return outer.size() <= inner.size() &&
           std::equal(outer.begin(), outer.end(), inner.begin(),
                      [](const PathComponent& a, const PathComponent& b) { return a.text == b.text; });
}

}  // namespace vantorel::platform
