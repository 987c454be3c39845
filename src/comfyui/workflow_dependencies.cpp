/*
 * Works out which node types a workflow uses and which model files it needs, and decides for each
 * model whether it is on disk, can be fetched, or is unresolved. The model list grows in three
 * steps: the document's own metadata, then file names found in prompt inputs, then the sidecar,
 * which fills gaps in the models already listed or adds new ones. That order matters, because
 * earlier sources win over later ones, and the totals are taken only after the last merge. A
 * canvas adds node counts and types but no input file names. The download list is built
 * separately, from the same metadata and sidecar.
 */
#include "comfyui/workflow_dependencies.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "comfyui/dependency_sidecar.hpp"
#include "comfyui/download_checks.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/model_urls.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/subgraph_flattening.hpp"
#include "comfyui/workflow_checks.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

// The rows marked Optional are exactly the std::optional members of the struct; the others hold a
// value even in a default-constructed entry, false for the two flags.
VANTOREL_RECORD_TABLE(WorkflowSidecarEntry,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(kind, "kind", Required),
    VANTOREL_FIELD(source_page_url, "sourcePageUrl", Optional),
    VANTOREL_FIELD(artifact_url, "artifactUrl", Optional),
    VANTOREL_FIELD(target_directory, "targetDirectory", Optional),
    VANTOREL_FIELD(sha256, "sha256", Optional),
    VANTOREL_FIELD(located, "located", Required),
    VANTOREL_FIELD(downloadable, "downloadable", Required))

VANTOREL_RECORD_TABLE(WorkflowDependencyAnalysis,
    VANTOREL_FIELD(node_count, "nodeCount", Required),
    VANTOREL_FIELD(node_type_count, "nodeTypeCount", Required),
    VANTOREL_FIELD(node_types, "nodeTypes", Required),
    VANTOREL_FIELD(model_reference_count, "modelReferenceCount", Required),
    VANTOREL_FIELD(auto_locatable_count, "autoLocatableCount", Required),
    VANTOREL_FIELD(unresolved_count, "unresolvedCount", Required),
    VANTOREL_FIELD(resolution, "resolution", Required),
    VANTOREL_FIELD(models, "models", Required),
    VANTOREL_FIELD(sidecar_entries, "sidecarEntries", Required),
    VANTOREL_FIELD(note, "note", Required))

namespace fs = std::filesystem;

