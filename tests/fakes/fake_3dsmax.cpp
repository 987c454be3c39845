// A stand-in for 3ds Max in tests, built as "3dsmax.exe". Tests copy it (a copy, so that the
// process's image name is 3dsmax.exe) into a folder whose path holds a year and start it.
//
// Environment:
//   FAKE_MAX_RECORD      a file the fake writes once it is ready (its signal handling in place):
//                        {"pid", "cwd", "arguments", "environment"} as JSON, written to a
//                        temporary sibling and renamed, so a reader sees all of it or nothing.
//   FAKE_MAX_RECORD_ENV  names of environment variables to record, separated by commas; a
//                        missing one is recorded as null.
//   FAKE_MAX_SCENARIO    settings separated by commas (all optional):
//                          exit=<code>     the exit code (default 0);
//                          alive=<ms>      stay alive this long before exiting (default 0);
//                          term=exit       on SIGTERM, exit at once (the default);
//                          term=<ms>       on SIGTERM, exit after this delay;
//                          term=ignore     stay alive through SIGTERM;
//                          maxVersion=<v>  the live status's maxVersion (default "2024");
//                          bridgeVersion=<v>  its bridgeVersion (default "1.9.66").
//   FAKE_MAX_X_WINDOW    a file: the fake opens a top-level window on $DISPLAY (with _NET_WM_PID
//                        and WM_DELETE_WINDOW in its WM_PROTOCOLS) before its record, and appends
//                        a line to this file for each close request it gets: "WM_DELETE_WINDOW"
//                        for the window manager's request, "SIGTERM" for the signal. Either is
//                        then handled as the term= setting says.
//   FAKE_MAX_LIVE_STATUS the live bridge: a status.json the fake writes before its record and
//                        then every 500 ms while it runs (its pid, running true, rendering false,
//                        updatedAt now, the two versions), each time to a temporary sibling and
//                        renamed; the folder must exist.
//   FAKE_MAX_SLOT_EXPORT with the live bridge, how it answers material-slot-import.request in the
//                        status file's folder: once per request id, by writing
//                        material-slot-import.result.json (to a temporary sibling, renamed):
//                          success=<name>   success with that material name;
//                          failure          failure without a message;
//                          failure=<text>   failure with that message;
//                          older            a success for another, older request id;
//                          garbage          text that is not JSON;
//                          none (or unset)  no answer.
//   FAKE_MAX_PROBE       the shortcut probe: when started with "-U MAXScript <script>", what it
//                        leaves at the paths of VANTOREL_SHORTCUT_OUTPUT (the action list) and
//                        VANTOREL_SHORTCUT_KEYBOARD (the keyboard map) before the scenario runs:
//                          kbdx          the action list and the keyboard map;
//                          hsx           the same with the map named shortcuts.hsx instead;
//                          actions       the action list only;
//                          error=<text>  the action list's path + ".error.txt" holding the text
//                                        and a line feed;
//                          none (or unset)  nothing.
//                        The texts are FAKE_MAX_PROBE_ACTIONS and FAKE_MAX_PROBE_KEYBOARD when
//                        set, else one action (0, 50029) "Select All" bound to Ctrl+A.
//                        A probe that hangs is a scenario with a long alive=.
//   FAKE_MAX_BATCH       the batch session: when started with "-mxs", the fake reads the job script
//                        named by VANTOREL_PREVIEW_JOB_SCRIPT, decodes its VantorelPreviewJobs
//                        entries #(source, name, preview, result) and, per entry, writes
//                        "RUNNING" into the result file, a 16 x 16 PNG with transparent pixels at
//                        the preview path and then "OK"; after an entry it leaves (exit 0) when
//                        the file of VANTOREL_PREVIEW_PAUSE_FILE exists, and after the last one it
//                        ends with the scenario's exit code. Words separated by commas:
//                          slow=<ms>       wait this long between "RUNNING" and the preview;
//                          error           the first entry ends with "ERROR:  reason  ";
//                          twice           the first entry writes "RUNNING" twice, 1.5 s apart;
//                          hang            after the first "RUNNING" start a child process that
//                                          sleeps (its pid in FAKE_MAX_CHILD_PID when set) and
//                                          hang until killed;
//                          crash           before any entry: "fake crash: 内存不足" on standard
//                                          error and exit code 3;
//                          close6          before any entry: the CloseMaxScript6 start-up fault
//                                          on standard output and exit code 5;
//                          session-error   before any entry: "ERROR: 模板场景无法打开" in the
//                                          session result file (VANTOREL_PREVIEW_SESSION_RESULT),
//                                          exit 0;
//                          unfinished      exit 0 after the first entry;
//                          utf16           before any entry: UTF-16LE "渲染器许可证错误" (with a
//                                          byte-order mark) on standard error, exit code 7;
//                          gbk             before any entry: "渲染器许可证错误" in code page 936 on
//                                          standard error, exit code 7.
//   FAKE_MAX_OPEN        the open script: when started with "-U MAXScript <script>" and the
//                        script sets VantorelOpenScenePath, the fake decodes the literals of
//                        VantorelOpenScenePath and VantorelAssetRoot (\t \n \r \" \\ undone)
//                        and writes {"scenePath", "assetRoot", "script"} as JSON to this file
//                        (to a temporary sibling, renamed). The scenario then runs as usual.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

