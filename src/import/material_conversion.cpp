/*
 * Turns an imported material asset into a MaterialX document, `material.mtlx`, in the asset's
 * folder. Queued jobs are taken one at a time by a background worker, and each job tries a ZIP
 * package or the source document itself, then falls back to guessing from the file names under
 * `maps`. The result goes first into the asset's `meta.json` and then into the library record,
 * which is checked both before and after the slow work because the library lock is not held in
 * between. The queue and the running flag are shared between enqueuing threads and the worker, and
 * the flag is what keeps a second worker from starting.
 */
#include "import/material_conversion.hpp"

#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>

#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/pending_temp_file.hpp"
#include "import/archives/extracted_files.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/unicode_text.hpp"
#include "records/import_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

// Not owned: points into a living ScopedMaterialConversionHooks, or is null when none is
// installed.
std::atomic<const MaterialConversionHooks*> active_hooks{nullptr};

// The reference leads into the installing scope object, so that object must outlive any worker
// still calling hooks. With nothing installed, the shared empty set is returned and callers find
// each hook unset.
const MaterialConversionHooks& hooks() {
    static const MaterialConversionHooks none;
    const auto* active = active_hooks.load();
    return active ? *active : none;
}

// Looked up again on each call, so a limit installed by a hook applies to the declared-size check
// and to the written-bytes check alike.
std::uint64_t package_ceiling() { return hooks().package_ceiling.value_or(material_package_ceiling_default); }

struct RoleToken {
    std::string_view token;
    std::string_view role;
};

// Tested in this order on the lower-cased stem; the first contained token decides.
constexpr std::array<RoleToken, 15> role_tokens{{
    {"normal", "normal"},
    {"bump", "normal"},
    {"rough", "specular_roughness"},
    {"gloss", "specular_roughness"},
    {"metal", "metalness"},
    {"opacity", "opacity"},
    {"alpha", "opacity"},
    {"transparen", "opacity"},
    {"emiss", "emission_color"},
    {"emit", "emission_color"},
    {"basecolor", "base_color"},
    {"base_color", "base_color"},
    {"albedo", "base_color"},
    {"diffuse", "base_color"},
    {"color", "base_color"},
}};

struct RoleType {
    std::string_view type;
    std::string_view colorspace;
};

// Used for both the image node and the surface input that refers to it, so the two ends of a
// connection have the same type. A role that matches no test gets the opacity answer, so a new
// role needs its own line here.
RoleType role_type(std::string_view role) {
    if (role == "base_color" || role == "emission_color") return {"color3", "srgb_texture"};
    if (role == "metalness" || role == "specular_roughness") return {"float", "lin_rec709"};
    if (role == "normal") return {"vector3", "lin_rec709"};
    return {"color3", "lin_rec709"};  // opacity
}

std::string c_text(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : std::string(); }

using XmlReader = std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)>;

// Reads a document element by element, calling `visit` with each start or empty element's name and
// its attributes. False on an XML error or when the document cannot be opened.
template <class Visit>
bool read_xml_elements(const fs::path& document, Visit&& visit) {
    // No network, no entity substitution and no external DTD: the document decides nothing but
    // its own elements.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Takes ownership of the reader; the name and value strings it hands out belong to it, which
    // is why they are copied with c_text before the cursor moves on.
    XmlReader reader(xmlReaderForFile(document.c_str(), nullptr, options), xmlFreeTextReader);
    if (!reader) return false;
    int status;
    // A read gives 1 for a node, 0 at the end of the document and a negative value on an error, so
    // the final comparison with 0 separates a complete reading from a broken one.
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) continue;
        const std::string name = c_text(xmlTextReaderConstName(reader.get()));
        std::vector<std::pair<std::string, std::string>> attributes;
        while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1)
            attributes.emplace_back(c_text(xmlTextReaderConstName(reader.get())),
                                    c_text(xmlTextReaderConstValue(reader.get())));
        // The attribute loop leaves the cursor on the last attribute; this puts it back on the
        // element before the next read.
        xmlTextReaderMoveToElement(reader.get());
        // A visitor that stops early yields true, not false: the return value speaks only of XML
        // errors met so far. Callers that stop on a finding must keep that finding in their own
        // variable.
        if (!visit(name, attributes)) return true;
    }
    return status == 0;
}

