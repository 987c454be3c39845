#include "base/resource_kinds.hpp"

#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "records/library_records.hpp"

namespace {

using namespace vantorel::base;
using vantorel::LocalResourceFile;

TEST(ResourceKinds, NormalizeResourceKind) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Geometry Nodes", "x", "geometry_node"},
        {"material_node", "x", "geometry_node"},  // the node row comes before the material row
        {"HDR Texture", "x", "texture"},          // the texture row comes before the hdr row
        {"plugin model", "x", "plugin"},
        {" 材质 ", "x", "material"},
        {"环境贴图", "x", "texture"},
        {"HDRI", "x", "hdr"},
        {"Collection", "x", "model"},
        {"sound", "Fall Back ", "Fall Back "},  // the fallback comes back as given
        {"", "resource", "resource"},
    };
    for (const auto& [word, fallback, kind] : cases) EXPECT_EQ(normalize_resource_kind(word, fallback), kind) << word;
}

TEST(ResourceKinds, ResourceKindForCategory) {
    const std::pair<std::string, std::string> cases[] = {
        {"HDR", "hdr"},       {"HDRI", "hdr"},        {"hdr", "hdr"},      {"模型", "model"},
        {"材质", "material"}, {"贴图", "texture"},    {"音效", "audio"},   {"灵感", "image"},
        {"插件", "plugin"},   {"几何节点", "geometry_node"}, {" 音效 ", "audio"},
        {"我的收藏", "resource"}, {"我的材质", "material"},
    };
    for (const auto& [category, kind] : cases) EXPECT_EQ(resource_kind_for_category(category), kind) << category;
}

TEST(ResourceRecordKind, FromAssetTypeElseCategory) {
    struct Case {
        std::string asset_type;
        std::string category;
        std::string kind;
    };
    const Case cases[] = {
        {"", "材质", "material"},
        {"Geometry Nodes", "模型", "geometry_node"},
        {"texture", "材质", "texture"},
        {"", "HDRI", "hdr"},
        {"", "音效", "audio"},
        {"", "灵感", "image"},
        {"sound", "我的收藏", "resource"},
        {"", "", "resource"},
        {"", "  模型 ", "model"},
        {"", "我的模型库", "model"},
    };
    for (const auto& c : cases) {
        LocalResourceFile record;
        record.asset_type = c.asset_type;
        record.category = c.category;
        EXPECT_EQ(resource_record_kind(record), c.kind) << c.asset_type << " / " << c.category;
    }
}

}  // namespace
