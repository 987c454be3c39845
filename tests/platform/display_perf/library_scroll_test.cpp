// The library view of the real desktop program over 100,000 generated resources (the query
// benchmarks' library), on its own virtual X server: scrolling to the end keeps the tiles in the
// DOM bounded and sets image sources only for tiles in view. Start → first painted grid and the
// frame intervals while scrolling are reported, never asserted (speed goals live in bench/).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library_fixture.hpp"
#include "platform/display/display_session.hpp"
#include "platform/display/webdriver.hpp"

namespace library_scroll_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Wall-clock seconds at which a process started, from /proc (boot time plus its start ticks).
double process_start_seconds(pid_t pid) {
    // If the process is already gone, the stream yields an empty string, no ')' is found and the
    // result is 0, which the test treats as an unknown start.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The second field is the program name in parentheses and may itself contain spaces or ')', so
    // the split is at the last ')'. Skipping two characters passes the bracket and the space,
    // which leaves the reading at field 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Here i is the field's number counted from 1; field 22 is the start time in clock ticks since
    // boot. A line that ends early leaves start_ticks at 0.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    std::ifstream system_stat("/proc/stat");
    std::string line;
    double boot = 0;
    while (std::getline(system_stat, line))
        if (line.starts_with("btime ")) boot = std::stod(line.substr(6));
    // Both operands become doubles before the division so that fractions of a second survive: a
    // btime of 1000 and 250 ticks at 100 per second give 1002.5. btime itself has whole seconds
    // only, which limits how exact the reported start can be.
    return boot + static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The newest process running the desktop program.
pid_t newest_program(const std::string& binary) {
    // Stays -1 when no process matches. process_start_seconds(-1) then finds no stat file and
    // gives 0, so the test leaves the start figure out.
    pid_t best = -1;
    double best_start = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code ec;
        // The error_code form matters because a process can end during the walk, or its link may
        // be unreadable to this user; such entries are skipped instead of ending the test with an
        // exception.
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe != fs::path(binary)) continue;
        const pid_t pid = std::stoi(name);
        const double start = process_start_seconds(pid);
        // With >= a match whose start came back as 0 can still be picked when nothing better is
        // known; between equal starts the one listed later wins.
        if (start >= best_start) {
            best = pid;
            best_start = start;
        }
    }
    return best;
}

// Runs inside the page and reports once through done, with either the figures or an error text.
// Date.now() minus performance.now() is the wall-clock time of the page's time origin: 50000 -
// 3000 + a mark at 1200 gives 48200. Steps 1 to 60 of 120 cover the first half, one per frame, so
// of 60 sorted intervals p50 is index 30 and p95 index 57. The observer starts only before the
// fling over the second half, so sources set earlier are not counted. The last tile and the tiles
// in view must have ids before the final counts are taken.
constexpr const char* scroll_script = R"js(
const done = arguments[arguments.length - 1];
const frame = () => new Promise((r) => requestAnimationFrame(r));
const wallNow = () => Date.now();
(async () => {
  const out = {};
  await until('the first grid', () => document.querySelectorAll('.tile[data-id]').length > 0);
  const seenAt = performance.now();
  // The page marks the first painted grid in an effect, which runs just after the paint.
  const mark = await until('the first-grid mark', () => performance.getEntriesByName('vantorel-first-grid', 'mark')[0], 10000)
    .catch(() => null);
  // The page's mark, else the moment the first tiles were seen, as wall-clock milliseconds.
  out.firstGridFrom = mark ? 'mark' : 'seen';
  out.firstGridWallMs = wallNow() - performance.now() + (mark ? mark.startTime : seenAt);
  const grid = document.querySelector('.grid');
  out.count = document.querySelector('.toolbar .count').textContent;
  await sleep(1000);

  // Frames while the view is scrolled down step by step, as a fast wheel would (reported only).
  const intervals = [];
  let maxTiles = 0;
  let last = performance.now();
  const end = grid.scrollHeight - grid.clientHeight;
  for (let i = 1; i <= 60; ++i) {
    grid.scrollTop = Math.round((end * i) / 120);
    await frame();
    const now = performance.now();
    intervals.push(now - last);
    last = now;
    maxTiles = Math.max(maxTiles, grid.querySelectorAll('.vcell').length);
  }
  intervals.sort((a, b) => a - b);
  const q = (p) => intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))];
  out.frames = { p50: q(0.5), p95: q(0.95), max: intervals[intervals.length - 1] };
  await sleep(1000);

  // Every image source the grid sets from here on, with whether its tile was in view.
  const box = grid.getBoundingClientRect();
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  };
  const sources = [];
  const observer = new MutationObserver((records) => {
    for (const rec of records)
      for (const node of rec.addedNodes) {
        const imgs = node.nodeType === 1 ? (node.tagName === 'IMG' ? [node] : [...node.querySelectorAll('img')]) : [];
        for (const img of imgs) if (img.getAttribute('src')) sources.push(visible(img.closest('.vcell')));
      }
  });
  observer.observe(grid, { childList: true, subtree: true });
  // A fling to the end (many positions within one task, as a dragged scrollbar gives them).
  for (let i = 61; i <= 120; ++i) {
    grid.scrollTop = Math.round((end * i) / 120);
    maxTiles = Math.max(maxTiles, grid.querySelectorAll('.vcell').length);
  }
  // The grid has not drawn the new positions yet: the tiles now in the DOM are the old ones. The
  // last page has come when the last row's tile and every tile in view carry their records.
  const flung = performance.now();
  const total = Number(out.count.replace(/\D/g, ''));
  await until('the last page', () => {
    const cells = [...grid.querySelectorAll('.vcell')].filter(visible).map((c) => c.querySelector('.tile'));
    return grid.querySelector(`.tile[data-index="${total - 1}"][data-id]`) && cells.length > 0 &&
      cells.every((t) => t && t.dataset.id);
  }, 120000);
  out.flingToLastPageMs = performance.now() - flung;
  // Then the view rests and the tiles in view set their image sources (a loaded machine takes a
  // while). The observer's record is what counts: the generated previews are not on disk, so each
  // image fails and gives way to the glyph, and the images in the DOM at the end carry no source.
  await until('image sources at the end', () => sources.length > 0, 30000).catch(() => null);
  await sleep(500);
  observer.disconnect();
  const inView = [...grid.querySelectorAll('.vcell')].filter(visible);
  out.domTiles = grid.querySelectorAll('.vcell').length;
  out.maxDomTiles = Math.max(maxTiles, out.domTiles);
  out.tilesInView = inView.length;
  out.imageSources = [...grid.querySelectorAll('img')].filter((i) => i.getAttribute('src')).length;
  out.imagesOutsideView = [...grid.querySelectorAll('img')].filter((i) => !visible(i.closest('.vcell'))).length;
  out.sourcesAtEnd = sources.length;
  out.sourcesOutsideView = sources.filter((v) => !v).length;
  out.lastIndex = Math.max(...[...grid.querySelectorAll('.tile[data-id]')].map((t) => Number(t.dataset.index)));
  done(out);
})().catch((e) => done({ error: String(e) }));
)js";