volatile sig_atomic_t terminate_requested = 0;

void on_terminate(int) { terminate_requested = 1; }

// The optional X window (FAKE_MAX_X_WINDOW): its close requests are recorded and become a
// terminate request.
struct CloseWindow {
    Display* display = nullptr;
    Window window = 0;
    Atom delete_window = 0;
    std::string record;

    CloseWindow() = default;
    CloseWindow(const CloseWindow&) = delete;
    CloseWindow& operator=(const CloseWindow&) = delete;
    // The connection goes with the fake, so that nothing of it is left when the fake exits.
    ~CloseWindow() {
        if (display != nullptr) XCloseDisplay(display);
    }

    void open() {
        record = std::getenv("FAKE_MAX_X_WINDOW") ? std::getenv("FAKE_MAX_X_WINDOW") : "";
        if (record.empty()) return;
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            note("NO_DISPLAY");
            return;
        }
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
        XStoreName(display, window, "Autodesk 3ds Max (fake)");
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display, window, &delete_window, 1);
        XMapWindow(display, window);
        XSync(display, False);
    }
    void note(const char* line) const {
        std::ofstream(record, std::ios::app) << line << "\n";
    }
    // True when the window was asked to close since the last call.
    bool close_requested() {
        bool asked = false;
        while (display != nullptr && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
                note("WM_DELETE_WINDOW");
                asked = true;
            }
        }
        return asked;
    }
};

struct Scenario {
    int exit_code = 0;
    std::chrono::milliseconds alive{0};
    enum class Term { Exit, Delay, Ignore } term = Term::Exit;
    std::chrono::milliseconds term_delay{0};
    std::string max_version = "2024";
    std::string bridge_version = "1.9.66";
};

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fake 3dsmax: %s\n", message.c_str());
    std::_Exit(90);
}

Scenario read_scenario() {
    Scenario scenario;
    const char* raw = std::getenv("FAKE_MAX_SCENARIO");
    for (const auto& setting : split(raw ? raw : "", ',')) {
        const auto equals = setting.find('=');
        if (equals == std::string::npos) fail("bad scenario setting " + setting);
        const std::string key = setting.substr(0, equals);
        const std::string value = setting.substr(equals + 1);
        if (key == "exit") {
            scenario.exit_code = std::stoi(value);
        } else if (key == "alive") {
            scenario.alive = std::chrono::milliseconds(std::stol(value));
        } else if (key == "term") {
            if (value == "exit") scenario.term = Scenario::Term::Exit;
            else if (value == "ignore") scenario.term = Scenario::Term::Ignore;
            else {
                scenario.term = Scenario::Term::Delay;
                scenario.term_delay = std::chrono::milliseconds(std::stol(value));
            }
        } else if (key == "maxVersion") {
            scenario.max_version = value;
        } else if (key == "bridgeVersion") {
            scenario.bridge_version = value;
        } else {
            fail("unknown scenario key " + key);
        }
    }
    return scenario;
}

