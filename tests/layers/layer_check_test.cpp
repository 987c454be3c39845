/*
 * Runs the include checker on small source trees in scratch folders, then on the project's own
 * tree and table. run_on writes a table and files below src/, calls the command line entry and
 * returns its status and its lines with the scratch path cut off. Faults are planted in a copy of
 * a tree that passes, so the lines that come back belong to the planted files alone. Status 0
 * means no findings, 1 means findings and 2 means the table could not be read. The last tests use
 * the real table, so a changed row there can change their results.
 */
#include "layer_check.hpp"

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace layer_check_test {

using vantorel::layers::check_layers;
using vantorel::layers::run_layer_check;
using vantorel::test::ScratchDir;

using Files = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// A small tree in the shape of src/. `app` and `search` build into one target; `tool` and
// `records` both sit on `platform` but do not link each other.
constexpr std::string_view fixture_table = R"(# Fixture layers
platform      fx_platform
records       fx_records    platform   # the codec
tool          fx_tool       platform

app           fx_app        records
search        fx_app        records
platform/gtk  fx_shell_gtk  app
)";

// Every include here is allowed: its own folder, a folder reached through two links, a covered
// subfolder, a folder of the same target, the shell's own toolkit headers, relative includes that
// stay in their folder, and includes that name no folder of the table.
const Files clean_tree = {
    {"platform/clock.hpp", "#pragma once\n#include <chrono>\n"},
    {"platform/headless/shell.hpp", "#pragma once\n#include \"platform/clock.hpp\"\n"},
    {"platform/headless/shell.cpp", "#include \"platform/headless/shell.hpp\"\n#include \"shell.hpp\"\n"},
    {"records/record.hpp", "#pragma once\n#include \"platform/clock.hpp\"\n"},
    {"tool/main.cpp", "#include \"platform/clock.hpp\"\n#include <cstdio>\n"},
    {"app/app.hpp", "#pragma once\n#include \"records/record.hpp\"\n"},
    {"app/app.cpp",
     "#include \"app/app.hpp\"\n#include \"search/index.hpp\"\n#include \"platform/headless/shell.hpp\"\n"
     "#include \"generated/frontend_files.hpp\"\n#include <gio/gio.h>\n"},
    {"app/main/main.cpp", "#include \"app/app.hpp\"\n"},
    {"app/command_table.tsv", "#include \"platform/gtk/window.hpp\"\n"},
    {"search/index.hpp", "#pragma once\n#include \"app/app.hpp\"\n"},
    {"platform/gtk/window.hpp", "#pragma once\n#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n"},
    {"platform/gtk/window.cpp",
     "#include \"window.hpp\"\n#include \"app/app.hpp\"\n#include <X11/Xlib.h>\n#include <keybinder.h>\n"},
    {"platform/gtk/tray/tray.cpp", "#include \"../window.hpp\"\n#include <libayatana-appindicator/app-indicator.h>\n"},
};

// What one run of the checker gave back, with findings and error text kept apart so that a test
// can require either to be empty.
struct Outcome {
    // Not one of the statuses the tests expect (0, 1 and 2), so an outcome that was never filled
    // in cannot pass as a result.
    int status = -1;
    Lines lines;  // paths start at src/, as if run from the folder above it
    std::string errors;
};

// Writes src/ (with its layers.txt) into a scratch folder and runs the command line on it.
Outcome run_on(std::string_view table, const Files& files) {
    // Declared first, so the folder outlives the run and the reading of its root path further
    // down.
    ScratchDir dir;
    dir.write("src/layers.txt", std::string(table));
    for (const auto& [path, text] : files) dir.write("src/" + path, text);

    // The arguments below are string views into these two strings, so both need names. A view of
    // the temporary that string() returns would dangle as soon as its statement ended.
    const std::string source_dir = (dir / "src").string(), table_file = (dir / "src/layers.txt").string();
    const std::vector<std::string_view> args = {source_dir, table_file};
    std::ostringstream out, err;
    Outcome outcome;
    outcome.status = run_layer_check(args, out, err);
    outcome.errors = err.str();
    std::istringstream printed(out.str());
    // The root differs from run to run, so it has to go before lines can be compared. The trailing
    // slash goes with it: /tmp/x/src/app/ui.cpp:1: becomes src/app/ui.cpp:1:.
    const std::string prefix = dir.root().generic_string() + "/";
    for (std::string line; std::getline(printed, line);) {
        // Only a prefix at the very start is cut. A line without it is kept as printed and so
        // shows up in a failed comparison.
        if (line.starts_with(prefix)) line.erase(0, prefix.size());
        outcome.lines.push_back(line);
    }
    return outcome;
}