std::optional<std::string> attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                     std::string_view name) {
    // Names are compared without regard to ASCII case, so `Value` answers for `value`; if several
    // match, the first in document order wins.
    for (const auto& [key, value] : attributes)
        if (platform::equals_ignore_ascii_case(key, name)) return value;
    return std::nullopt;
}

// A value with a root ("/x", "\\x") or a drive prefix ("C:") names a place of its own.
bool is_absolute_value(std::string_view value) {
    if (!value.empty() && (value.front() == '/' || value.front() == '\\')) return true;
    return value.size() >= 2 && value[1] == ':' &&
           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
}

// Compares whole components instead of characters, so `/a/bc` is not inside `/a/b`. Both paths
// must already be canonical, since `..` and links are not resolved here. The base itself does not
// count as inside, because no component is left over after it.
bool is_inside(const fs::path& canonical_file, const fs::path& canonical_base) {
    auto file_it = canonical_file.begin();
    for (auto base_it = canonical_base.begin(); base_it != canonical_base.end(); ++base_it, ++file_it) {
        if (base_it->empty()) continue;  // trailing separator
        if (file_it == canonical_file.end() || *file_it != *base_it) return false;
    }
    return file_it != canonical_file.end();
}

// The canonical path of a file input's value when it names an existing file inside the base.
std::optional<fs::path> texture_inside(const fs::path& canonical_base, std::string_view raw_value) {
    const std::string_view value = platform::trim_unicode(raw_value);
    if (value.empty() || is_absolute_value(value)) return std::nullopt;
    std::error_code error;
    // Canonicalising resolves links and `..` before the containment test, and fails for a file
    // that does not exist. With base `/a`, the value `maps/../c.png` becomes `/a/c.png` and is
    // accepted, while `maps/../../c.png` becomes `/c.png` and is refused, as is a link that leads
    // out of the base.
    const fs::path file = fs::canonical(canonical_base / fs::path(std::string(value)), error);
    if (error || !fs::is_regular_file(file, error) || !is_inside(file, canonical_base)) return std::nullopt;
    return file;
}

// Only an `input` element named `file` is held to be a texture reference; other elements and
// inputs are passed over by both the self-containment check and the texture copy.
bool is_file_input(std::string_view element, const std::vector<std::pair<std::string, std::string>>& attributes) {
    if (!platform::equals_ignore_ascii_case(element, "input")) return false;
    const auto name = attribute(attributes, "name");
    return name && platform::equals_ignore_ascii_case(*name, "file");
}

// ---------------------------------------------------------------------------------------------
// ZIP packages.

// Entry names must stay inside the extraction folder: no NUL, no root or drive, no "..";
// backslashes count as separators. The components, or none for an unsafe name.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || is_absolute_value(name)) return std::nullopt;
    std::vector<std::string> components;
    std::string current;
    // Ends one component. Empty and `.` parts are dropped, so `a//./b\c` gives a, b, c, but a `..`
    // anywhere rejects the whole name, even where it would cancel out, as in `a/../b`.
    auto flush = [&]() -> bool {
        if (current == "..") return false;
        if (!current.empty() && current != ".") components.push_back(current);
        current.clear();
        return true;
    };
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            if (!flush()) return std::nullopt;
        } else {
            current.push_back(c);
        }
    }
    // The last component has no separator after it and needs its own flush. A name such as `./`
    // passes with an empty list, which is different from none and which the caller has to handle.
    if (!flush()) return std::nullopt;
    return components;
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, so the
    // shift brings the file type bits into place for the S_IFMT mask.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Creates each component below `root` as a real folder; a link or file in the way fails.