namespace {

// Model folders under models/, in search order.
constexpr std::array<std::string_view, 18> known_model_folders = {
    "checkpoints", "diffusion_models", "unet",        "loras",          "vae",
    "controlnet",  "clip",             "clip_vision", "text_encoders",  "embeddings",
    "upscale_models", "latent_upscale_models", "ipadapter", "style_models", "gligen",
    "hypernetworks", "photomaker", "instantid"};

// One row of the table that guesses model folders from an input's name. Finding either word
// anywhere in the name is enough to select the row.
struct InputNameClass {
    std::array<std::string_view, 2> words;  // an empty second word: only one
    // Folders under models/, in the order they are tried; an empty second one is padding that
    // class_folders drops.
    std::array<std::string_view, 2> folders;
};

// Tested in order: clip_vision before clip.
constexpr std::array<InputNameClass, 10> input_name_classes = {{
    {{"lora", ""}, {"loras", ""}},
    {{"vae", ""}, {"vae", ""}},
    {{"control", ""}, {"controlnet", ""}},
    {{"upscale", ""}, {"upscale_models", ""}},
    {{"clip_vision", ""}, {"clip_vision", ""}},
    {{"clip", "text_encoder"}, {"clip", "text_encoders"}},
    {{"unet", ""}, {"diffusion_models", "unet"}},
    {{"diffusion", ""}, {"diffusion_models", "unet"}},
    {{"ipadapter", ""}, {"ipadapter", ""}},
    {{"ckpt", "checkpoint"}, {"checkpoints", ""}},
}};

// Finds the class by substring in the lower-cased name, and the first row that matches decides
// alone. "unet_name" gives diffusion_models then unet; "clip_vision_name" stops at the clip_vision
// row and never reaches "clip", which it also contains.
std::vector<std::string_view> class_folders(std::string_view input_name) {
    const std::string lower = platform::ascii_lowercase(input_name);
    for (const auto& entry : input_name_classes) {
        for (const auto word : entry.words) {
            // The padding word has to be skipped: an empty text is found at position 0 of every
            // name, so it would match any input.
            if (word.empty() || lower.find(word) == std::string::npos) continue;
            std::vector<std::string_view> folders;
            for (const auto folder : entry.folders)
                if (!folder.empty()) folders.push_back(folder);
            return folders;
        }
    }
    // No class is not a failure: the caller still tries models/ itself and all the known model
    // folders.
    return {};
}

// Works on a copy, so that values can be compared and joined with "/" while the reference that is
// reported keeps its own spelling.
std::string slashes(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// The last component after "/" or "\", or the whole text when it has none.
std::string_view last_component(std::string_view text) {
    // A text that ends in a separator gives an empty component, not the folder before it.
    const auto cut = text.find_last_of("/\\");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Tells whether a value names a model file by its extension alone; nothing is looked up on disk.
bool has_model_file_extension(std::string_view value) {
    // The query or fragment goes first, because it may hold dots and slashes of its own: in
    // "a.bin?v=1.2" the last dot would otherwise give the extension "2".
    const auto cut = value.find_first_of("?#");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    // Only the last component is searched for a dot, so that "v1.5/model" counts as having no
    // extension instead of "5/model".
    const auto name = last_component(value);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    // The extension is passed on without its dot and in lower case, so the entries of the list
    // must be written the same way.
    return extension_listed(model_file_extensions, platform::ascii_lowercase(name.substr(dot + 1)));
}

// The value of a key when it is a string that is not blank once trimmed: the trimmed text.
std::optional<std::string> json_trimmed_string(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = platform::trim_unicode(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Never fails: whatever is wrong with an element is kept in its error field, so the model still
// appears in the list. The position is used only to make up a name.
WorkflowModelMetadata parse_model_metadata(const nlohmann::json& element, std::size_t position) {
    WorkflowModelMetadata entry;
    const auto name = json_trimmed_string(element, "name");
    entry.url = json_trimmed_string(element, "url");
    entry.directory = json_trimmed_string(element, "directory");
    const auto hash = json_trimmed_string(element, "hash");
    auto algorithm = json_trimmed_string(element, "hash_type");
    // The camel-case key is read only when "hash_type" gives no usable text; when both are present
    // "hash_type" wins.
    if (!algorithm) algorithm = json_trimmed_string(element, "hashType");
    auto sha256 = normalize_expected_sha256(hash ? std::optional<std::string_view>(*hash) : std::nullopt,
                                            algorithm ? std::optional<std::string_view>(*algorithm) : std::nullopt);
    if (sha256) entry.sha256 = std::move(*sha256);
    else entry.error = std::move(sha256.error());
    if (name) {
        entry.name = *name;
    } else {
        // The third element of an array without a name becomes "未命名模型 3".
        entry.name = fmt::format("未命名模型 {}", position);
        // An entry has room for one error, so the missing name replaces a hash error set just
        // above.
        entry.error = std::string(workflow_metadata_missing_name_message);
    }
    return entry;
}

// Anything but an array is ignored. Elements that are not objects are skipped but still counted,
// so in an array of a string followed by an object the object has position 2.
void collect_metadata_array(const nlohmann::json& array, std::vector<WorkflowModelMetadata>& list) {
    if (!array.is_array()) return;
    for (std::size_t i = 0; i < array.size(); ++i)
        if (array[i].is_object()) merge_official_model_metadata(list, parse_model_metadata(array[i], i + 1));
}

// Builds the text by which two entries count as the same target. Directory "\Loras\sd\" with name
// "A.bin" gives "loras/sd", NUL, "a.bin". The NUL keeps the two parts apart: without it directory
// "a" with name "bc" would equal directory "ab" with name "c".
std::string metadata_key(const WorkflowModelMetadata& entry) {
    std::string_view directory = entry.directory ? std::string_view(*entry.directory) : std::string_view();
    std::string normalized = slashes(directory);
    const auto first = normalized.find_first_not_of('/');
    // A directory made only of slashes ends up empty, and so has the same key as no directory at
    // all.
    normalized = first == std::string::npos ? std::string() : normalized.substr(first);
    while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
    return platform::ascii_lowercase(normalized) + '\0' + platform::ascii_lowercase(entry.name);
}

// Drops the reason for a refusal and answers with nothing, so a bad address just leaves the model
// without one. What is returned is the validator's own form of the address, which may be spelled
// differently from the input.
std::optional<std::string> checked_url(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto address = validate_model_download_url(text);
    if (!address) return std::nullopt;
    return address->href();
}

// A refused folder likewise becomes "no folder", which makes a sidecar model neither findable nor
// downloadable through its own entry.
std::optional<std::string> target_directory_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto directory = normalize_model_target_directory(text);
    if (!directory) return std::nullopt;
    return std::move(*directory);
}

// The file under the target folder (its "/"-separated parts) of the ComfyUI root.
fs::path file_in_target(const fs::path& comfyui_root, std::string_view directory, std::string_view name) {
    // The folder is joined to the root itself, not to models/, so it has to carry its top folder.
    // In std::filesystem an absolute right-hand path replaces everything before it, which is why
    // both callers check the name before they come here.
    return comfyui_root / fs::path(std::string(directory)) / fs::path(std::string(name));
}

// A model entry of the sidecar with what the analysis makes of it.
struct SidecarModel {
    // The entry's file_name, or its name when that is empty; merge_sidecar_model matches on this
    // text.
    std::string file_name;
    std::optional<std::string> target_directory;
    std::optional<std::string> artifact_url;
    std::optional<std::string> source_page_url;
    std::optional<std::string> sha256;
    std::optional<std::string> found;  // the existing file
    // Never true together with a found file.
    bool downloadable = false;
};

// Unusable fields are left empty instead of failing the entry, so one bad sidecar line cannot stop
// the analysis.
SidecarModel sidecar_model(const ComfyUiDependencyManifestEntry& entry, const fs::path& comfyui_root,
                           const ExistingFileTest& exists) {
    SidecarModel model;
    model.file_name = entry.file_name.empty() ? entry.name : entry.file_name;
    model.target_directory = target_directory_of(entry.target_directory);
    model.artifact_url = checked_url(entry.artifact_url);
    model.source_page_url = checked_url(entry.source_page_url);
    // The algorithm is fixed to sha256 here, since the entry carries no other kind; a text that is
    // refused leaves the field empty.
    if (auto sha256 = normalize_expected_sha256(entry.sha256, std::string_view("sha256"))) model.sha256 = *sha256;
    // The folder is tested first because the name check reads it. Without both a folder and an
    // allowed name there is no path to look at and no place to download to.
    const bool placeable = model.target_directory && is_allowed_model_file_name(model.file_name, *model.target_directory);
    if (placeable) {
        const auto candidate = file_in_target(comfyui_root, *model.target_directory, model.file_name);
        if (exists(candidate)) model.found = candidate.string();
    }
    // A file already on disk rules out a download; otherwise a place and a checked address are
    // both needed.
    model.downloadable = !model.found && placeable && model.artifact_url;
    return model;
}

// Fills a gap and never overwrites, which is what gives earlier sources precedence over later ones
// in both merges.
void take_missing(std::optional<std::string>& field, const std::optional<std::string>& from) {
    if (!field && from) field = from;
}

// Lets one sidecar model complete a model already listed, or appends it. The match is by file name
// alone, ignoring folders and ASCII case: an entry "base.bin" completes the reference
// "sdxl\Base.bin".
void merge_sidecar_model(std::vector<WorkflowModelDependency>& models, const SidecarModel& model) {
    const std::string key = platform::ascii_lowercase(model.file_name);
    for (auto& existing : models) {
        if (platform::ascii_lowercase(last_component(existing.reference)) != key) continue;
        take_missing(existing.artifact_url, model.artifact_url);
        take_missing(existing.source_page_url, model.source_page_url);
        take_missing(existing.target_directory, model.target_directory);
        take_missing(existing.sha256, model.sha256);
        // A status only ever improves: a model already located or downloadable keeps its status,
        // even though its empty fields were filled just above.
        if (existing.status == WorkflowModelDependencyStatus::unresolved) {
            if (model.found) {
                existing.status = WorkflowModelDependencyStatus::located;
                existing.local_path = model.found;
            } else if (model.downloadable) {
                existing.status = WorkflowModelDependencyStatus::downloadable;
            }
        }
        // Only the first model with this file name is completed; later ones of the same name stay
        // as they are.
        return;
    }
    // Nothing listed has this file name, so the sidecar alone vouches for the model. A later
    // sidecar entry with the same name then merges into this one.
    WorkflowModelDependency added;
    added.reference = model.file_name;
    added.input_name = std::string(sidecar_model_input_name);
    // The same preference as in the merge above: a file on disk before a download, and unresolved
    // when neither applies.
    added.status = model.found          ? WorkflowModelDependencyStatus::located
                   : model.downloadable ? WorkflowModelDependencyStatus::downloadable
                                        : WorkflowModelDependencyStatus::unresolved;
    added.local_path = model.found;
    added.source_page_url = model.source_page_url;
    added.artifact_url = model.artifact_url;
    added.target_directory = model.target_directory;
    added.sha256 = model.sha256;
    models.push_back(std::move(added));
}

// Unlike sidecar_model, this copies the addresses and the SHA-256 as they stand in the entry; only
// the target folder is examined again.
WorkflowSidecarEntry sidecar_entry(const ComfyUiDependencyManifestEntry& entry, const fs::path& comfyui_root,
                                   const ExistingFileTest& exists) {
    WorkflowSidecarEntry out;
    out.name = entry.name;
    out.kind = entry.kind;
    // The normalised entry holds only checked addresses (a refused page is already cleared).
    if (!entry.artifact_url.empty()) out.artifact_url = entry.artifact_url;
    if (!entry.source_page_url.empty()) out.source_page_url = entry.source_page_url;
    else out.source_page_url = out.artifact_url;
    out.target_directory = target_directory_of(entry.target_directory);
    if (!entry.sha256.empty()) out.sha256 = entry.sha256;
    // A name that climbs out of its folder is never looked up outside the installation.
    if (entry.kind == "input" && out.target_directory && is_safe_relative_path(entry.name))
        out.located = exists(file_in_target(comfyui_root, *out.target_directory, entry.name));
    return out;
}

// What either workflow format is reduced to. The set removes repeated types and sorts them;
// candidates is filled from API prompts only and stays empty for a canvas.
struct NodeSummary {
    std::uint64_t count = 0;
    std::set<std::string> types;
    std::vector<ModelCandidate> candidates;
};

// Expects a document that validate_api_workflow has accepted: every member is then a node object,
// so the number of members is the number of nodes.
NodeSummary summarize_api_prompt(const nlohmann::json& document) {
    NodeSummary summary;
    summary.count = document.size();
    for (const auto& [id, node] : document.items()) {
        const auto class_type = node.find("class_type");
        if (class_type != node.end() && class_type->is_string()) summary.types.insert(class_type->get<std::string>());
        const auto inputs = node.find("inputs");
        // A node may lack inputs altogether; its type has already been counted by then.
        if (inputs == node.end() || !inputs->is_object()) continue;
        // A connection such as ["4", 0] passes through here without harm: "4" has no dot, and
        // numbers are ignored.
        for (const auto& [name, value] : inputs->items()) collect_model_file_strings(value, name, summary.candidates);
    }
    return summary;
}

// Counts the nodes of a canvas after its subgraphs are flattened, so nodes inside a subgraph are
// seen too. Fails when flattening fails or leaves no node array.
std::expected<NodeSummary, std::string> summarize_canvas(const nlohmann::json& document) {
    auto flattened = flatten_subgraphs(document);
    if (!flattened) return std::unexpected(std::move(flattened.error()));
    // The result may not be an object, so the iterator is set to the end in that case and the next
    // line turns every such shape into one message.
    const auto nodes = flattened->is_object() ? flattened->find("nodes") : flattened->end();
    if (!flattened->is_object() || nodes == flattened->end() || !nodes->is_array())
        return std::unexpected(std::string(canvas_without_nodes_message));
    NodeSummary summary;
    for (const auto& node : *nodes) {
        // Nodes in mode 2 or 4 are left out of both the count and the types.
        if (!node.is_object() || is_inactive_node(node)) continue;
        auto type = node.find("type");
        // "class_type" stands in only when "type" is absent; a "type" that is not a string skips
        // the node.
        if (type == node.end()) type = node.find("class_type");
        if (type == node.end() || !type->is_string()) continue;
        const auto& text = type->get_ref<const std::string&>();
        // Reroutes and notes need nothing installed. Two KSampler nodes, a Note and a node in mode
        // 4 give a count of 2 and one type.
        if (text == "Reroute" || is_note_node(text)) continue;
        ++summary.count;
        summary.types.insert(text);
    }
    return summary;
}

}  // namespace

void merge_official_model_metadata(std::vector<WorkflowModelMetadata>& list, WorkflowModelMetadata entry) {
    const std::string key = metadata_key(entry);
    for (auto& existing : list) {
        if (metadata_key(existing) != key) continue;
        // A conflict needs both sides to have a value; one missing address is a gap to fill, not a
        // difference.
        const bool urls_differ =
            existing.url && entry.url && !platform::equals_ignore_ascii_case(*existing.url, *entry.url);
        const bool hashes_differ = existing.sha256 && entry.sha256 && *existing.sha256 != *entry.sha256;
        // This replaces any earlier error, and the first entry's address and hash stay in place
        // beside it. Later merges cannot clear it, since take_missing leaves a set error alone.
        if (urls_differ || hashes_differ) existing.error = std::string(workflow_metadata_conflict_message);
        take_missing(existing.url, entry.url);
        take_missing(existing.directory, entry.directory);
        take_missing(existing.sha256, entry.sha256);
        take_missing(existing.error, entry.error);
        return;
    }
    list.push_back(std::move(entry));
}

// Reads the stored document, before any flattening and without regard to node modes, so a node
// that summarize_canvas skips still contributes its models. Any other shape simply yields fewer
// entries, never an error.
std::vector<WorkflowModelMetadata> collect_official_model_metadata(const nlohmann::json& document) {
    std::vector<WorkflowModelMetadata> list;
    if (!document.is_object()) return list;
    if (const auto models = document.find("models"); models != document.end()) collect_metadata_array(*models, list);
    const auto nodes = document.find("nodes");
    if (nodes == document.end() || !nodes->is_array()) return list;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        const auto properties = node.find("properties");
        if (properties == node.end() || !properties->is_object()) continue;
        if (const auto models = properties->find("models"); models != properties->end())
            collect_metadata_array(*models, list);
    }
    return list;
}

// The candidate keeps the full text, query included; the cut serves only to judge the extension.
// Numbers, booleans and null add nothing.
void collect_model_file_strings(const nlohmann::json& value, std::string_view input_name,
                                std::vector<ModelCandidate>& candidates) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (has_model_file_extension(text)) candidates.push_back({text, std::string(input_name)});
    } else if (value.is_array()) {
        for (const auto& element : value) collect_model_file_strings(element, input_name, candidates);
    } else if (value.is_object()) {
        // The nearest key replaces the outer name: {"lora": "x.bin"} under the input "stack" is
        // recorded as "lora", so the folder guess follows the more telling word.
        for (const auto& [key, element] : value.items()) collect_model_file_strings(element, key, candidates);
    }
}