void write_atomically(const std::string& target, const std::string& text) {
    const std::string temp = target + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) fail("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename to " + target);
}

void write_live_status(const Scenario& scenario) {
    const char* target = std::getenv("FAKE_MAX_LIVE_STATUS");
    if (target == nullptr || *target == '\0') return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const nlohmann::json status{{"bridgeVersion", scenario.bridge_version}, {"processId", ::getpid()},
                                {"running", true}, {"rendering", false},
                                {"updatedAt", now.count()}, {"maxVersion", scenario.max_version}};
    write_atomically(target, status.dump());
}

// The bridge's side of the current-slot export.
class SlotExport {
public:
    SlotExport() {
        const char* status = std::getenv("FAKE_MAX_LIVE_STATUS");
        const char* mode = std::getenv("FAKE_MAX_SLOT_EXPORT");
        if (status == nullptr || *status == '\0' || mode == nullptr) return;
        mode_ = mode;
        folder_ = std::filesystem::path(status).parent_path();
    }

    void poll() {
        if (mode_.empty() || mode_ == "none") return;
        std::ifstream in(folder_ / "material-slot-import.request", std::ios::binary);
        if (!in) return;
        const std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (id.empty() || id == answered_) return;
        answered_ = id;
        const auto result = (folder_ / "material-slot-import.result.json").string();
        const auto equals = mode_.find('=');
        const std::string kind = mode_.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : mode_.substr(equals + 1);
        if (kind == "success") {
            write_atomically(result, nlohmann::json{{"requestId", id}, {"success", true}, {"name", value}}.dump());
        } else if (kind == "failure") {
            nlohmann::json answer{{"requestId", id}, {"success", false}};
            if (equals != std::string::npos) answer["message"] = value;
            write_atomically(result, answer.dump());
        } else if (kind == "older") {
            write_atomically(result, nlohmann::json{{"requestId", "1-1"}, {"success", true}, {"name", "old"}}.dump());
        } else if (kind == "garbage") {
            write_atomically(result, "{\"requestId\": " + id);
        } else {
            fail("unknown slot export mode " + mode_);
        }
    }

private:
    std::string mode_;
    std::filesystem::path folder_;
    std::string answered_;
};

void write_record(int argc, char** argv) {
    const char* target = std::getenv("FAKE_MAX_RECORD");
    if (target == nullptr || *target == '\0') return;
    nlohmann::json record;
    record["pid"] = ::getpid();
    std::error_code ec;
    record["cwd"] = std::filesystem::current_path(ec).string();
    record["arguments"] = std::vector<std::string>(argv + 1, argv + argc);
    nlohmann::json environment = nlohmann::json::object();
    const char* names = std::getenv("FAKE_MAX_RECORD_ENV");
    for (const auto& name : split(names ? names : "", ',')) {
        const char* value = std::getenv(name.c_str());
        environment[name] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    record["environment"] = environment;
    write_atomically(target, record.dump(2));
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void write_plain(const std::string& target, const std::string& text) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + target);
}

// The shortcut probe's files, when the arguments run a MAXScript file.
void act_shortcut_probe(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "-U" || args[1] != "MAXScript") return;
    const std::string mode = env_or("FAKE_MAX_PROBE", "none");
    if (mode == "none") return;
    const std::string output = env_or("VANTOREL_SHORTCUT_OUTPUT", "");
    const std::string keyboard = env_or("VANTOREL_SHORTCUT_KEYBOARD", "");
    if (output.empty() || keyboard.empty()) fail("the probe's environment variables are missing");
    if (mode.rfind("error=", 0) == 0) {
        write_plain(output + ".error.txt", mode.substr(6) + "\n");
        return;
    }
    write_plain(output, env_or("FAKE_MAX_PROBE_ACTIONS", "0\t50029\tMain UI\tMain UI\tEdit\tSelect All\tSelect All\n"));
    if (mode == "actions") return;
    const std::string map = env_or("FAKE_MAX_PROBE_KEYBOARD",
                                   "<?xml version=\"1.0\"?>\n<shortcuts>\n  <shortcut fVirt=\"11\" accleleratorKey=\"65\" "
                                   "actionID=\"50029\" actionTableID=\"0\" />\n</shortcuts>\n");
    if (mode == "kbdx") write_plain(keyboard, map);
    else if (mode == "hsx") write_plain(std::filesystem::path(keyboard).replace_extension(".hsx").string(), map);
    else fail("unknown probe mode " + mode);
}