std::expected<fs::path, std::string> make_real_folders(const fs::path& root, const std::vector<std::string>& parts,
                                                       std::size_t count) {
    // `count` lets a caller stop short of the last part, which is the file name. With a count of 0
    // nothing is created and the root comes back unchanged.
    fs::path folder = root;
    for (std::size_t i = 0; i < count; ++i) {
        folder /= parts[i];
        std::error_code error;
        // Looks at the entry itself without following it. A plain status call would report a link
        // to a folder as a folder, and later files would be written to wherever it leads.
        const auto status = fs::symlink_status(folder, error);
        if (fs::is_directory(status)) continue;
        if (fs::is_symlink(status)) return std::unexpected(std::string(material_zip_unsafe_message));
        if (fs::exists(status)) return std::unexpected(base::error_text(std::make_error_code(std::errc::not_a_directory)));
        // create_directory may return false without an error when the folder already exists, so
        // only false together with an error is a failure.
        if (!fs::create_directory(folder, error) && error) return std::unexpected(base::error_text(error));
    }
    return folder;
}

std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                                             std::uint64_t& written) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), zip_fclose);
    if (!entry) return std::unexpected(std::string(zip_error_strerror(zip_get_error(archive))));
    // O_NOFOLLOW makes the open fail if the last component is a link; make_real_folders has
    // checked only the folders above it. O_TRUNC means a later entry with the same name replaces
    // the earlier one's content.
    auto file = base::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!file) return std::unexpected(base::error_text(file.error()));
    std::vector<char> block(64 * 1024);
    for (;;) {
        const zip_int64_t read = zip_fread(entry.get(), block.data(), block.size());
        if (read < 0) return std::unexpected(std::string(zip_error_strerror(zip_file_get_error(entry.get()))));
        if (read == 0) return {};
        // Counted as written: a header may declare far less than an entry inflates to.
        if (written + static_cast<std::uint64_t>(read) > package_ceiling())
            return std::unexpected(std::string(material_zip_too_large_message));
        // `written` belongs to extract_package and runs on across entries, so the ceiling covers
        // the package as a whole. It is tested before the block reaches the disk: with a ceiling
        // of 100 and 90 already written, a block of 11 bytes is refused and none of it is stored.
        written += static_cast<std::uint64_t>(read);
        if (auto done = base::write_all(file->get(), target, std::string_view(block.data(), static_cast<std::size_t>(read)));
            !done)
            return std::unexpected(base::error_text(done.error()));
    }
}

std::expected<void, std::string> extract_package(const fs::path& zip_path, const fs::path& folder) {
    // Opened once only to learn whether the file can be read, so a missing file or denied
    // permission is reported as the system's own error and not under the corrupt-package prefix.
    if (auto readable = base::open_file(zip_path, O_RDONLY | O_CLOEXEC); !readable)
        return std::unexpected(base::error_text(readable.error()));
    int open_error = 0;
    // zip_discard closes the archive without writing anything back, which suits an archive that is
    // only read.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &open_error),
                                                           zip_discard);
    // No archive object exists at this point to ask for an error, so the text is built from the
    // code zip_open left behind. The zip_error_t has to be finalised after its string has been
    // copied.
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string text = material_zip_corrupt_prefix;
        text += zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            return std::unexpected(std::string(zip_error_strerror(zip_get_error(archive.get()))));
        // The sum stops at the largest value instead of wrapping round to a small one that would
        // pass the ceiling. Declared sizes allow an early refusal before this entry is unpacked;
        // write_entry still counts the real bytes.
        if (stat.valid & ZIP_STAT_SIZE)
            declared = stat.size > UINT64_MAX - declared ? UINT64_MAX : declared + stat.size;
        if (declared > package_ceiling()) return std::unexpected(std::string(material_zip_too_large_message));
        const std::string_view name = stat.name;
        // Both the name and the link test come before anything is created for this entry. Entries
        // already unpacked stay in the folder when a later one is refused, and the caller's
        // FolderRemoval clears them.
        const auto parts = safe_entry_components(name);
        if (!parts || is_link_entry(archive.get(), index))
            return std::unexpected(std::string(material_zip_unsafe_message));
        const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        // A name that reduces to no components, such as `.`, is handled here too. That keeps
        // `parts->size() - 1` and `parts->back()` below valid, since they need at least one
        // component.
        if (is_folder || parts->empty()) {
            if (auto made = make_real_folders(folder, *parts, parts->size()); !made) return std::unexpected(made.error());
            continue;
        }
        auto parent = make_real_folders(folder, *parts, parts->size() - 1);
        if (!parent) return std::unexpected(parent.error());
        if (auto done = write_entry(archive.get(), index, *parent / parts->back(), written); !done) return done;
    }
    return {};
}