// The control for the planted faults: a finding in the clean tree itself would turn up in each of
// those cases as well. The tree also holds app/command_table.tsv, whose text includes
// platform/gtk/window.hpp. That would be refused in a .cpp file of app, so its silence shows that
// files of this kind are not scanned.
TEST(LayerCheck, TreeThatKeepsItsLayersPasses) {
    const auto outcome = run_on(fixture_table, clean_tree);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.lines, Lines{});
    EXPECT_EQ(outcome.errors, "");
}

TEST(LayerCheck, ReportsEachPlantedFaultByFileAndLine) {
    // One kind of fault: a label for the trace, the files added to the clean tree, and the full
    // list of lines the checker must print.
    struct Case {
        std::string_view what;
        Files planted;
        // Compared as a whole, so order counts. Findings come sorted by path and not in the order
        // of planting: platform/beside.cpp is planted second but reported before
        // platform/headless/relative.cpp.
        Lines expected;
    };
    const Case cases[] = {
        {"an include of a folder above",
         {{"records/upward.cpp", "// The codec stays below the program.\n#include \"records/record.hpp\"\n"
                                 "#include \"app/app.hpp\"\n"}},
         {"src/records/upward.cpp:3: records includes app (app/app.hpp), which it does not link"}},
        {"a sibling it does not link, whether or not the header exists yet",
         {{"records/sibling.cpp", "#include \"tool/options.hpp\"\n"}},
         {"src/records/sibling.cpp:1: records includes tool (tool/options.hpp), which it does not link"}},
        {"a subfolder with its own line, from above it and from a covered subfolder of its parent",
         {{"app/window_user.cpp", "#include \"app/app.hpp\"\n#include \"platform/gtk/window.hpp\"\n"},
          {"platform/headless/gtk_user.cpp", "#include \"platform/gtk/window.hpp\"\n"}},
         {"src/app/window_user.cpp:2: app includes platform/gtk (platform/gtk/window.hpp), which it does not link",
          "src/platform/headless/gtk_user.cpp:1: platform includes platform/gtk (platform/gtk/window.hpp), "
          "which it does not link"}},
        {"relative includes, resolved beside the including file as the compiler does",
         {{"platform/headless/relative.cpp", "#include \"../../app/app.hpp\"\n#include \"../gtk/window.hpp\"\n"},
          {"platform/beside.cpp", "#include \"gtk/window.hpp\"\n"}},
         {"src/platform/beside.cpp:1: platform includes platform/gtk (gtk/window.hpp), which it does not link",
          "src/platform/headless/relative.cpp:1: platform includes app (../../app/app.hpp), which it does not link",
          "src/platform/headless/relative.cpp:2: platform includes platform/gtk (../gtk/window.hpp), "
          "which it does not link"}},
        {"one of our headers in angle brackets",
         {{"records/angled.cpp", "#include <app/app.hpp>\n"}},
         {"src/records/angled.cpp:1: records includes app (app/app.hpp), which it does not link"}},
        {"a spaced-out directive counts, a commented-out one does not",
         {{"app/spaced.cpp", "// #include \"platform/gtk/window.hpp\"\n"
                             "  #  include   \"platform/gtk/window.hpp\"  // for the window\n"
                             "/* #include <gtk/gtk.h> */\n"}},
         {"src/app/spaced.cpp:2: app includes platform/gtk (platform/gtk/window.hpp), which it does not link"}},
        {"toolkit and display headers outside the GTK shell",
         {{"app/ui.cpp", "#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include <X11/Xlib.h>\n"
                         "#include <gdk/gdkx.h>\n#include <xcb/xcb.h>\n#include <keybinder.h>\n"
                         "#include <libayatana-appindicator/app-indicator.h>\n#include \"gtk/gtk.h\"\n"},
          {"platform/headless/view.cpp", "#include <webkit2/webkit2.h>\n"}},
         {"src/app/ui.cpp:1: app includes <gtk/gtk.h>, which only platform/gtk may include",
          "src/app/ui.cpp:2: app includes <webkit2/webkit2.h>, which only platform/gtk may include",
          "src/app/ui.cpp:3: app includes <X11/Xlib.h>, which only platform/gtk may include",
          "src/app/ui.cpp:4: app includes <gdk/gdkx.h>, which only platform/gtk may include",
          "src/app/ui.cpp:5: app includes <xcb/xcb.h>, which only platform/gtk may include",
          "src/app/ui.cpp:6: app includes <keybinder.h>, which only platform/gtk may include",
          "src/app/ui.cpp:7: app includes <libayatana-appindicator/app-indicator.h>, which only platform/gtk may "
          "include",
          "src/app/ui.cpp:8: app includes \"gtk/gtk.h\", which only platform/gtk may include",
          "src/platform/headless/view.cpp:1: platform includes <webkit2/webkit2.h>, which only platform/gtk may "
          "include"}},
        {"a folder with source files but no line; one with other files only is fine",
         {{"widgets/button.cpp", "#include \"app/app.hpp\"\n#include <gtk/gtk.h>\n"},
          {"widgets/round/knob.hpp", "#pragma once\n"},
          {"notes/layers.md", "#include \"app/app.hpp\"\n"}},
         {"src/widgets: widgets has source files but no line in the layer table",
          "src/widgets/button.cpp:2: widgets includes <gtk/gtk.h>, which only platform/gtk may include",
          "src/widgets/round: widgets/round has source files but no line in the layer table"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so faults from earlier cases do not pile up.
        Files tree = clean_tree;
        tree.insert(tree.end(), c.planted.begin(), c.planted.end());
        const auto outcome = run_on(fixture_table, tree);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.lines, c.expected);
    }
}

TEST(LayerCheck, ReportsProblemsOfTheTableByLine) {
    // One table, with the lines expected from it; an empty list means the table is valid.
    struct Case {
        std::string_view what;
        std::string_view table;
        Lines expected;
    };
    const Case cases[] = {
        {"a line without its target", "platform  fx_platform\nrecords\n",
         {"src/layers.txt:2: records needs its CMake target"}},
        {"a folder listed twice", "platform fx_platform\n\nplatform fx_other\n",
         {"src/layers.txt:3: platform has a line already (line 1)"}},
        {"a link to a folder without a line", "platform fx_platform\nrecords fx_records plaform\n",
         {"src/layers.txt:2: records links plaform, which has no line"}},
        {"links that come back around",
         "platform fx_platform app  # wrong way round\nrecords fx_records platform\napp fx_app records\n",
         {"src/layers.txt:1: platform links app, which reaches platform again: the layers form a cycle",
          "src/layers.txt:2: records links platform, which reaches records again: the layers form a cycle",
          "src/layers.txt:3: app links records, which reaches app again: the layers form a cycle"}},
        {"folders of one target linking each other", "app fx_app search\nsearch fx_app app\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no source files in the tree, the findings can only come from the table. It also
        // means that a row whose folder does not exist is no finding.
        const auto outcome = run_on(c.table, {});
        // The status follows from the list, so the table without findings must give 0 and the
        // others 1.
        EXPECT_EQ(outcome.status, c.expected.empty() ? 0 : 1);
        EXPECT_EQ(outcome.lines, c.expected);
    }
}

TEST(LayerCheck, FailsWhenTheTableCannotBeRead) {
    ScratchDir dir;
    // This file would be a finding if the check went ahead, since app may not include GTK headers.
    // The empty output below therefore shows that nothing is reported without a table.
    dir.write("src/app/app.cpp", "#include <gtk/gtk.h>\n");
    const std::string source_dir = (dir / "src").string(), table_file = (dir / "src/layers.txt").string();
    const std::vector<std::string_view> args = {source_dir, table_file};
    std::ostringstream out, err;
    // A status of its own lets a caller tell a check that could not run from one that found
    // something, which gives 1.
    EXPECT_EQ(run_layer_check(args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    // The path is compared in full, because this test calls the checker directly and nothing cuts
    // the scratch folder off as run_on does.
    EXPECT_EQ(err.str(), "layer_check: cannot read the layer table " + table_file + "\n");
}

// The guard for the project: src/ against src/layers.txt.
TEST(SourceTreeLayers, EveryIncludeInSrcStaysWithinItsLayer) {
    // Both paths are macros that have to be defined when this test is compiled. Unlike the command
    // line entry, check_layers hands back either the findings or an error text.
    const auto findings = check_layers(VANTOREL_SOURCE_DIR, VANTOREL_LAYER_TABLE);
    // Has to stop the test: without findings there is nothing to dereference below.
    ASSERT_TRUE(findings) << findings.error();
    std::string listing;
    // Collects the findings first, so that one failure shows the whole list and not just its first
    // line.
    for (const auto& finding : *findings) listing += finding + "\n";
    EXPECT_TRUE(findings->empty()) << findings->size()
                                   << " finding(s); move the include or change the line in src/layers.txt:\n"
                                   << listing;
}

// The project's own table: an include that runs upwards from any folder of the library store and
// root, the import, the folders moved beside them and the low parts of the preview and the
// extensions is found (each planted alone in an otherwise empty tree).
TEST(SourceTreeLayers, AnUpwardIncludeFromEachLowerFolderIsFound) {
    const std::string table = ScratchDir::read(VANTOREL_LAYER_TABLE);
    // Stops here if the table came back empty; otherwise every case below would fail with a
    // message about rows instead of the real cause.
    ASSERT_FALSE(table.empty());
    // One forbidden include: the folder that gets the planted file, the header it names, and the
    // layer the checker must report for that header.
    struct Case {
        std::string_view folder;
        std::string_view header;
        std::string_view reached;  // the folder of `header` as the check names it
    };
    // The layer named is the closest folder with its own row:
    // extensions/plugins/plugin_favorites.hpp belongs to extensions/plugins, but
    // extensions/plugin_matches.hpp to extensions. Having a row also separates a folder from its
    // parent, so import/archives may not include import/model_archive_conversion.hpp. When rows
    // are added, split or merged in src/layers.txt, the third column here has to follow.
    const Case cases[] = {
        {"preview/files", "library/store/resource_rows.hpp", "library/store"},
        {"preview/files", "preview/render_queue_run.hpp", "preview"},
        {"import/archives", "dcc/dcc_states.hpp", "dcc"},
        {"import/archives", "import/model_archive_conversion.hpp", "import"},
        {"import/archives", "library/store/resource_rows.hpp", "library/store"},
        {"extensions/records", "library/store/record_store.hpp", "library/store"},
        {"extensions/records", "extensions/plugin_matches.hpp", "extensions"},
        {"library/store", "library/root/root_change.hpp", "library/root"},
        {"library/store", "library/root/library_layout.hpp", "library/root"},
        {"library/store", "preview/render_queue_run.hpp", "preview"},
        {"library/store", "dcc/blender_library_job.hpp", "dcc"},
        {"library/store", "extensions/plugin_matches.hpp", "extensions"},
        {"library/store", "update/native_core_migration.hpp", "update"},
        {"library/store", "import/local_import.hpp", "import"},
        {"library/root", "preview/render_queue_run.hpp", "preview"},
        {"library/root", "dcc/blender_addon_presets.hpp", "dcc"},
        {"library/root", "update/update_security.hpp", "update"},
        {"library/root", "search/visual_search.hpp", "search"},
        {"library/root", "import/local_import.hpp", "import"},
        {"dcc", "preview/render_queue_run.hpp", "preview"},
        {"dcc", "import/local_import.hpp", "import"},
        {"dcc/blender_library", "import/local_import.hpp", "import"},
        {"dcc/blender_library", "extensions/plugins/plugin_favorites.hpp", "extensions/plugins"},
        {"extensions/plugins", "import/local_import.hpp", "import"},
        {"extensions/plugins", "dcc/blender_library/blender_reorganization.hpp", "dcc/blender_library"},
        {"preview", "import/local_import.hpp", "import"},
        {"search", "import/local_import.hpp", "import"},
        {"account", "import/local_import.hpp", "import"},
        {"system", "import/local_import.hpp", "import"},
        {"import", "app/all_commands.hpp", "app"},
    };
    for (const auto& c : cases) {
        // The planted file is the only source file in the tree. The header it names does not exist
        // there, so the finding rests on the path in the include alone, and renaming a real header
        // does not break the case.
        const std::string file = std::string(c.folder) + "/planted.cpp";
        SCOPED_TRACE(file + " includes " + std::string(c.header));
        const auto outcome = run_on(table, {{file, "#include \"" + std::string(c.header) + "\"\n"}});
        EXPECT_EQ(outcome.status, 1);
        // The include is the file's only line, hence the fixed 1. The last case gives
        // "src/import/planted.cpp:1: import includes app (app/all_commands.hpp), which it does not
        // link". A single expected line also rules out a second finding, such as one about the
        // table itself.
        EXPECT_EQ(outcome.lines, Lines{"src/" + file + ":1: " + std::string(c.folder) + " includes " +
                                       std::string(c.reached) + " (" + std::string(c.header) +
                                       "), which it does not link"});
    }
    // The same includes the other way round are allowed.
    const auto downward = run_on(table, {{"import/planted.cpp", "#include \"library/store/resource_rows.hpp\"\n"
                                                               "#include \"dcc/blender_library/blender_reorganization.hpp\"\n"
                                                               "#include \"extensions/plugins/plugin_favorites.hpp\"\n"},
                                          {"preview/planted.cpp", "#include \"library/root/root_change.hpp\"\n"},
                                          {"dcc/planted.cpp", "#include \"import/archives/archive_extractors.hpp\"\n"},
                                          {"library/root/planted.cpp", "#include \"library/store/resource_rows.hpp\"\n"},
                                          {"library/store/planted.cpp", "#include \"preview/files/preview_paths.hpp\"\n"
                                                                      "#include \"extensions/records/installed_plugin_records.hpp\"\n"}});
    // Guards against a table or checker that refuses too much, which the cases above would not
    // notice. All these files share one run, so a single refused include is enough to fail it, and
    // the printed line names the file.
    EXPECT_EQ(downward.status, 0);
    EXPECT_EQ(downward.lines, Lines{});
}

}  // namespace layer_check_test