std::vector<ModelCandidate> dedupe_model_candidates(const std::vector<ModelCandidate>& candidates) {
    std::vector<ModelCandidate> kept;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& candidate : candidates) {
        // The input name is part of the key because it decides which folders are searched first:
        // one file under two different inputs is kept twice.
        auto key = std::pair(platform::ascii_lowercase(candidate.input_name),
                             platform::ascii_lowercase(slashes(candidate.value)));
        if (seen.insert(std::move(key)).second) kept.push_back(candidate);
    }
    return kept;
}

// Turns each remaining candidate into a dependency, located or unresolved. A missing file is never
// marked downloadable here, as an input value carries no address; the sidecar merge may do that
// later.
std::vector<WorkflowModelDependency> collect_workflow_model_references(
    const std::vector<ModelCandidate>& candidates, const std::vector<WorkflowModelMetadata>& metadata,
    const fs::path& comfyui_root, const ExistingFileTest& exists) {
    // Names already covered by the metadata, which reports them itself; lower-cased once here so
    // that the test below ignores case.
    std::set<std::string> metadata_names;
    for (const auto& entry : metadata) metadata_names.insert(platform::ascii_lowercase(entry.name));

    std::vector<WorkflowModelDependency> references;
    for (const auto& candidate : candidates) {
        if (!is_unlisted_model_file_name(metadata_names, candidate.value)) continue;
        WorkflowModelDependency reference;
        reference.reference = candidate.value;
        reference.input_name = candidate.input_name;
        reference.status = WorkflowModelDependencyStatus::unresolved;
        const std::string relative = slashes(candidate.value);
        if (candidate.value.find("//") == std::string::npos && is_safe_relative_path(relative)) {
            const fs::path models = comfyui_root / "models";
            // The order of this list is the order of preference. For input "clip_name" and value
            // "a.bin" it is models/a.bin, models/clip/a.bin, models/text_encoders/a.bin, then the
            // known folders from checkpoints on.
            std::vector<fs::path> paths{models / relative};
            for (const auto folder : class_folders(candidate.input_name)) paths.push_back(models / folder / relative);
            for (const auto folder : known_model_folders) paths.push_back(models / folder / relative);
            std::set<std::string> tried;
            for (const auto& path : paths) {
                // The class folders come up again in the known list, so paths already tried are
                // skipped before the file system is asked.
                if (!tried.insert(path_compare_key(path)).second) continue;
                if (exists(path)) {
                    reference.status = WorkflowModelDependencyStatus::located;
                    reference.local_path = path.string();
                    break;
                }
            }
        }
        // Added whether or not a file was found, so the unresolved ones are reported as well.
        references.push_back(std::move(reference));
    }
    return references;
}

