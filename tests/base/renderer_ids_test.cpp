#include "base/renderer_ids.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::base::normalize_renderer_id;
using vantorel::base::renderer_family_key;
using vantorel::base::renderer_for_material_file;
using vantorel::base::renderer_name_key;
using OptText = std::optional<std::string>;

TEST(RendererNameKey, TrimsLowersAndJoinsWithHyphens) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"V-Ray 6", "v-ray-6"},           {"  Corona   Legacy ", "corona-legacy"},
        {"Max.Native", "max-native"},     {"a . b", "a---b"},
        {"x--y", "x--y"},                 {"Standard_Material", "standard-material"},
        {"\u3000D5\u00a0Render\t", "d5-render"}, {"\u212Aelvin", "kelvin"},
        {"", ""},                         {" \t\n", ""},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(renderer_name_key(name), key) << "[" << name << "]";
}

TEST(NormalizeRendererId, FollowsTheAliasRulesInOrder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"V-Ray 6", "vray"},
        {"VRay", "vray"},
        {"VR6", "vray"},
        {"vr", "vray"},
        {"vr-7", "vray"},
        {"my vr5 scene", "vray"},
        {"vrscene", std::nullopt},
        {"Corona", "corona"},
        {"CoronaMtl", "corona-legacy"},
        {"corona-mtl", "corona-legacy"},
        {"Corona Legacy", "corona-legacy"},
        {"corona_physical", "corona-physical"},
        {"CR", "corona"},
        {"cr 9", "corona"},
        {"crown", std::nullopt},
        {"corona vray", "vray"},
        {"corona physical vray", "corona-physical"},
        {"F-Storm", "fstorm"},
        {"FStorm", "fstorm"},
        {"D5 Render", "d5"},
        {"D5", "d5"},
        {"d5renderer", "d5"},
        {"d50", std::nullopt},
        {"Enscape", "enscape"},
        {"Redshift", "redshift"},
        {"Arnold", "arnold"},
        {"C4DtoA", "arnold"},
        {"Physical Material", "max-native"},
        {"Standard_Material", "max-native"},
        {"Max.Native", "max-native"},
        {"Max 原生", "max-native"},
        {"max_原生", "max-native"},
        {"原生", std::nullopt},
        {"Blender", "blender"},
        {"Blender Cycles", "blender"},
        {"blenderkit", std::nullopt},
        {"Principled BSDF", "blender"},
        {"Cycles", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(normalize_renderer_id(name), id) << "[" << name << "]";
}

TEST(RendererFamily, FoldsTheCoronaFamilies) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"corona", "corona"},          {"Corona Legacy", "corona"}, {"corona_physical", "corona"},
        {"CoronaMtl", "corona"},       {"corona-mtl", "corona"},    {"V-Ray 6", "vray"},
        {"Physical Material", "max-native"}, {"Principled BSDF", "blender"},
        {"Cycles", ""},                {"", ""},                    {"   ", ""},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(renderer_family_key(name), expected) << name;
}

// The renderer words the resource vocabulary of the library relies on.
TEST(ResourceRenderers, RendererWords) {
    const std::pair<std::string, OptText> cases[] = {
        {"my vr", std::nullopt}, {"svr4", "vray"},           {"vr-mat", std::nullopt},
        {"CR 2", "corona"},      {"Crystal glass", std::nullopt}, {"corona mtl", "corona-legacy"},
    };
    for (const auto& [word, id] : cases) EXPECT_EQ(normalize_renderer_id(word), id) << word;
}

TEST(RendererForMaterialFile, PathNamesWinOverTheExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/lib/VRay/brick.mat", "vray"},     {"/lib/brick.MAT", "max-native"},
        {"/lib/Corona/a.vrmat", "corona"},   {"/lib/a.txt", ""},
        {"/lib/Crafts/a.mat", "max-native"},  // the bare prefix looks only at the start of the whole key
        {"cr/a.txt", "corona"},              {"/lib/a.VRSCENE ", "vray"},
        {"/lib/a.sbsar", "max-native"},      {"/lib/a", ""},
        {"/lib/Max 原生/a.txt", "max-native"},
        {"/lib/.mat", ""},                   {"/lib/\xff/a.oso", "max-native"},
    };
    for (const auto& [path, id] : cases) EXPECT_EQ(renderer_for_material_file(path), id) << path;
}

}  // namespace