// Removes a folder tree when it goes out of scope.
struct FolderRemoval {
    // The destructor deletes this whole tree, so a copy of the object would delete it a second
    // time, at the end of its own scope.
    fs::path folder;
    ~FolderRemoval() {
        std::error_code error;
        // Cleanup of our own extraction folder; a leftover is removed before the next extraction.
        (void)fs::remove_all(folder, error);
    }
};

// Steps 4.1 to 4.6: the package's self-contained document copied into the asset; none when the
// package holds none.
std::expected<std::optional<MaterialConversionOutcome>, std::string> convert_package(const MaterialConversionJob& job) {
    const fs::path folder = job.asset_directory / ".materialx-import";
    std::error_code error;
    // Never extract into a folder that was already there.
    fs::remove_all(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    if (fs::create_directories(folder, error); error) return std::unexpected(base::error_text(error));
    // Declared once the folder exists, so every return from here on removes it, including the
    // successful one. Whatever is needed from the package must therefore be copied out before
    // returning.
    FolderRemoval removal{folder};
    if (auto extracted = extract_package(job.file_path, folder); !extracted) return std::unexpected(extracted.error());
    const auto document = base::find_first_file_with_extension(folder, "mtlx", "material.mtlx");
    // Texture paths are judged from the document's own folder, which may lie deeper in the package
    // than its root. None is not an error: the caller goes on to texture inference.
    if (!document || !materialx_is_self_contained(*document, document->parent_path())) return std::nullopt;
    // Textures go first, so a failure among them leaves no `material.mtlx` that refers to files
    // which never arrived.
    if (auto copied = copy_materialx_textures(*document, job.asset_directory); !copied)
        return std::unexpected(copied.error());
    if (auto copied = base::copy_path(*document, job.asset_directory / "material.mtlx"); !copied)
        return std::unexpected(copied.error());
    return MaterialConversionOutcome{true, "materialx_package"};
}

// ---------------------------------------------------------------------------------------------
// Texture inference.

std::expected<MaterialConversionOutcome, std::string> infer_from_textures(const MaterialConversionJob& job) {
    // The process id separates processes and the counter separates calls within one, so two
    // conversions do not share a temporary name. It sits in the asset folder so that the final
    // rename stays within one directory.
    const fs::path temp = job.asset_directory / (".material-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(material_temp_counter().fetch_add(1)) + ".mtlx.part");
    std::map<std::string, std::string> roles;
    const fs::path maps = job.asset_directory / "maps";
    std::error_code error;
    if (fs::is_directory(maps, error)) {
        // A listing that fails (a link, too many bytes, no file) counts as no textures.
        for (const auto& file : collect_extracted_files(maps).value_or(std::vector<fs::path>{})) {
            // The first listed file for a role keeps it; later files with the same role are
            // ignored, as are files whose name gives no role.
            const auto role = material_texture_role(file);
            if (!role || roles.contains(*role)) continue;
            const fs::path relative = file.lexically_relative(maps);
            if (relative.empty() || *relative.begin() == "..")
                return std::unexpected(std::string(materialx_texture_path_message));
            // Written relative to the asset folder, where `material.mtlx` will lie:
            // `maps/wood/color.png` under the asset is stored as exactly that text, with forward
            // slashes.
            roles.emplace(*role, "maps/" + relative.generic_string());
        }
    }
    const std::string document = materialx_document(roles, job.title);
    auto file = base::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!file) return std::unexpected("写入 MaterialX 失败：" + base::error_text(file.error()));
    if (auto done = base::write_all(file->get(), temp, document); !done)
        return std::unexpected("写入 MaterialX 失败：" + base::error_text(done.error()));
    // Closes the file before it is renamed or removed.
    file->reset();
    if (roles.empty()) {
        // Our own temporary file; nothing refers to it.
        (void)fs::remove(temp, error);
        return MaterialConversionOutcome{};
    }
    if (auto renamed = base::rename_replacing(temp, job.asset_directory / "material.mtlx"); !renamed)
        return std::unexpected(base::error_text(renamed.error()));
    return MaterialConversionOutcome{true, "texture_inference"};
}

// Step 7: the outcome written into the asset's meta.json (a temporary sibling renamed over it).
std::expected<void, std::string> update_meta_json(const fs::path& asset_folder, const MaterialConversionOutcome& outcome) {
    const fs::path meta = asset_folder / "meta.json";
    auto bytes = base::read_file_bytes(meta);
    if (!bytes) return std::unexpected("读取材质元数据失败：" + base::error_text(bytes.error()));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string("材质元数据格式无效：") + error.what());
    }
    // Indexing by key throws on an array, string or number, and the assignments below are outside
    // any try block, so anything but an object must be turned away here.
    if (!value.is_object()) return std::unexpected(std::string("材质元数据格式无效。"));
    // Only these four keys are set; everything else parsed from the file is written back with its
    // value kept.
    value["materialX"] = outcome.converted ? "material.mtlx" : "";
    value["dccCompatible"] = outcome.converted;
    value["dccMaterialMode"] = outcome.converted ? "editable" : "source_only";
    value["dccConversionSource"] = outcome.converted ? outcome.source : std::string("source_preserved");
    std::string text;
    try {
        // Dumping throws when a string holds invalid UTF-8, which is why serialising has its own
        // handler. The file on disk is still untouched at this stage.
        text = value.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string("写入材质元数据失败：") + error.what());
    }
    if (auto written = base::write_file_atomically(meta, text); !written)
        return std::unexpected("写入材质元数据失败：" + written.error());
    return {};
}