std::expected<WorkflowDependencyAnalysis, std::string> analyze_workflow_document_dependencies(
    const nlohmann::json& document, const std::vector<ComfyUiDependencyManifestEntry>& sidecar,
    const fs::path& comfyui_root, const ExistingFileTest& exists) {
    // Collected before the format is judged, because metadata alone is enough to make an otherwise
    // unrecognised document worth analysing.
    const auto metadata = collect_official_model_metadata(document);
    NodeSummary summary;
    // A document with a "nodes" or "links" array fails this test, so a canvas is never summarised
    // as a prompt. The refusal's text is dropped, as the next formats are still to be tried.
    if (validate_api_workflow(document)) {
        summary = summarize_api_prompt(document);
    } else if (is_canvas_workflow(document)) {
        auto canvas = summarize_canvas(document);
        // A canvas that cannot be summarised ends the analysis, even when it carries usable
        // metadata.
        if (!canvas) return std::unexpected(std::move(canvas.error()));
        summary = std::move(*canvas);
    } else if (metadata.empty()) {
        // With metadata present the analysis goes on with an empty summary: no nodes and no types,
        // only models.
        return std::unexpected(std::string(unrecognised_workflow_message));
    }

    WorkflowDependencyAnalysis analysis;
    analysis.node_count = summary.count;
    analysis.node_types.assign(summary.types.begin(), summary.types.end());  // std::string orders by bytes
    analysis.node_type_count = analysis.node_types.size();

    std::vector<ModelMetadataEntry> metadata_entries;
    metadata_entries.reserve(metadata.size());
    for (const auto& entry : metadata)
        metadata_entries.push_back({entry.name, entry.url, entry.directory, entry.sha256, entry.error});
    // Metadata models go in first, so the sidecar merge, which stops at the first match, completes
    // them before any input reference of the same file name.
    analysis.models = check_metadata_model_dependencies(metadata_entries, comfyui_root);
    auto references = collect_workflow_model_references(dedupe_model_candidates(summary.candidates), metadata,
                                                         comfyui_root, exists);
    std::move(references.begin(), references.end(), std::back_inserter(analysis.models));

    for (const auto& entry : sidecar) {
        // Models join the list that is counted below; entries of any other kind are only reported
        // and do not influence the verdict.
        if (entry.kind == "model") merge_sidecar_model(analysis.models, sidecar_model(entry, comfyui_root, exists));
        else analysis.sidecar_entries.push_back(sidecar_entry(entry, comfyui_root, exists));
    }

    // Must follow the sidecar merge, which may still change a status or add a model. Downloadable
    // models fall into neither count.
    for (const auto& model : analysis.models) {
        if (model.status == WorkflowModelDependencyStatus::located) ++analysis.auto_locatable_count;
        if (model.status == WorkflowModelDependencyStatus::unresolved) ++analysis.unresolved_count;
    }
    // The verdict below rests on these counts. One located, one downloadable and one unresolved
    // give partiallyLocatable; downloadable models alone give autoLocatable, since nothing is
    // unresolved; one downloadable and one unresolved give unresolved.
    analysis.model_reference_count = analysis.models.size();
    if (analysis.models.empty()) analysis.resolution = WorkflowDependencyResolution::no_model_references;
    else if (analysis.unresolved_count == 0) analysis.resolution = WorkflowDependencyResolution::auto_locatable;
    else if (analysis.auto_locatable_count > 0) analysis.resolution = WorkflowDependencyResolution::partially_locatable;
    else analysis.resolution = WorkflowDependencyResolution::unresolved;
    analysis.note = std::string(workflow_dependency_note);
    // Any sidecar entry adds this sentence, even when none of them is a model.
    if (!sidecar.empty()) analysis.note += workflow_dependency_sidecar_note;
    return analysis;
}

