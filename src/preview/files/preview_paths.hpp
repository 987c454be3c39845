// Where the two preview images of a resource lie: beside its file, in the shared preview cache
// (named by the source file's state), or in a workspace's render cache; and when a stored pair
// is current.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::preview {

// A thumbnail and a preview, always handled together.
struct PreviewPathPair {
    std::filesystem::path thumbnail;
    std::filesystem::path preview;
    bool operator==(const PreviewPathPair&) const = default;
};

// SHA-256, as 64 lower-case hexadecimal digits, of the path's text (not canonicalised, invalid
// UTF-8 replaced) followed, when the file's metadata can be read (links followed), by its length
// as 8 little-endian bytes and its modification time in nanoseconds since 1970 as 16
// little-endian bytes (left out for a time before 1970).
std::string file_state_hash(const std::filesystem::path& path);

// The cache pairs of a source in the shared library's temp folder: "<hash>-thumb.jpg" and
// "<hash>-preview.jpg" in hdr-previews (HDR and EXR files), video-previews (videos) and
// texture-previews (images), named by `file_state_hash` of the source.
PreviewPathPair hdr_preview_paths(const std::filesystem::path& source);
PreviewPathPair video_preview_paths(const std::filesystem::path& source);
PreviewPathPair texture_preview_cache_paths(const std::filesystem::path& source);
// The pair of a source whose `file_state_hash` is given, in `folder` of that shared library.
PreviewPathPair cache_preview_paths_under(const std::filesystem::path& shared_dir, std::string_view folder,
                                          std::string_view state_hash);

// The render cache pair of a resource in the active workspace's temp/render-previews folder:
// "<k>-thumb.jpg" and "<k>-preview.<extension>", k the SHA-256 of the trimmed resource id.
PreviewPathPair render_preview_paths(std::string_view resource_id, std::string_view extension);
// The same pair in the given workspace folder.
PreviewPathPair render_preview_paths_under(const std::filesystem::path& workspace_dir, std::string_view resource_id,
                                           std::string_view extension);

// "<stem>.preview-thumb.jpg" and "<stem>.preview.<extension>" beside the file; none when the
// file has no folder or no stem, or the stem is blank.
std::optional<PreviewPathPair> sidecar_preview_paths(const std::filesystem::path& file, std::string_view extension);

// The side-file pair (preview "jpg") when previews are kept beside the source and it can be
// formed, else the fallback pair.
PreviewPathPair choose_preview_output_paths(const std::filesystem::path& file, const PreviewPathPair& fallback,
                                            bool beside_file);

// A file (links followed) whose modification time is not older than the source's; a folder
// standing at its path is no preview file.
bool preview_file_is_current(const std::filesystem::path& source, const std::filesystem::path& file);

// Both files exist and neither is older than the source (an equal time counts as current).
bool preview_pair_up_to_date(const std::filesystem::path& source, const PreviewPathPair& pair);

// The current part of a pair as texts: the thumbnail must be current; with `thumbnail_only` the
// preview text is empty when the preview is not current, without it the preview must be current.
struct PreviewPathTexts {
    std::string thumbnail;
    std::string preview;  // empty: no preview
    bool operator==(const PreviewPathTexts&) const = default;
};
// Both paths of a pair as the texts a generator answers.
PreviewPathTexts preview_path_texts(const PreviewPathPair& pair);
std::optional<PreviewPathTexts> fresh_cached_preview_paths(const std::filesystem::path& source,
                                                           const PreviewPathPair& pair, bool thumbnail_only);

}  // namespace vantorel::preview