// ---- batch session ---------------------------------------------------------------------------

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, crc32(body));
}

// A 16 x 16 RGBA picture: an opaque red square in the middle, transparent around it.
std::string transparent_png() {
    std::string raw;
    for (int y = 0; y < 16; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            raw += inside ? std::string("\xC8\x20\x20\xFF", 4) : std::string(4, '\0');
        }
    }
    std::string zlib = "\x78\x01";
    zlib.push_back('\x01');  // one final stored block
    const auto length = static_cast<std::uint16_t>(raw.size());
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib += raw;
    std::uint32_t a = 1, b = 0;
    for (const unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(zlib, (b << 16) | a);
    std::string header;
    put_u32(header, 16);
    put_u32(header, 16);
    header += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", "");
    return png;
}

// The quoted MAXScript strings of the job script's VantorelPreviewJobs entries, four per entry.
std::vector<std::vector<std::string>> read_jobs(const std::string& script) {
    std::vector<std::vector<std::string>> jobs;
    const auto start = script.find("global VantorelPreviewJobs = #(");
    if (start == std::string::npos) fail("the job script has no VantorelPreviewJobs");
    std::size_t at = script.find('(', start) + 1;
    for (;;) {
        at = script.find_first_not_of(" \t\r\n,", at);
        if (at == std::string::npos || script[at] == ')') break;
        if (script.compare(at, 2, "#(") != 0) fail("unexpected job entry text");
        at += 2;
        std::vector<std::string> fields;
        while (fields.size() < 4) {
            at = script.find('"', at);
            if (at == std::string::npos) fail("unterminated job entry");
            std::string field;
            for (++at; at < script.size() && script[at] != '"'; ++at) {
                if (script[at] == '\\' && at + 1 < script.size()) {
                    const char next = script[++at];
                    field.push_back(next == 'n' ? '\n' : next);
                } else {
                    field.push_back(script[at]);
                }
            }
            ++at;
            fields.push_back(field);
        }
        at = script.find(')', at) + 1;
        jobs.push_back(fields);
    }
    return jobs;
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    for (const auto& w : words)
        if (w == word) return true;
    return false;
}

void hang_for_ever() {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The MAXScript string literal that follows "<name> = " in the script, decoded.
std::optional<std::string> literal_after(const std::string& script, const std::string& name) {
    const auto at = script.find(name + " = \"");
    if (at == std::string::npos) return std::nullopt;
    std::string value;
    for (std::size_t i = at + name.size() + 4; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '"') return value;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        if (++i == script.size()) break;
        switch (script[i]) {
            case 't': value.push_back('\t'); break;
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            default: value.push_back(script[i]); break;
        }
    }
    fail("unterminated literal of " + name);
}

// Records the two values of an open script, when the arguments run one.
void act_open_script(int argc, char** argv) {
    const std::string target = env_or("FAKE_MAX_OPEN", "");
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (target.empty() || args.size() < 3 || args[0] != "-U" || args[1] != "MAXScript") return;
    std::ifstream in(args[2], std::ios::binary);
    if (!in) fail("cannot read the open script " + args[2]);
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto scene = literal_after(script, "VantorelOpenScenePath");
    const auto root = literal_after(script, "VantorelAssetRoot");
    if (!scene || !root) return;
    write_atomically(target, nlohmann::json{{"scenePath", *scene}, {"assetRoot", *root}, {"script", args[2]}}.dump());
}