TEST(LibraryScroll, HundredThousandRowsKeepTheDomBoundedAndImagesInView) {
    vantorel::test::DisplaySession session;
    // After the session: the generated library's settings folder becomes XDG_CONFIG_HOME.
    const auto generating = std::chrono::steady_clock::now();
    // VANTOREL_LIBRARY_SCROLL_ROWS picks a smaller library of the same make-up for a quick local run.
    const char* rows = std::getenv("VANTOREL_LIBRARY_SCROLL_ROWS");
    // A value that is not a number makes stoul throw, which fails the test here. The same total
    // later gives the expected count text and last index.
    const std::size_t total = rows ? std::stoul(rows) : vantorel::bench::GeneratedLibrary::full_size;
    const auto& library = vantorel::bench::GeneratedLibrary::instance(total);
    std::cout << "[library scroll] library generated in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - generating).count()
              << " s\n";
    ASSERT_TRUE(fs::exists(library.workspace_dir()));

    // The links in /proc/<pid>/exe are resolved paths, so the path must be canonical for
    // newest_program to match it. canonical throws if the program does not exist.
    const std::string binary = fs::canonical(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop").string();
    // Declared outside the try block because the program object ends with that block, while the
    // checks below still need the figures.
    json out;
    try {
        vantorel::test::ProgramUnderDriver program(
            binary, fs::path(VANTOREL_TEST_ARTIFACTS) / "library-scroll-webdriver.log", 180s);
        // Read while the program is running, since its /proc entry disappears with it.
        const double started = process_start_seconds(newest_program(binary));
        // The helpers go in front because the script calls until and sleep without defining them.
        out = program.execute(std::string(vantorel::test::page_wait_helpers) + scroll_script, true);
        // Needs both ends of the span. The start is in seconds and the page's time in
        // milliseconds: a start of 1002.5 and a first grid at 1004000 give 1500.
        if (out.contains("firstGridWallMs") && out["firstGridWallMs"].is_number() && started > 0)
            out["startToFirstGridMs"] = out["firstGridWallMs"].get<double>() - started * 1000.0;
    } catch (const std::exception& e) {
        // FAIL also returns from the test, so the checks below never read an empty result.
        FAIL() << e.what();
    }

    // Printed before the first check so that the figures are in the log of a failing run too.
    std::cout << "[library scroll] " << out.dump() << '\n';
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["count"], "共 " + std::to_string(total) + " 项");
    // Only the rows in view and a small overscan are in the DOM, while scrolling and at the end.
    EXPECT_LE(out["maxDomTiles"].get<int>(), out["tilesInView"].get<int>() + 40);
    // The 40 is the slack for overscan: with 30 tiles in view, up to 70 may be in the DOM.
    EXPECT_LE(out["domTiles"].get<int>(), out["tilesInView"].get<int>() + 40);
    // Indexes start at 0. Only tiles that carry an id are considered, so this also shows that the
    // last record was loaded.
    EXPECT_EQ(out["lastIndex"], static_cast<int>(total) - 1);
    // Image sources only for tiles in view.
    EXPECT_LE(out["imageSources"].get<int>(), out["tilesInView"].get<int>());
    // Counts every img element in the grid, with or without a source.
    EXPECT_EQ(out["imagesOutsideView"], 0);
    // At the end, sources were set for the tiles in view and for no other.
    EXPECT_GT(out["sourcesAtEnd"].get<int>(), 0);
    // Means something only together with the check above, as an empty record would also have no
    // source outside the view.
    EXPECT_EQ(out["sourcesOutsideView"], 0);
}

}  // namespace
}  // namespace library_scroll_test