bool same_place(std::string_view text, const fs::path& path) {
    return base::canonical_slash_path(fs::path(std::string(text))) == base::canonical_slash_path(path);
}

// The job is a snapshot from when it was queued. A record that has since changed category, import
// mode, folder or file no longer matches, and the conversion is dropped before it touches the
// asset.
bool record_still_matches(const LocalResourceFile& record, const MaterialConversionJob& job) {
    return platform::trim_unicode(record.category) == "材质" && platform::trim_unicode(record.import_mode) == "managed" &&
           same_place(record.asset_directory, job.asset_directory) && same_place(record.file_path, job.file_path);
}

}  // namespace

std::atomic<std::uint64_t>& material_temp_counter() {
    static std::atomic<std::uint64_t> value{0};
    return value;
}

ScopedMaterialConversionHooks::ScopedMaterialConversionHooks(MaterialConversionHooks hooks)
    : previous_(active_hooks.load()), hooks_(std::move(hooks)) {
    // Publishes the address of this object's own member, so the object must stay where it is.
    // Nested scopes must end in reverse order, because each destructor restores the pointer that
    // was active when it was built.
    active_hooks.store(&hooks_);
}

ScopedMaterialConversionHooks::~ScopedMaterialConversionHooks() { active_hooks.store(previous_); }

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, which leaves UTF-8 text intact because all bytes of a multi-byte
    // character are above the ASCII range. Each input byte is looked at once, so the ampersands
    // added here are not escaped again: `a<b` becomes `a&lt;b`.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> material_texture_role(const fs::path& file) {
    const auto stem = base::path_file_stem(file);
    if (!stem) return std::nullopt;
    const std::string lower = platform::ascii_lowercase(*stem);
    // The table's order decides, not the position in the name: `Brick_Color_Normal.png` and
    // `Brick_Normal_Color.png` both give `normal`, as that token is tested before `color`.
    for (const auto& [token, role] : role_tokens)
        if (lower.find(token) != std::string::npos) return std::string(role);
    return std::nullopt;
}

