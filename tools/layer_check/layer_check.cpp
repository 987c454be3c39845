/*
 * Compares the include directives of a source tree with a table of folders, build targets and
 * links, and collects one line of text per problem. The Table constructor turns the links into the
 * set of targets each target can reach and reports bad table lines first. Then the source files
 * are listed, sorted and scanned: includes_in extracts the directives, own_header resolves those
 * that name a header of the tree, and Table judges the pair of layers. Includes that do not
 * resolve are tested against the toolkit names instead. Findings let the run continue, while
 * unreadable input ends it with an error.
 */
#include "layer_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

namespace vantorel::layers {

namespace fs = std::filesystem;

namespace {

// The only folder that may include the headers of the GUI toolkit and the display server.
constexpr std::string_view gtk_shell_folder = "platform/gtk";

// First path components of those headers, and the single-file ones.
constexpr std::array gtk_header_folders = {
    std::string_view("gtk"), std::string_view("gdk"), std::string_view("webkit2"), std::string_view("webkit"),
    std::string_view("jsc"), std::string_view("X11"), std::string_view("xcb"),
    std::string_view("libayatana-appindicator")};
constexpr std::array gtk_header_files = {std::string_view("keybinder.h")};

bool is_source_file(const fs::path& path) {
    const auto ext = path.extension();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h";
}

// True when `path` is `folder` or lies inside it, comparing whole components.
bool within(std::string_view path, std::string_view folder) {
    // The size test comes first, so the index is read only when `path` is longer than `folder`.
    // The slash test keeps "platform/gtk2" from counting as inside "platform/gtk".
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The parent folder of a slashed path, empty for a bare name.
std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One accepted table line. Several layers may share a target, and reachability is worked out
// between targets, not folders.
struct Layer {
    std::string folder;
    std::string target;
    std::vector<std::string> links;
    int line = 0;
};

// Built completely by the constructor and only read afterwards. The Layer pointers it hands out
// point into `layers_`, so they are valid only while the table lives.
class Table {
public:
    // Reads the table; problems with its lines are appended to `findings`.
    Table(std::string_view text, const std::string& name, std::vector<std::string>& findings) {
        std::istringstream in{std::string(text)};
        std::string raw;
        for (int number = 1; std::getline(in, raw); ++number) {
            // Without a '#', find gives npos and substr keeps the whole line.
            raw = raw.substr(0, raw.find('#'));
            std::istringstream words(raw);
            std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
            if (fields.empty()) continue;
            // Folders are later looked up without a trailing slash, so "gui/" must become "gui".
            // The size test stops a lone "/" from shrinking to an empty field.
            for (auto& field : fields) {
                while (field.size() > 1 && field.ends_with('/')) field.pop_back();
            }
            if (fields.size() < 2) {
                findings.push_back(fmt::format("{}:{}: {} needs its CMake target", name, number, fields[0]));
                continue;
            }
            // The first line for a folder wins. A later one is reported and dropped together with
            // its links.
            if (auto earlier = by_folder_.find(fields[0]); earlier != by_folder_.end()) {
                findings.push_back(fmt::format("{}:{}: {} has a line already (line {})", name, number, fields[0],
                                               layers_[earlier->second].line));
                continue;
            }
            // The size before the push is the index the new layer will get, so this must run
            // before push_back.
            by_folder_.emplace(fields[0], layers_.size());
            layers_.push_back({fields[0], fields[1], {fields.begin() + 2, fields.end()}, number});
        }

        // Folders of one target pool their links here: with "a core x" and "b core y", `core` gets
        // edges to the targets of both x and y.
        std::map<std::string, std::set<std::string>> edges;
        for (const auto& layer : layers_) {
            // Creates the entry even when the layer has no links. The walk below calls edges.at
            // for each target it meets, which would throw on a missing one.
            edges[layer.target];
            for (const auto& link : layer.links) {
                if (const Layer* to = find(link)) {
                    edges[layer.target].insert(to->target);
                } else {
                    findings.push_back(fmt::format("{}:{}: {} links {}, which has no line", name, layer.line,
                                                   layer.folder, link));
                }
            }
        }
        // Collects what each target reaches by walking the edges with a stack. With edges a to b
        // and b to c, a ends up with {a, b, c}. The start goes in first, which is why a target
        // reaches itself.
        for (const auto& [target, _] : edges) {
            auto& reached = reach_[target];
            std::vector<std::string> pending{target};
            while (!pending.empty()) {
                auto next = std::move(pending.back());
                pending.pop_back();
                // A target already in the set is not expanded again, so the walk ends even when
                // the links form a cycle.
                if (!reached.insert(next).second) continue;
                const auto& onward = edges.at(next);
                pending.insert(pending.end(), onward.begin(), onward.end());
            }
        }
        // Needs the finished `reach_`, hence a separate pass. Links within one target are skipped,
        // since a target reaches itself and would look like a cycle. Two layers of different
        // targets that link each other give two findings, one per link.
        for (const auto& layer : layers_) {
            for (const auto& link : layer.links) {
                const Layer* to = find(link);
                if (to && to->target != layer.target && reaches(to->target, layer.target)) {
                    findings.push_back(fmt::format("{}:{}: {} links {}, which reaches {} again: "
                                                   "the layers form a cycle",
                                                   name, layer.line, layer.folder, link, layer.folder));
                }
            }
        }
    }

    // The line whose folder holds `path` (a folder or a file's folder inside the tree), the
    // deepest one when folders nest.
    const Layer* owner(std::string_view path) const {
        // Climbs from the full path upwards, so the deepest listed folder is met first: "a/b/c"
        // tries "a/b/c", "a/b", then "a". An empty path, as for a file at the top of the tree, has
        // no owner.
        for (; !path.empty(); path = parent_of(path)) {
            if (const Layer* layer = find(path)) return layer;
        }
        return nullptr;
    }

    bool may_include(const Layer& from, const Layer& to) const { return reaches(from.target, to.target); }

private:
    const Layer* find(std::string_view folder) const {
        auto it = by_folder_.find(folder);
        return it == by_folder_.end() ? nullptr : &layers_[it->second];
    }

    bool reaches(const std::string& from, const std::string& to) const {
        auto it = reach_.find(from);
        return it != reach_.end() && it->second.contains(to);
    }

    std::vector<Layer> layers_;
    // Maps a folder to its index in `layers_`; an index stays right when the vector grows and
    // moves its elements. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, size_t, std::less<>> by_folder_;
    std::map<std::string, std::set<std::string>> reach_;  // target -> targets it may use, itself too
};

// `path` is a view into the scanned text, so that text must outlive the Include.
struct Include {
    int line = 0;
    char open = '"';        // '"' or '<'
    std::string_view path;  // as written
};

// The include directive on one line, if any. Lines that only mention one in a comment are not.
std::optional<Include> include_on(std::string_view line) {
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    // Whatever follows the word must be a quote or an angle bracket after blanks, so
    // "#include_next <x>" and an include through a macro yield nothing.
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
    const char open = line.front();
    // The search starts at 1 to pass over the opening mark. For "a.h" in quotes the closing one is
    // at index 4, and substr(1, 3) gives a.h.
    const auto end = line.find(open == '"' ? '"' : '>', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return Include{0, open, line.substr(1, end - 1)};
}

// Numbers lines from 1, counting those without an include too. A last line without a newline is
// handled by taking the end of the text as its end.
std::vector<Include> includes_in(std::string_view text) {
    std::vector<Include> found;
    int number = 1;
    for (size_t start = 0; start < text.size(); ++number) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto include = include_on(text.substr(start, end - start))) {
            include->line = number;
            found.push_back(*include);
        }
        start = end + 1;
    }
    return found;
}

// A relative path that stays inside the tree, in normal form; nothing for one that leaves it.
std::optional<std::string> inside_tree(const fs::path& path) {
    // Normalizing folds inner steps, so "gui/../core/x.hpp" becomes "core/x.hpp". Any ".." that
    // cannot be folded ends up at the front of a relative path, so looking at the first component
    // is enough.
    const auto normal = path.lexically_normal();
    if (normal.empty() || normal.is_absolute() || *normal.begin() == "..") return std::nullopt;
    return normal.generic_string();
}

// The path inside the tree of the header an include names, when it is one of ours: a quoted
// include looks beside the including file first, as the compiler does, then at the top of the
// tree. A quoted include under a folder of the table counts even when the header is not there (it
// may be generated).
std::optional<std::string> own_header(const fs::path& root, std::string_view file_folder, const Include& include,
                                      const Table& table) {
    if (include.open == '"') {
        // An absolute include path replaces `file_folder` when joined, and inside_tree then
        // rejects it.
        if (auto beside = inside_tree(fs::path(file_folder) / include.path);
            beside && fs::is_regular_file(root / *beside)) {
            return beside;
        }
    }
    auto from_top = inside_tree(include.path);
    if (!from_top) return std::nullopt;
    if (fs::is_regular_file(root / *from_top)) return from_top;
    // An angle include must exist in the tree to count as ours; otherwise it falls through and can
    // still be matched as a toolkit header.
    if (include.open == '"' && table.owner(parent_of(*from_top))) return from_top;
    return std::nullopt;
}

// Compares the whole first component, so "gtk/gtk.h" matches and "gtkmm/button.h" does not. A name
// without a slash is looked up among the single files only.
bool is_gtk_header(std::string_view path) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) {
        return std::find(gtk_header_files.begin(), gtk_header_files.end(), path) != gtk_header_files.end();
    }
    return std::find(gtk_header_folders.begin(), gtk_header_folders.end(), path.substr(0, slash)) !=
           gtk_header_folders.end();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> check_layers(const fs::path& source_dir,
                                                                  const fs::path& table_file) {
    const auto table_text = read_text(table_file);
    if (!table_text) return std::unexpected(fmt::format("cannot read the layer table {}", table_file.string()));
    std::error_code error;
    if (!fs::is_directory(source_dir, error)) {
        return std::unexpected(fmt::format("{} is not a folder", source_dir.string()));
    }

    std::vector<std::string> findings;
    const Table table(*table_text, table_file.generic_string(), findings);

    std::vector<std::string> files;
    // Failure to open the folder or to advance leaves `error` set and makes the iterator the end
    // one, so the check after the loop is what catches it.
    for (fs::recursive_directory_iterator it(source_dir, error), end; it != end; it.increment(error)) {
        if (error) break;
        if (it->is_regular_file() && is_source_file(it->path())) {
            // Relative paths with forward slashes have the same form as the folders in the table,
            // which the lookups depend on.
            files.push_back(it->path().lexically_relative(source_dir).generic_string());
        }
    }
    if (error) return std::unexpected(fmt::format("cannot list {}: {}", source_dir.string(), error.message()));
    // Directory iteration has no specified order; sorting keeps the report the same from run to
    // run.
    std::sort(files.begin(), files.end());

    std::set<std::string, std::less<>> unplaced;
    for (const auto& file : files) {
        const auto shown = (source_dir / file).generic_string();
        const auto text = read_text(source_dir / file);
        if (!text) return std::unexpected(fmt::format("cannot read {}", shown));

        const auto folder = parent_of(file);
        const Layer* layer = table.owner(folder);
        // insert tells whether the folder is new, so a folder without a layer is reported once
        // however many source files it holds.
        if (!layer && unplaced.insert(std::string(folder)).second) {
            if (folder.empty()) {
                findings.push_back(fmt::format("{}: a source file outside every folder of the layer table", shown));
            } else {
                findings.push_back(fmt::format("{}: {} has source files but no line in the layer table",
                                               (source_dir / folder).generic_string(), folder));
            }
        }
        // A file without a layer is still scanned, because the toolkit rule goes by its path; its
        // messages then name the plain folder.
        const std::string_view who = layer ? std::string_view(layer->folder) : folder;

        for (const auto& include : includes_in(*text)) {
            if (auto header = own_header(source_dir, folder, include, table)) {
                const Layer* to = table.owner(parent_of(*header));
                // Both sides need a layer, as there is no link to judge otherwise.
                if (layer && to && !table.may_include(*layer, *to)) {
                    findings.push_back(fmt::format("{}:{}: {} includes {} ({}), which it does not link", shown,
                                                   include.line, who, to->folder, include.path));
                }
            } else if (is_gtk_header(include.path) && !within(file, gtk_shell_folder)) {
                findings.push_back(fmt::format("{}:{}: {} includes {}{}{}, which only {} may include", shown,
                                               include.line, who, include.open, include.path,
                                               include.open == '<' ? '>' : '"', gtk_shell_folder));
            }
        }
    }
    return findings;
}

int run_layer_check(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << "usage: layer_check <src-dir> <table-file>\n";
        return 2;
    }
    // A table with problems still gives a value here, so those problems are printed as findings;
    // the error branch is for a check that could not be completed.
    const auto findings = check_layers(fs::path(args[0]), fs::path(args[1]));
    if (!findings) {
        err << "layer_check: " << findings.error() << '\n';
        return 2;
    }
    for (const auto& finding : *findings) out << finding << '\n';
    return findings->empty() ? 0 : 1;
}

}  // namespace vantorel::layers