// Runs the batch when the arguments ask for the job script; answers the exit code.
std::optional<int> act_batch_session(int argc, char** argv, const Scenario& scenario) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || args[args.size() - 2] != "-mxs") return std::nullopt;
    const auto words = split(env_or("FAKE_MAX_BATCH", ""), ',');
    std::chrono::milliseconds slow{0};
    for (const auto& w : words)
        if (w.rfind("slow=", 0) == 0) slow = std::chrono::milliseconds(std::stol(w.substr(5)));
    if (has_word(words, "crash")) {
        std::fputs("fake crash: 内存不足\n", stderr);
        return 3;
    }
    if (has_word(words, "close6")) {
        std::fputs("Begin resolve assembly CloseMaxScript6\nCannot resolve assembly CloseMaxScript6\n", stdout);
        return 5;
    }
    if (has_word(words, "session-error")) {
        write_plain(env_or("VANTOREL_PREVIEW_SESSION_RESULT", ""), "ERROR: 模板场景无法打开");
        return 0;
    }
    if (has_word(words, "utf16")) {
        const std::string text("\xFF\xFE\x32\x6E\xD3\x67\x68\x56\xB8\x8B\xEF\x53\xC1\x8B\x19\x95\xEF\x8B", 18);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 7;
    }
    if (has_word(words, "gbk")) {
        std::fputs("\xE4\xD6\xC8\xBE\xC6\xF7\xD0\xED\xBF\xC9\xD6\xA4\xB4\xED\xCE\xF3", stderr);
        return 7;
    }
    std::ifstream in(env_or("VANTOREL_PREVIEW_JOB_SCRIPT", ""), std::ios::binary);
    if (!in) fail("cannot read the job script");
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string pause = env_or("VANTOREL_PREVIEW_PAUSE_FILE", "");
    bool first = true;
    for (const auto& job : read_jobs(script)) {
        const std::string& preview = job[2];
        const std::string& result = job[3];
        write_plain(result, "RUNNING");
        if (first && has_word(words, "twice")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            write_plain(result, "RUNNING");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        if (first && has_word(words, "hang")) {
            const pid_t child = ::fork();
            if (child == 0) hang_for_ever();
            const std::string pid_file = env_or("FAKE_MAX_CHILD_PID", "");
            if (!pid_file.empty()) write_atomically(pid_file, std::to_string(child));
            hang_for_ever();
        }
        std::this_thread::sleep_for(slow);
        if (first && has_word(words, "error")) {
            write_plain(result, "ERROR:  reason  ");
        } else {
            write_plain(preview, transparent_png());
            write_plain(result, "OK");
        }
        if (first && has_word(words, "unfinished")) return 0;
        first = false;
        std::error_code error;
        if (!pause.empty() && std::filesystem::exists(pause, error)) return 0;
    }
    return scenario.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    const Scenario scenario = read_scenario();
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    CloseWindow close_window;
    close_window.open();
    write_live_status(scenario);
    write_record(argc, argv);
    act_shortcut_probe(argc, argv);
    act_open_script(argc, argv);
    if (auto batch = act_batch_session(argc, argv, scenario)) return *batch;

    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + scenario.alive;
    SlotExport slot_export;
    auto next_refresh = clock::now() + std::chrono::milliseconds(500);
    while (clock::now() < until) {
        if (clock::now() >= next_refresh) {
            write_live_status(scenario);
            next_refresh += std::chrono::milliseconds(500);
        }
        slot_export.poll();
        if (terminate_requested && !close_window.record.empty()) close_window.note("SIGTERM");
        if (close_window.close_requested()) terminate_requested = 1;
        if (terminate_requested) {
            terminate_requested = 0;
            if (scenario.term == Scenario::Term::Exit) return scenario.exit_code;
            if (scenario.term == Scenario::Term::Delay) {
                std::this_thread::sleep_for(scenario.term_delay);
                return scenario.exit_code;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return scenario.exit_code;
}