// Role names go into the markup unescaped, so the keys must be plain names like those in
// role_tokens; the paths and the title are escaped. The map keeps roles sorted, so the same input
// gives the same text.
std::string materialx_document(const std::map<std::string, std::string>& roles, std::string_view title) {
    std::string out = "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n";
    for (const auto& [role, value] : roles) {
        const RoleType type = role_type(role);
        out += "  <image name=\"" + role + "_tex\" type=\"" + std::string(type.type) +
               "\"><input name=\"file\" type=\"filename\" value=\"" + xml_escape(value) + "\" colorspace=\"" +
               std::string(type.colorspace) + "\" /></image>\n";
    }
    out += "  <standard_surface name=\"SR_Vantorel_DCC\" type=\"surfaceshader\">\n";
    // Constants stand in only for a missing role, so an input never appears twice. With just
    // `normal` mapped, the surface gets the grey base colour, roughness 0.5 and a `normal` input.
    if (!roles.contains("base_color")) out += "    <input name=\"base_color\" type=\"color3\" value=\"0.8, 0.8, 0.8\" />\n";
    if (!roles.contains("specular_roughness"))
        out += "    <input name=\"specular_roughness\" type=\"float\" value=\"0.5\" />\n";
    // The node name must repeat the `_tex` name given to the image in the first loop, as that text
    // is the only connection between the two.
    for (const auto& [role, value] : roles)
        out += "    <input name=\"" + role + "\" type=\"" + std::string(role_type(role).type) + "\" nodename=\"" + role +
               "_tex\" />\n";
    out += "  </standard_surface>\n";
    out += "  <surfacematerial name=\"M_Vantorel_DCC\" type=\"material\"><input name=\"surfaceshader\" "
           "type=\"surfaceshader\" nodename=\"SR_Vantorel_DCC\" /></surfacematerial>\n";
    out += "  <look name=\"" + xml_escape(platform::trim_unicode(title)) + "\" />\n";
    out += "</materialx>\n";
    return out;
}

// `base_folder` is where relative texture paths are taken from and need not be the document's own
// folder: a lone source file is judged against the asset folder, where its copy will live.
bool materialx_is_self_contained(const fs::path& document, const fs::path& base_folder) {
    if (base::lowercase_extension(document) != "mtlx") return false;
    if (!base::open_file(document, O_RDONLY | O_CLOEXEC)) return false;
    std::error_code error;
    const fs::path base = fs::canonical(base_folder, error);
    if (error) return false;
    bool materialx = false;
    bool surface = false;
    bool inputs_ok = true;
    const bool read = read_xml_elements(document, [&](const std::string& name, const auto& attributes) {
        if (platform::equals_ignore_ascii_case(name, "materialx")) materialx = true;
        if (platform::equals_ignore_ascii_case(name, "standard_surface")) surface = true;
        if (is_file_input(name, attributes)) {
            const auto value = attribute(attributes, "value");
            if (!value || !texture_inside(base, *value)) inputs_ok = false;
        }
        // The first texture that is missing or outside the base ends the reading.
        // read_xml_elements then still reports true, so `inputs_ok` has to be part of the final
        // result. A document without file inputs can pass.
        return inputs_ok;
    });
    return read && inputs_ok && materialx && surface;
}

