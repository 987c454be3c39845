/*
 * Checks which of two backends produces the pictures for an item and when the outcome counts as a
 * result. Two fakes stand in for the generator and the decoder, and both append to one log, so the
 * log shows the chosen backend, its arguments and the order. The file name decides what a fake
 * answers, and the test compares each result and then the whole log.
 */
#include "preview/preview_work.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "preview/files/preview_images.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::preview;

TEST(RecordRules, EnsurePreviewForItem) {
    std::vector<std::string> calls;
    // The fakes hold a reference to `calls`, so the log has to be declared before them and outlive
    // them.
    const preview::ScopedPreviewGeneratorFakes fakes({
        .generate = [&](const std::filesystem::path& path, std::string_view kind,
                        bool beside) -> std::expected<preview::PreviewPathTexts, std::string> {
            calls.push_back("generate " + path.filename().string() + " " + std::string(kind) + (beside ? " beside" : ""));
            if (path.filename() == "broken.hdr") return std::unexpected(std::string("failed"));
            if (path.filename() == "thumb-only.hdr") return preview::PreviewPathTexts{"/t.jpg", ""};
            return preview::PreviewPathTexts{"/t.jpg", "/p.jpg"};
        },
        .decode = [&](const std::filesystem::path& path, bool beside,
                      bool thumbnail_only) -> std::expected<preview::PreviewPathTexts, std::string> {
            calls.push_back("decode " + path.filename().string() + (beside ? " beside" : "") +
                            (thumbnail_only ? " thumbnail-only" : ""));
            return preview::PreviewPathTexts{"/t.jpg", thumbnail_only ? "" : "/p.jpg"};
        },
    });

    using Result = PreviewWorkResult;
    // The call's first argument asks for a thumbnail only, and the item's last field becomes
    // `beside`. This one therefore logs "decode wood.png beside thumbnail-only" and has an empty
    // preview path.
    EXPECT_EQ(ensure_preview_for_item(true, {"t", "/x/wood.png", "texture", true}),
              (Result{"t", "/x/wood.png", "/t.jpg", ""}));
    EXPECT_EQ(ensure_preview_for_item(false, {"t", "/x/wood.png", "texture", false}),
              (Result{"t", "/x/wood.png", "/t.jpg", "/p.jpg"}));
    // The kind "texture" alone does not select the decoder: an .mp4 of that kind goes to the
    // generator.
    EXPECT_EQ(ensure_preview_for_item(true, {"v", "/x/clip.mp4", "texture", false}),
              (Result{"v", "/x/clip.mp4", "/t.jpg", "/p.jpg"}));
    EXPECT_EQ(ensure_preview_for_item(true, {"h", "/x/sky.hdr", "hdr", true}), (Result{"h", "/x/sky.hdr", "/t.jpg", "/p.jpg"}));
    EXPECT_FALSE(ensure_preview_for_item(false, {"b", "/x/broken.hdr", "hdr", true}));
    // A thumbnail without preview is enough only for a thumbnail-only request.
    EXPECT_FALSE(ensure_preview_for_item(false, {"o", "/x/thumb-only.hdr", "hdr", true}));
    EXPECT_TRUE(ensure_preview_for_item(true, {"o", "/x/thumb-only.hdr", "hdr", true}));

    // Seven requests, seven entries: a failed or incomplete generation is not retried through the
    // decoder.
    const std::vector<std::string> expected_calls{
        "decode wood.png beside thumbnail-only", "decode wood.png",        "generate clip.mp4 texture",
        "generate sky.hdr hdr beside",           "generate broken.hdr hdr beside", "generate thumb-only.hdr hdr beside",
        "generate thumb-only.hdr hdr beside"};
    EXPECT_EQ(calls, expected_calls);
}

}  // namespace
