// Making sure that texture and HDR resources have current preview images, for the library pages
// that ask for them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::preview {

// At most this many resources are handled per call.
inline constexpr std::size_t max_texture_preview_resources = 8;

// For the first 8 distinct, non-blank ids (used untrimmed) whose record is a texture or HDR
// resource with an existing file: answers the records whose stored thumbnail and preview are
// current (with `thumbnail_only`, a texture with a current thumbnail counts as current and is
// answered with an empty `previewPath`), in id order, followed by the records whose previews it
// has just made and stored, in the order they were made. Resources the local preview worker
// holds are left to it. Everything else (a missing record or file, another kind, a failed
// generation) is left out silently.
//
// Holds the library access guard for the whole call and resource_library_lock() for the check and
// for the write-back, not while previews are made; the write-back skips a record whose file
// changed meanwhile. Messages: the access guard's refusal, "本地资源缓存正在更新" (poisoned library
// lock), the store's message.
std::expected<std::vector<LocalResourceFile>, std::string> ensure_texture_previews(
    const std::vector<std::string>& resource_ids, bool thumbnail_only);

// ensure_local_resource_previews: ensure_texture_previews, timed. Only a call that succeeds records
// a "local-resource-preview-ensure" sample (the records answered, the ids given).
std::expected<std::vector<LocalResourceFile>, std::string> ensure_local_resource_previews(
    const std::vector<std::string>& resource_ids, bool thumbnail_only);

}  // namespace vantorel::preview