std::expected<std::uint64_t, std::string> copy_materialx_textures(const fs::path& document,
                                                                  const fs::path& target_folder) {
    if (!document.has_parent_path()) return 0;
    std::error_code error;
    const fs::path base = fs::canonical(document.parent_path(), error);
    if (error) return std::unexpected("无法读取 MaterialX 贴图目录：" + base::error_text(error));
    if (base::lowercase_extension(document) != "mtlx" || !base::open_file(document, O_RDONLY | O_CLOEXEC)) return 0;
    std::vector<fs::path> files;
    std::set<std::string> seen;
    // An XML error ends the reading; what was collected until then is copied.
    (void)read_xml_elements(document, [&](const std::string& name, const auto& attributes) {
        if (!is_file_input(name, attributes)) return true;
        const auto value = attribute(attributes, "value");
        if (!value) return true;
        // Several inputs may name one texture, for instance as `a.png` and `./a.png`. Comparing
        // resolved paths copies it once and counts its size once.
        if (auto file = texture_inside(base, *value); file && seen.insert(base::canonical_slash_path(*file)).second)
            files.push_back(*file);
        return true;
    });
    std::uint64_t total = 0;
    for (const auto& file : files) {
        const fs::path relative = file.lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..")
            return std::unexpected(std::string(materialx_texture_path_message));
        // Keeps the path relative to the document, so `tex/a.png` lands at `tex/a.png` under the
        // target and the reference still resolves after the document is copied there.
        auto copied = base::copy_path(file, target_folder / relative);
        if (!copied) return std::unexpected(copied.error());
        total = *copied > UINT64_MAX - total ? UINT64_MAX : total + *copied;
    }
    return total;
}

std::expected<MaterialConversionOutcome, std::string> convert_material_to_materialx(const MaterialConversionJob& job) {
    // Kept in a local for the whole function, so library access lasts until the conversion has
    // returned.
    auto access = try_enter_library_access();
    if (!access) return std::unexpected(access.error());

    {
        // The lock covers only this look at the record and is released at the end of the block,
        // leaving the library usable during the conversion. A failed lock or a record that no
        // longer matches ends the job quietly with a default outcome, not an error.
        auto lock = resource_library_lock().lock();
        if (!lock) return MaterialConversionOutcome{};
        auto record = read_resource_record(job.workspace_folder, job.resource_id);
        if (!record || !record_still_matches(*record, job)) return MaterialConversionOutcome{};
    }

    std::error_code error;
    // Whatever document was there goes before any attempt.
    (void)fs::remove(job.asset_directory / "material.mtlx", error);

    std::optional<MaterialConversionOutcome> outcome;
    if (base::lowercase_extension(job.file_path) == "zip") {
        auto package = convert_package(job);
        // A failed extraction or copy ends the job here. Only a package without a usable document
        // leaves the outcome unset and goes on to inference.
        if (!package) return std::unexpected(package.error());
        outcome = *package;
    } else if (materialx_is_self_contained(job.file_path, job.asset_directory)) {
        // No textures are copied in this branch: the check has just shown that every file input
        // already resolves inside the asset folder.
        if (auto copied = base::copy_path(job.file_path, job.asset_directory / "material.mtlx"); !copied)
            return std::unexpected(copied.error());
        outcome = MaterialConversionOutcome{true, "materialx_source"};
    }
    if (!outcome) {
        auto inferred = infer_from_textures(job);
        if (!inferred) return std::unexpected(inferred.error());
        outcome = *inferred;
    }

    if (auto updated = update_meta_json(job.asset_directory, *outcome); !updated)
        return std::unexpected(updated.error());
    if (hooks().before_record) hooks().before_record(job);

    // Taken again for the final update and held until the function returns.
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const bool converted = outcome->converted;
    auto stored = update_resource_record(job.workspace_folder, job.resource_id, [&](LocalResourceFile& record)
                                                                                    -> std::expected<void, std::string> {
        // The record may have been moved or pointed elsewhere while no lock was held, so its paths
        // are compared once more before anything in it changes.
        if (!same_place(record.asset_directory, job.asset_directory) || !same_place(record.file_path, job.file_path))
            return std::unexpected(std::string(material_moved_message));
        record.dcc_compatible = converted;
        record.material_x_path = converted ? (job.asset_directory / "material.mtlx").string() : std::string();
        // Measured after the conversion, so the stored size includes the new document and any
        // textures copied with it.
        record.file_size = path_total_size(job.asset_directory);
        return {};
    });
    if (!stored) return std::unexpected(stored.error());
    return *outcome;
}

