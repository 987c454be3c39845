// Records of the online account, the local chat messages, downloads and visual search.
//
// Apart from the chat message and its images, these records are only written: command results
// and event payloads, compact, every key in table order, an absent optional as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"
#include "records/library_records.hpp"

namespace vantorel {

// ---------------------------------------------------------------------------------------------
// Local chat messages

// One image attached to a message: its file name in the message image folder and media type.
struct LocalMessageImage {
    std::string name;
    std::string mime;

    bool operator==(const LocalMessageImage&) const = default;
};
VANTOREL_RECORD(LocalMessageImage);

// One chat message kept on this computer; every key is required. The store's own checks (id
// form, lengths, allowed words) are applied by the store's command, not by this mapping.
struct LocalMessageRecord {
    std::string id;
    std::int64_t partner_uid = 0;
    std::string partner_username;
    std::string partner_role;
    std::int64_t direction = 0;  // 0 from the partner, 1 to the partner
    std::string content;
    std::vector<LocalMessageImage> images;
    std::string state;  // "sent", "pending" or "failed"
    bool reported = false;
    bool read = false;
    std::int64_t created_at = 0;

    bool operator==(const LocalMessageRecord&) const = default;
};
VANTOREL_RECORD(LocalMessageRecord);

// ---------------------------------------------------------------------------------------------
// Web API and downloads

// A web API answer passed on undecoded.
struct ClientRawResponse {
    std::uint16_t status = 0;
    std::string content_type;  // empty when absent or not plain visible ASCII
    std::string body_base64;   // standard Base64

    bool operator==(const ClientRawResponse&) const = default;
};
VANTOREL_RECORD(ClientRawResponse);

// Payload of the download progress events.
struct DownloadProgress {
    std::string id;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // none when the server did not announce the size
    std::uint8_t percent = 0;            // 0 to 100

    bool operator==(const DownloadProgress&) const = default;
};
VANTOREL_RECORD(DownloadProgress);

// A ComfyUI download request taken from a link on the command line.
struct ComfyUiDownloadDeepLink {
    std::string resource_id;
    std::string resource_slug;

    bool operator==(const ComfyUiDownloadDeepLink&) const = default;
};
VANTOREL_RECORD(ComfyUiDownloadDeepLink);

// ---------------------------------------------------------------------------------------------
// Visual search and duplicate checks

// Size in bytes of the image-embedding model file, and its version.
inline constexpr std::uint64_t visual_search_model_bytes = 351'686'194;
inline constexpr std::string_view visual_search_model_version = "clip-vit-b32-vision-1";

struct VisualSearchModelStatus {
    bool installed = false;
    std::uint64_t download_bytes = visual_search_model_bytes;
    std::string model_version = std::string(visual_search_model_version);
    // Set only when this build cannot download the model (it cannot verify the file).
    std::optional<std::string> unavailable_reason;

    bool operator==(const VisualSearchModelStatus&) const = default;
};
VANTOREL_RECORD(VisualSearchModelStatus);

// Payload of `duplicate-check-progress`, one per resource compared in detail.
struct DuplicateCheckProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string title;
    std::string subcategory;
    std::string category;
    bool all = false;

    bool operator==(const DuplicateCheckProgress&) const = default;
};
VANTOREL_RECORD(DuplicateCheckProgress);

// One resource found by an image search, or one duplicate of a group (score 1 there).
struct VisualSearchMatch {
    LocalResourceFile file;
    float score = 0.0f;  // written in its shortest 32-bit form

    bool operator==(const VisualSearchMatch&) const = default;
};
VANTOREL_RECORD(VisualSearchMatch);

struct DuplicateGroup {
    LocalResourceFile representative;
    std::vector<VisualSearchMatch> duplicates;

    bool operator==(const DuplicateGroup&) const = default;
};
VANTOREL_RECORD(DuplicateGroup);

struct DuplicateCheckReport {
    std::vector<DuplicateGroup> groups;
    std::uint64_t scanned = 0;
    std::uint64_t skipped = 0;  // could not be examined

    bool operator==(const DuplicateCheckReport&) const = default;
};
VANTOREL_RECORD(DuplicateCheckReport);

}  // namespace vantorel
