/*
 * Checks how the extension catalogue is loaded and validated, and how installable entries are
 * looked up in it. The helpers build a JSON document from the inside out, downloads into entries
 * and entries into a catalogue, so a test states just the member it is about. A
 * ScopedExtensionCatalogForTest object puts that text in place of the embedded document for as
 * long as it lives; the load and lookup calls take no document, so the object has to be alive when
 * they run. Failures arrive as the error of a std::expected and are compared by their message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/extension_catalog.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::extensions;
using nlohmann::json;

json download(std::string source = "https://github.com/owner/tool/releases/latest", std::string kind = "app") {
    return json{{"id", "tool-windows"}, {"kind", kind},       {"sourceUrl", source},
                {"assetName", "t.zip"}, {"fileName", "t.zip"}, {"targetRelativeDir", ""}};
}

// Leaves out "install" and "downloadPageUrl", which the loader does not require; a test that needs
// an installable entry adds "install" itself. json::array keeps a single download a one-element
// list.
json entry(std::string id, json downloads = json::array({download()})) {
    return json{{"id", id},       {"name", "Tool"}, {"summary", "s"}, {"version", ""},
                {"kind", "app"},  {"officialUrl", "https://github.com/owner/tool"}, {"downloads", downloads}};
}

json catalog(json entries, int version = 1) { return json{{"version", version}, {"extensions", entries}}; }

// The result is built before the seam is destroyed, so the load sees the given document while the
// caller is already back on the embedded one.
std::expected<ExtensionCatalog, std::string> load(const std::string& document) {
    ScopedExtensionCatalogForTest seam(document);
    return load_extension_catalog();
}

TEST(ExtensionCatalog, TheEmbeddedDocumentHoldsTheComfyUiEntry) {
    const auto loaded = load_extension_catalog();
    ASSERT_TRUE(loaded) << loaded.error();
    // An ASSERT rather than an EXPECT, because front() on an empty vector is undefined behaviour
    // and the test has to stop here.
    ASSERT_FALSE(loaded->extensions.empty());
    const auto& comfyui = loaded->extensions.front();
    EXPECT_EQ(comfyui.id, "comfyui");
    EXPECT_EQ(comfyui.name, "ComfyUI");
    EXPECT_EQ(comfyui.summary, "开源的节点式创作环境，可用官方发布的便携版在本机安装和运行。");
    EXPECT_FALSE(comfyui.install);
    EXPECT_EQ(comfyui.data_directories,
              (std::vector<std::string>{"models", "custom_nodes", "input", "output", "workflows"}));
    // Comparing the collected names in one go fixes their number and order as well, which the
    // indexes 1 and 3 below depend on.
    std::vector<std::string> assets;
    for (const auto& d : comfyui.downloads) {
        assets.push_back(d.asset_name);
        EXPECT_EQ(d.kind, "app");
        EXPECT_EQ(d.file_name, d.asset_name);
        EXPECT_FALSE(d.sha256);
    }
    EXPECT_EQ(assets, (std::vector<std::string>{"ComfyUI_windows_portable_nvidia.7z",
                                                "ComfyUI_windows_portable_nvidia_cu126.7z",
                                                "ComfyUI_windows_portable_amd.7z", "ComfyUI_windows_portable_intel.7z"}));
    EXPECT_EQ(comfyui.downloads[1].id, "comfyui-portable-nvidia-cu126");
    EXPECT_EQ(comfyui.downloads[1].bytes, 1'600'000'000u);
    // 3'800'000'000 is above 2'147'483'647, so a signed 32-bit member could not carry this size.
    EXPECT_EQ(comfyui.downloads[3].installed_bytes, 3'800'000'000u);

    // Written with every member, the absent ones as "", [] and null, in the catalogue's order.
    const auto written = json::parse(vantorel::json::to_compact(comfyui));
    EXPECT_EQ(written["downloadPageUrl"], "");
    EXPECT_TRUE(written["install"].is_null());
    EXPECT_TRUE(written["downloads"][0]["sha256"].is_null());
    // Member order is checked on the text because nlohmann's default object sorts its keys, so the
    // parsed value no longer shows it. The 30 characters are 16 up to the first comma, 7 for the
    // "name" key with its colon, and 7 for the quote and "ComfyU".
    EXPECT_EQ(vantorel::json::to_compact(comfyui).substr(0, 30), R"({"id":"comfyui","name":"ComfyU)");
}

TEST(ExtensionCatalog, ChecksInOrder) {
    const std::string bad_id = "扩展目录包含重复或无效的标识。";
    const std::string unofficial = "扩展目录包含非官方下载来源。";
    const std::string incomplete = "扩展信息不完整，请稍后重试。";
    auto with_install = [](json install) {
        json e = entry("tool");
        e["install"] = install;
        return catalog(json::array({e}));
    };
    struct Case {
        std::string label;
        json document;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"version 2", catalog(json::array({entry("a")}), 2), "扩展目录缺少可用条目。"},
        {"no entries", catalog(json::array()), "扩展目录缺少可用条目。"},
        {"blank id", catalog(json::array({entry("  ")})), bad_id},
        {"ids equal once trimmed", catalog(json::array({entry("a"), entry(" a ")})), bad_id},
        {"no app download", catalog(json::array({entry("a", json::array({download(
                                                           "https://github.com/x", "data")}))})),
         "扩展目录缺少本体下载条目。"},
        {"plain http", catalog(json::array({entry("a", json::array({download("http://github.com/x")}))})), unofficial},
        {"scheme in capitals", catalog(json::array({entry("a", json::array({download("HTTPS://github.com/x")}))})),
         unofficial},
        {"host without slash", catalog(json::array({entry("a", json::array({download("https://github.com")}))})),
         unofficial},
        {"host as a prefix", catalog(json::array({entry("a", json::array({download("https://github.com.evil/x")}))})),
         unofficial},
        {"second download unofficial",
         catalog(json::array({entry("a", json::array({download(), download("https://example.com/x", "extra")}))})),
         unofficial},
        {"spaces around an allowed address",
         catalog(json::array({entry("a", json::array({download("  https://huggingface.co/x/y \t")}))})), ""},
        {"directory with a slash", with_install({{"directory", "a/b"}, {"launch", "t.exe"}}), incomplete},
        {"directory with a backslash", with_install({{"directory", "a\\b"}, {"launch", "t.exe"}}), incomplete},
        {"blank launch", with_install({{"directory", "T"}, {"launch", " "}}), incomplete},
        {"unknown kind", with_install({{"directory", "T"}, {"launch", "t.exe"}, {"kind", "msi"}}), incomplete},
        {"no kind", with_install({{"directory", "T"}, {"launch", "t.exe"}}), ""},
        {"kind with spaces", with_install({{"directory", "T"}, {"launch", "t.exe"}, {"kind", " archive "}}), ""},
        // The first failing entry answers, with the first failing check.
        {"order", catalog(json::array({entry("a", json::array()), entry("a")})), "扩展目录缺少本体下载条目。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto loaded = load(c.document.dump());
        if (c.message.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else {
            // Ends the whole test on an unexpected success, since error() may not be called on a
            // result that holds a value. The accepted branch can use EXPECT, as the streamed
            // error() is evaluated just when the check fails.
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), c.message);
        }
    }
}

TEST(ExtensionCatalog, ShapeErrorsAndUntrimmedAnswers) {
    EXPECT_TRUE(load("{").error().starts_with("扩展目录格式无效：")) << load("{").error();
    json missing = entry("a");
    missing.erase("officialUrl");
    EXPECT_TRUE(load(catalog(json::array({missing})).dump()).error().starts_with("扩展目录格式无效："));
    // Written as text because a json object cannot hold a key twice. A plain nlohmann parse would
    // accept it, so the refusal has to come from the loader. The empty list would earn a different
    // message, which shows that the shape is checked first.
    const std::string repeated = R"({"version":1,"version":1,"extensions":[]})";
    EXPECT_TRUE(load(repeated).error().starts_with("扩展目录格式无效："));

    // Trimming serves the id check alone: the stored id keeps its spaces. The unknown member is
    // ignored and the absent page address reads as an empty string.
    json padded = entry(" tool ");
    padded["unknownMember"] = 5;
    const auto loaded = load(catalog(json::array({padded})).dump());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->extensions[0].id, " tool ");
    EXPECT_EQ(loaded->extensions[0].download_page_url, "");
    EXPECT_FALSE(loaded->extensions[0].install);
    // The seam ended with its scope.
    EXPECT_EQ(load_extension_catalog()->extensions[0].id, "comfyui");
}

TEST(ExtensionCatalog, FindsInstallableEntriesByExactId) {
    json installable = entry("typst");
    installable["install"] = json{{"kind", "single-executable"}, {"directory", "Typst"}, {"launch", "typst.exe"}};
    json first = entry("tool");
    first["install"] = json{{"directory", "First"}, {"launch", "a.exe"}};
    ScopedExtensionCatalogForTest seam(catalog(json::array({entry("comfyui"), installable, first})).dump());

    const auto found = find_installable_catalog_entry("typst");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->entry.id, "typst");
    EXPECT_EQ(found->install.kind, "single-executable");
    EXPECT_EQ(found->install.directory, "Typst");
    EXPECT_EQ(find_installable_catalog_entry("tool")->install.directory, "First");
    EXPECT_EQ(find_installable_catalog_entry("comfyui").error(), "该扩展暂不支持从本地安装包安装。");
    // The lookup neither trims nor folds case, unlike the duplicate check, which treats "a" and "
    // a " as equal.
    for (const std::string id : {"Typst", " typst", ""})
        EXPECT_EQ(find_installable_catalog_entry(id).error(), "扩展目录中没有该条目。") << id;
    {
        // The inner seam covers the outer one while both are alive. The lookup passes on the
        // loader's own error instead of reporting a missing entry.
        ScopedExtensionCatalogForTest broken(catalog(json::array()).dump());
        EXPECT_EQ(find_installable_catalog_entry("typst").error(), "扩展目录缺少可用条目。");
    }
}

}  // namespace