void enqueue_material_conversions(const std::vector<LocalResourceFile>& records, std::string_view workspace,
                                  const fs::path& library_folder, platform::AppHandle& app) {
    // Jobs are built before the queue is locked, so the lock is held only for the duplicate check
    // and the append.
    std::vector<MaterialConversionJob> jobs;
    for (const auto& record : records)
        if (auto job = material_conversion_job_for_record(workspace, library_folder, record)) jobs.push_back(std::move(*job));
    bool appended = false;
    {
        // A poisoned queue is used as it is.
        auto queue = material_conversion_queue().lock_ignoring_poison();
        for (auto& job : jobs) {
            // Each accepted job is in the queue before the next is tested, so duplicates within
            // one batch are caught as well. A job the worker has already taken out does not count,
            // so the same resource can be queued again while it is being converted.
            const bool waiting = std::any_of(queue->begin(), queue->end(), [&](const MaterialConversionJob& queued) {
                return is_queued_conversion_job(job.resource_id, job.workspace_folder, queued);
            });
            if (waiting) continue;
            queue->push_back(std::move(job));
            appended = true;
        }
    }
    // The exchange sets the flag and tells its old value in one step, so of several threads
    // arriving together only the one that saw false starts a worker.
    if (!appended || material_conversion_running().exchange(true)) return;
    auto handle = app.shared_handle();
    // The shared handle is captured by value, which keeps the application object alive for as long
    // as the thread uses it.
    const bool started =
        handle && app.runtime().spawn_thread("material conversion worker", [handle](std::stop_token) {
            material_conversion_worker(*handle);
        });
    if (!started) {
        // The jobs stay queued for the next enqueue's worker.
        material_conversion_running().exchange(false);
        std::cerr << "[material-dcc] could not start the conversion worker\n";
    }
}

void material_conversion_worker(platform::AppHandle& app) {
    // Below normal priority; a refusal leaves the thread as it is.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (;;) {
        std::optional<MaterialConversionJob> job;
        {
            auto queue = material_conversion_queue().lock_ignoring_poison();
            if (!queue->empty()) {
                // The job is moved out and the queue lock dropped before the conversion starts, so
                // new jobs can be queued while one is running.
                job = std::move(queue->front());
                queue->pop_front();
            }
        }
        if (job) {
            if (hooks().before_job) hooks().before_job(*job);
            auto outcome = convert_material_to_materialx(*job);
            // A failure is logged and the loop goes on, so one bad material does not hold up the
            // rest. An outcome without a conversion sends no event.
            if (!outcome) {
                std::cerr << "[material-dcc] background conversion failed: " << outcome.error() << '\n';
            } else if (outcome->converted) {
                app.emit(material_converted_event, json::to_compact(MaterialDccConvertedEvent{job->workspace, job->resource_id}));
            }
            if (hooks().after_job) hooks().after_job(*job);
            continue;
        }
        // The flag is cleared before the queue is looked at again. A job added just before this
        // line found the flag set and started no worker; were the queue checked first, such a job
        // could slip in between and be left waiting.
        material_conversion_running().exchange(false);
        if (hooks().after_running_cleared) hooks().after_running_cleared();
        std::size_t waiting = 0;
        {
            auto queue = material_conversion_queue().lock_ignoring_poison();
            waiting = queue->size();
        }
        // With jobs waiting, the worker tries to take the flag back. If an enqueue got there
        // first, the exchange returns true and this worker leaves the jobs to the new one. With an
        // empty queue the exchange is skipped, so the flag stays false and a later enqueue can
        // start a worker.
        if (waiting == 0 || material_conversion_running().exchange(true)) return;
    }
}

}  // namespace vantorel::library