std::vector<WorkflowModelMetadata> collect_workflow_download_models(
    const nlohmann::json& document, const std::vector<ComfyUiDependencyManifestEntry>& sidecar) {
    std::vector<WorkflowModelMetadata> models = collect_official_model_metadata(document);
    for (const auto& entry : sidecar) {
        if (entry.kind != "model") continue;
        const std::string name(platform::trim_unicode(entry.name));
        // A nameless entry could not be matched against the list, so it is passed over.
        if (name.empty()) continue;
        const std::string key = platform::ascii_lowercase(name);
        // The list searched includes models added earlier in this loop, so of two sidecar entries
        // with one name the first is kept. Folders play no part in the match.
        const bool listed = std::ranges::any_of(
            models, [&](const WorkflowModelMetadata& model) { return platform::ascii_lowercase(model.name) == key; });
        // A listed model is left exactly as its metadata gave it; the sidecar fills none of its
        // gaps here, unlike in the analysis.
        if (listed) continue;
        WorkflowModelMetadata model;
        model.name = name;
        model.url = checked_url(platform::trim_unicode(entry.artifact_url));
        model.directory = target_directory_of(entry.target_directory);
        if (auto sha256 = normalize_expected_sha256(entry.sha256, std::string_view("sha256"))) model.sha256 = *sha256;
        models.push_back(std::move(model));
    }
    return models;
}

std::expected<WorkflowDependencyAnalysis, std::string> analyze_comfyui_workflow_dependencies(
    const fs::path& settings_path, std::string_view path) {
    const std::string workflow_path = base::clean_root_text(path);
    // Checked before the workflow is touched, so an invalid installation is the error reported
    // even if the workflow path is bad too.
    const auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());
    const auto document = read_workflow_document(workflow_path);
    if (!document) return std::unexpected(document.error());
    // Gives a plain list with no error to pass on; an empty one means the analysis rests on the
    // document alone.
    const auto sidecar = read_workflow_dependency_sidecar(workflow_path);
    return analyze_workflow_document_dependencies(*document, sidecar, installation->comfyui_root);
}

}  // namespace vantorel::comfyui
