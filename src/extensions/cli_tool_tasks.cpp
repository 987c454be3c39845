#include "extensions/cli_tool_tasks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/window_pickers.hpp"
#include "commands/command_registry.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/linux_programs.hpp"
#include "platform/errno_text.hpp"
#include "platform/private_folders.hpp"
#include "platform/process_launch.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lock_read_message = "无法读取任务状态，请重试。";
constexpr std::string_view lock_record_message = "无法记录任务状态，请重试。";
constexpr std::size_t progress_line_limit = 300;

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Tool ids whose start is under way: checked and reserved in the same hold of the task-map lock
// as the running tasks, and touched only while that lock is held.
std::set<std::string>& reserved_tool_ids() {
    static std::set<std::string> ids;
    return ids;
}

// Releases a reservation unless the start recorded its process.
class Reservation {
public:
    explicit Reservation(std::string id) : id_(std::move(id)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (!committed_) {
            auto lock = cli_tool_task_processes().lock_ignoring_poison();
            reserved_tool_ids().erase(id_);
        }
    }
    void commit() { committed_ = true; }

private:
    std::string id_;
    bool committed_ = false;
};

std::string escape_regex_dots(std::string_view host) {
    std::string out;
    for (char c : host) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

bool pure_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes to a temporary file beside the target and renames it over the target.
std::expected<void, std::string> replace_file_bytes(const fs::path& target, std::string_view bytes) {
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected(std::string("无法写入文件：") + temporary.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error.message());
    }
    return {};
}

// Copies `source` to a new file in `folder` named "<stem>.<extension>", or "<stem> (2).<extension>",
// "(3)", ... when that name is taken: a file the user already has there is never replaced. The
// path written, or none when the copy failed.
std::optional<fs::path> copy_beside_without_replacing(const fs::path& source, const fs::path& folder,
                                                      const std::string& stem, const std::string& extension) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    std::optional<fs::path> written;
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? stem + "." + extension : stem + " (" + std::to_string(n) + ")." + extension;
        const fs::path target = folder / name;
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        bool ok = true;
        char buffer[65536];
        while (true) {
            const ssize_t got = ::read(in, buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
                if (put < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                done += put;
            }
            if (!ok) break;
        }
        if (::close(out) != 0) ok = false;
        if (ok) {
            written = target;
        } else {
            ::unlink(target.c_str());
        }
        break;
    }
    ::close(in);
    return written;
}

// What the completion of a speech-to-text task does with whisper.cpp's output.
struct WhisperPostProcessing {
    fs::path media_copy;
    fs::path output_base;
    fs::path destination;
    std::string stem;
};

// Waits until the process has ended, without reaping it: while it is a zombie its id cannot pass
// to another process.
void wait_until_ended(const platform::TrackedProcess& process) {
    pollfd p{process.pidfd(), POLLIN, 0};
    while (process.pidfd() >= 0) {
        const int n = ::poll(&p, 1, -1);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

void wait_cli_tool_task(platform::TrackedProcess process, const std::string& tool_id, const std::string& output_format,
                        const std::optional<WhisperPostProcessing>& post, const CliEventSink& emit) {
    wait_until_ended(process);
    // The record is removed only while it still holds this task's process: after a stop and a
    // new start, the record belongs to the new task.
    if (auto tasks = cli_tool_task_processes().lock()) {
        auto found = (*tasks)->find(tool_id);
        if (found != (*tasks)->end() && found->second.pid() == process.pid()) (*tasks)->erase(found);
    }
    const auto status = platform::wait_for_exit(process);
    const bool success = status && *status == 0;

    std::vector<std::string> results;
    if (post) {
        if (success) {
            for (const std::string extension : {"txt", "srt"}) {
                if (extension == "txt" && output_format == "srt") continue;
                if (extension == "srt" && output_format == "txt") continue;
                const fs::path produced = post->output_base.string() + "." + extension;
                if (!base::is_file(produced)) continue;
                if (auto copied = copy_beside_without_replacing(produced, post->destination, post->stem, extension))
                    results.push_back(copied->string());
            }
        }
        std::error_code ignored;
        fs::remove(post->media_copy, ignored);
    }

    bool stop_requested = false;
    if (auto stops = cli_tool_stop_requests().lock()) stop_requested = (*stops)->erase(tool_id) > 0;

    const std::string name = cli_task_display_name(tool_id);
    CliToolFinished finished{tool_id, success, stop_requested, {}};
    if (stop_requested) {
        finished.message = "已停止" + name;
    } else if (success && !results.empty()) {
        std::string joined;
        for (const auto& path : results) joined += (joined.empty() ? "" : "、") + path;
        finished.message = name + "已完成，生成 " + std::to_string(results.size()) + " 个文件：" + joined;
    } else if (success) {
        finished.message = name + "已完成";
    } else {
        finished.message = name + "未完成，请查看上面的输出" +
                           (status ? "（退出码 " + std::to_string(*status) + "）" : std::string());
    }
    emit(cli_tool_finished_event, to_payload(finished));
}

// The checks, files and argument list of one tool; the message of the first failing check.
struct PreparedTask {
    std::vector<std::string> arguments;
    std::optional<WhisperPostProcessing> post;
    std::string output_format;
};

std::expected<PreparedTask, std::string> prepare_typst(const CliToolRequest& request) {
    auto typ = require_existing_file(request.typ_path, "Typst 文件");
    if (!typ) return std::unexpected(typ.error());
    const fs::path source(*typ);
    const auto extension = base::path_extension(source);
    if (!extension || !platform::equals_ignore_ascii_case(*extension, "typ")) return std::unexpected(std::string("请选择 .typ 文件。"));
    fs::path pdf = source;
    pdf.replace_extension("pdf");
    return PreparedTask{{"compile", source.string(), pdf.string()}, std::nullopt, {}};
}

std::expected<PreparedTask, std::string> prepare_yt_dlp(const CliToolRequest& request) {
    auto url = validate_source_url(request.url);
    if (!url) return std::unexpected(url.error());
    auto output = ensure_output_directory(request.output_dir);
    if (!output) return std::unexpected(output.error());
    std::vector<std::string> arguments{"--newline", "--no-mtime", "-P", *output, "-o", "%(title)s [%(id)s].%(ext)s"};
    for (auto& argument : yt_dlp_quality_arguments(request.quality)) arguments.push_back(std::move(argument));
    arguments.push_back(*url);
    return PreparedTask{std::move(arguments), std::nullopt, {}};
}

std::expected<PreparedTask, std::string> prepare_gallery_dl(const CliToolRequest& request) {
    auto url = validate_source_url(request.url);
    if (!url) return std::unexpected(url.error());
    auto output = ensure_output_directory(request.output_dir);
    if (!output) return std::unexpected(output.error());
    auto extractors = write_gallery_dl_extractor();
    if (!extractors) return std::unexpected(extractors.error());
    std::vector<std::string> arguments{"--extractors", extractors->string(), *url, "-d", *output,
                                       "--Print", "after:FILE {filename}"};
    if (request.limit && *request.limit > 0) {
        arguments.push_back("--range");
        arguments.push_back("1-" + std::to_string(*request.limit));
    }
    if (request.only_new) {
        arguments.push_back("--download-archive");
        arguments.push_back((fs::path(*output) / ".gallery-dl-archive.sqlite3").string());
    }
    return PreparedTask{std::move(arguments), std::nullopt, {}};
}

std::expected<PreparedTask, std::string> prepare_whisper(const CliToolRequest& request) {
    auto media = require_existing_file(request.media_path, "音频或视频文件");
    if (!media) return std::unexpected(media.error());
    auto model = require_existing_file(request.model_path, "模型文件");
    if (!model) return std::unexpected(model.error());
    const std::string format = trimmed(request.output_format);
    if (format != "txt" && format != "srt" && format != "both") return std::unexpected(std::string("请选择输出格式。"));
    auto cache = prepare_whisper_cache();
    if (!cache) return std::unexpected(cache.error());
    auto staged = stage_whisper_model(*model, cache->models);
    if (!staged) return std::unexpected(staged.error());
    const fs::path media_path(*media);
    const std::string stem = media_stem_or_default(media_path);
    const std::string extension = media_extension_or_default(media_path);
    const std::string millis = std::to_string(base::unix_time_millis());
    const fs::path copy = cache->input / (millis + "-" + stem + "." + extension);
    std::error_code error;
    fs::copy_file(media_path, copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected("无法准备音频文件：" + error.message());
    const fs::path output_base = cache->output / (millis + "-" + stem);
    const std::string language = trimmed(request.language);
    std::vector<std::string> arguments{"-m", staged->string(), "-f", copy.string(),
                                       "-l", language.empty() ? "auto" : language, "-of", output_base.string()};
    if (format == "txt" || format == "both") arguments.push_back("-otxt");
    if (format == "srt" || format == "both") arguments.push_back("-osrt");
    const fs::path folder = media_path.parent_path();
    WhisperPostProcessing post{copy, output_base, folder.empty() ? fs::path(".") : folder, stem};
    return PreparedTask{std::move(arguments), std::move(post), format};
}

}  // namespace

std::string to_payload(const CliToolProgress& progress) {
    nlohmann::ordered_json value;
    value["toolId"] = progress.tool_id;
    value["line"] = progress.line;
    value["percent"] = progress.percent ? nlohmann::ordered_json(*progress.percent) : nlohmann::ordered_json();
    value["speed"] = progress.speed;
    value["count"] = progress.count;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_payload(const CliToolFinished& finished) {
    nlohmann::ordered_json value;
    value["toolId"] = finished.tool_id;
    value["success"] = finished.success;
    value["cancelled"] = finished.cancelled;
    value["message"] = finished.message;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string cli_task_display_name(std::string_view tool_id) {
    const std::string id = trimmed(tool_id);
    if (id == "typst") return "文档导出";
    if (id == "yt-dlp") return "视频下载";
    if (id == "gallery-dl") return "图片批量下载";
    if (id == "whisper-cpp") return "语音转文字";
    return "扩展任务";
}

std::expected<std::string, std::string> require_existing_file(std::string_view text, std::string_view label) {
    const std::string path = trimmed(text);
    if (path.empty()) return std::unexpected("请先选择" + std::string(label) + "。");
    if (!base::is_file(path)) return std::unexpected("找不到" + std::string(label) + "：" + path);
    return path;
}

std::expected<std::string, std::string> validate_source_url(std::string_view text) {
    const std::string url = trimmed(text);
    if (url.empty()) return std::unexpected(std::string("请先填入链接。"));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(std::string("链接需要以 http:// 或 https:// 开头。"));
    for (std::size_t pos = 0; pos < url.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(url, pos, cp);
        if (length == 0) {
            ++pos;
            continue;
        }
        if (platform::is_unicode_white_space(cp)) return std::unexpected(std::string("链接里不能有空格。"));
        pos += length;
    }
    return url;
}

std::expected<std::string, std::string> ensure_output_directory(std::string_view text) {
    const std::string path = trimmed(text);
    if (path.empty()) return std::unexpected(std::string("请先选择保存目录。"));
    if (!base::is_folder(path)) {
        std::error_code error;
        fs::create_directories(path, error);
        if (error) return std::unexpected("无法创建保存目录：" + error.message());
    }
    return path;
}

std::optional<double> parse_progress_percent(std::string_view line) {
    const auto percent = line.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::size_t start = percent;
    while (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.')) --start;
    const std::string run(line.substr(start, percent - start));
    if (run.empty()) return std::nullopt;
    // Digits and dots only: a number unless the dots make it malformed ("1.2.3", ".").
    std::size_t dots = 0;
    bool digit = false;
    for (char c : run) {
        if (c == '.') ++dots;
        else digit = true;
    }
    if (dots > 1 || !digit) return std::nullopt;
    return std::strtod(run.c_str(), nullptr);
}

std::string parse_download_speed(std::string_view line) {
    const auto at = line.find(" at ");
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + 4);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    return std::string(rest.substr(start, end - start));
}

std::string parse_bracket_timestamp(std::string_view line) {
    const auto open = line.find('[');
    if (open == std::string_view::npos) return {};
    const auto close = line.find(']', open + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view inside = line.substr(open + 1, close - open - 1);
    if (inside.size() < 8 || inside.find(':') == std::string_view::npos) return {};
    return std::string(inside);
}

std::string cut_progress_line(std::string_view line) {
    std::string head = platform::first_unicode_chars(line, progress_line_limit);
    if (head.size() == line.size()) return head;
    return head + "…";
}

std::vector<std::string> yt_dlp_quality_arguments(std::string_view quality) {
    const std::string value = trimmed(quality);
    if (value == "1080") return {"-f", "bv*[height<=1080]+ba/b[height<=1080]/b", "--merge-output-format", "mp4"};
    if (value == "720") return {"-f", "bv*[height<=720]+ba/b[height<=720]/b", "--merge-output-format", "mp4"};
    if (value == "audio") return {"-x", "--audio-format", "mp3"};
    return {"-f", "bv*+ba/b", "--merge-output-format", "mp4"};
}

std::string gallery_dl_extractor_module() {
    const std::string host = VANTOREL_BREVIK_FORUM_HOST;
    std::string text = R"PY("""Extract original images from public Bre-vik forum threads."""

import posixpath
from html import unescape
from html.parser import HTMLParser
from urllib.parse import urljoin, urlsplit

from gallery_dl import exception
from gallery_dl.extractor.common import Extractor, Message


class ThreadImageParser(HTMLParser):
    """Collects the original images of one thread page."""

    def __init__(self, page_url):
        super().__init__(convert_charrefs=True)
        self.page_url = page_url
        self.images = []
        self.login_previews = False
        self._seen = set()

    def handle_starttag(self, tag, attrs):
        if tag.lower() != "img":
            return
        values = {}
        for name, value in attrs:
            values.setdefault(name.lower(), value or "")
        if values.get("inpost") != "1" and not values.get("id", "").startswith("aimg_"):
            return
        if any(word.startswith("guestviewthumb") for word in values.get("class", "").split()):
            self.login_previews = True
            return
        source = values.get("zoomfile") or values.get("file") or ""
        if not source:
            return
        url = urljoin(self.page_url, source)
        if urlsplit(url).scheme not in ("http", "https"):
            return
        if url in self._seen:
            return
        self._seen.add(url)
        self.images.append(url)


class VantorelBrevikThreadExtractor(Extractor):
    """Original images of one forum thread."""

    category = "brevik"
    subcategory = "thread"
    directory_fmt = ("{category}", "{thread_id}")
    filename_fmt = "{filename}.{extension}"
    archive_fmt = "{thread_id}_{imageurl}"
    pattern = (r"https?://(?:www\.)?@HOST_PATTERN@/"
               r"(?:thread-(\d+)-\d+-\d+\.html(?:\?[^#]*)?"
               r"|forum\.php\?(?:[^#]*&)?tid=(\d+)[^#]*)")
    example = "https://@HOST@/thread-12345-1-1.html"

    def __init__(self, match):
        Extractor.__init__(self, match)
        self.thread_id = match.group(1) or match.group(2)
        self.page_url = match.group(0)

    def items(self):
        page = self.request(self.page_url, headers={"Referer": self.page_url}).text
        parser = ThreadImageParser(self.page_url)
        parser.feed(page)
        parser.close()
        if not parser.images:
            if parser.login_previews:
                raise exception.AuthorizationError("此帖原图需要登录网站后查看。")
            failure = getattr(exception, "AbortExtraction", None) or exception.StopExtraction
            raise failure("没有找到可直接下载的帖子原图。")
        title = ""
        start = page.find("<title>")
        if start >= 0:
            end = page.find("</title>", start + 7)
            if end >= 0:
                title = unescape(page[start + 7:end]).strip()
        data = {
            "thread_id": self.thread_id,
            "title": title,
            "pageurl": self.page_url,
            "count": len(parser.images),
        }
        yield Message.Directory, data
        for num, url in enumerate(parser.images, 1):
            name = posixpath.basename(urlsplit(url).path)
            stem, dot, extension = name.rpartition(".")
            if not dot:
                stem, extension = name, ""
            image = dict(data, num=num, imageurl=url, filename=stem, extension=extension)
            yield Message.Url, url, image
)PY";
    auto replace_all = [&text](std::string_view from, const std::string& to) {
        for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
            text.replace(pos, from.size(), to);
    };
    replace_all("@HOST_PATTERN@", escape_regex_dots(host));
    replace_all("@HOST@", host);
    return text;
}

fs::path gallery_dl_extractor_folder() { return platform::user_cache_dir() / "Vantorel" / "gallery-dl-extractors"; }

std::expected<fs::path, std::string> write_gallery_dl_extractor() {
    const fs::path folder = gallery_dl_extractor_folder();
    // gallery-dl loads every module of this folder: it must be the current user's own.
    for (const fs::path& level : {folder.parent_path(), folder}) {
        if (auto made = platform::ensure_private_folder(level); !made)
            return std::unexpected("无法准备网页图片解析：" + made.error());
    }
    const fs::path module = folder / "vantorel_brevik.py";
    const std::string text = gallery_dl_extractor_module();
    auto current = read_whole(module);
    if (!current || *current != text) {
        if (auto written = replace_file_bytes(module, text); !written)
            return std::unexpected("无法准备网页图片解析：" + written.error());
    }
    return folder;
}

std::expected<WhisperCache, std::string> prepare_whisper_cache() {
    struct Root {
        std::vector<fs::path> levels;  // each made a private folder, outermost first
    };
    const fs::path cache_vantorel = platform::user_cache_dir() / "Vantorel";
    const std::vector<Root> roots{
        {{cache_vantorel, cache_vantorel / "whisper-cache"}},
        {{platform::system_temp_dir() / ("Vantorel-whisper-cache-" + std::to_string(::getuid()))}},
    };
    for (const auto& root : roots) {
        const fs::path& folder = root.levels.back();
        if (!pure_ascii(folder.string())) continue;
        bool usable = true;
        for (const auto& level : root.levels) {
            if (!platform::ensure_private_folder(level)) {
                usable = false;
                break;
            }
        }
        if (!usable) continue;
        WhisperCache cache{folder / "models", folder / "input", folder / "output"};
        for (const fs::path& sub : {cache.models, cache.input, cache.output}) {
            if (auto made = platform::ensure_private_folder(sub); !made)
                return std::unexpected("无法准备临时目录：" + made.error());
        }
        return cache;
    }
    return std::unexpected(std::string("无法准备临时目录，请把文件移动到英文路径后重试。"));
}

std::expected<fs::path, std::string> stage_whisper_model(const fs::path& model, const fs::path& models) {
    const auto name = base::path_file_name(model);
    if (!name || name->empty()) return std::unexpected(std::string("模型文件名无效。"));
    const fs::path target = models / *name;
    std::error_code source_error;
    std::error_code target_error;
    const auto source_size = fs::file_size(model, source_error);
    const auto target_size = fs::file_size(target, target_error);
    if (!source_error && !target_error && source_size == target_size) return target;
    std::error_code error;
    fs::copy_file(model, target, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected("无法准备模型文件：" + error.message());
    return target;
}

std::string media_stem_or_default(const fs::path& media) {
    const std::string stem = media.stem().string();
    return stem.empty() ? std::string("transcript") : stem;
}

std::string media_extension_or_default(const fs::path& media) {
    const std::string extension = media.extension().string();
    return extension.size() > 1 ? extension.substr(1) : std::string("wav");
}

void read_cli_tool_output(platform::UniqueFd pipe, const std::string& tool_id,
                          const std::shared_ptr<std::atomic<std::uint32_t>>& counter, const CliEventSink& emit) {
    auto send_line = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string line = base::lossy_utf8(raw);
        if (platform::trim_unicode(line).empty()) return;
        CliToolProgress progress{tool_id, cut_progress_line(line), std::nullopt, {}, 0};
        if (tool_id == "gallery-dl" && line.starts_with("FILE ")) counter->fetch_add(1);
        if (tool_id == "yt-dlp") {
            progress.percent = parse_progress_percent(line);
            progress.speed = parse_download_speed(line);
        } else if (tool_id == "whisper-cpp") {
            progress.speed = parse_bracket_timestamp(line);
        }
        progress.count = counter->load();
        emit(cli_tool_progress_event, to_payload(progress));
    };
    std::string pending;
    char buffer[8192];
    while (pipe.valid()) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            send_line(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) send_line(pending);
    pipe.reset();
}

std::expected<void, std::string> run_cli_tool_task(const CliToolRequest& request, CliEventSink emit) {
    const std::string id = trimmed(request.tool_id);
    if (id.empty()) return std::unexpected(std::string(invalid_extension_id_message));
    const std::string name = cli_task_display_name(id);
    {
        auto tasks = cli_tool_task_processes().lock();
        if (!tasks) return std::unexpected(std::string(lock_read_message));
        if ((*tasks)->contains(id) || reserved_tool_ids().contains(id)) return std::unexpected(name + "正在运行，请先停止。");
        reserved_tool_ids().insert(id);
    }
    Reservation reservation(id);

    auto entry = find_installable_catalog_entry(id);
    if (!entry) return std::unexpected(entry.error());
    auto receipt = read_extension_install_receipt(id);
    if (!receipt) return std::unexpected(receipt.error());
    if (!*receipt) return std::unexpected(std::string("该扩展尚未安装。"));
    std::string launch = trimmed(entry->install.launch);
    if (launch.empty()) return std::unexpected(std::string("该扩展没有可执行程序。"));
    for (char& c : launch)
        if (c == '\\') c = '/';
    const fs::path program = fs::path((*receipt)->normalized_root) / launch;
    if (!base::is_file(program)) return std::unexpected(std::string("未找到程序文件，请重新安装该扩展。"));

    std::expected<PreparedTask, std::string> prepared = std::unexpected("暂不支持该扩展：" + id);
    if (id == "typst") prepared = prepare_typst(request);
    else if (id == "yt-dlp") prepared = prepare_yt_dlp(request);
    else if (id == "gallery-dl") prepared = prepare_gallery_dl(request);
    else if (id == "whisper-cpp") prepared = prepare_whisper(request);
    if (!prepared) return std::unexpected(prepared.error());

    const fs::path folder = program.parent_path();
    if (folder.empty()) return std::unexpected(std::string("找不到扩展目录。"));
    // The tool's Linux program (a ".sh" launch through /bin/sh) with the task's arguments after it.
    platform::ProcessLaunch start = launch_of_program(program);
    start.arguments.insert(start.arguments.end(), prepared->arguments.begin(), prepared->arguments.end());
    start.output = platform::ChildOutput::Capture;
    start.working_directory = folder;
    auto started = platform::start_process(start);
    if (!started) return std::unexpected("无法启动" + name + "：" + started.error().message);

    // The record holds a handle of its own on the process; the completion thread keeps the other.
    auto record = platform::TrackedProcess::track(started->process.pid(), started->process.process_group());
    bool recorded = false;
    if (record) {
        if (auto tasks = cli_tool_task_processes().lock()) {
            (*tasks)->insert_or_assign(id, std::move(*record));
            reserved_tool_ids().erase(id);
            recorded = true;
        }
    }
    if (!recorded) {
        platform::kill_process_tree(started->process);
        (void)platform::wait_for_exit(started->process);
        return std::unexpected(std::string(lock_record_message));
    }
    reservation.commit();

    auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The readers and the completion wait end once the process does; the exit ends the process.
    for (auto* pipe : {&started->stdout_pipe, &started->stderr_pipe})
        (void)start_process_thread("CLI tool output reader", [pipe = std::move(*pipe), id, counter, emit]() mutable {
            read_cli_tool_output(std::move(pipe), id, counter, emit);
        });
    (void)start_process_thread("CLI tool completion", [process = std::move(started->process), id,
                                                        format = prepared->output_format,
                                                        post = std::move(prepared->post), emit]() mutable {
        wait_cli_tool_task(std::move(process), id, format, post, emit);
    });
    return {};
}

std::expected<void, std::string> stop_cli_tool_task(std::string_view tool_id) {
    const std::string id = trimmed(tool_id);
    std::optional<platform::TrackedProcess> process;
    {
        auto tasks = cli_tool_task_processes().lock();
        if (!tasks) return std::unexpected(std::string(lock_read_message));
        auto node = (*tasks)->extract(id);
        if (node) process.emplace(std::move(node.mapped()));
    }
    if (!process) return {};
    if (auto stops = cli_tool_stop_requests().lock()) (*stops)->insert_or_assign(id, true);
    // Ended here; the task's completion thread reaps it.
    platform::kill_process_tree(*process);
    return {};
}

std::expected<std::optional<std::string>, std::string> select_cli_output_directory(platform::AppHandle& app) {
    return base::browse_for_folder(app, base::foreground_window_label(app), "选择保存目录");
}

std::expected<std::optional<std::string>, std::string> select_cli_input_file(platform::AppHandle& app,
                                                                            std::string_view kind) {
    const bool typst = trimmed(kind) == "typst";
    const std::string title = typst ? "选择 Typst 文件" : "选择音频或视频";
    std::vector<platform::FileFilter> filters;
    if (typst) {
        filters.push_back({"Typst 文件", {"*.typ"}});
    } else {
        filters.push_back({"音频与视频", {"*.wav", "*.mp3", "*.m4a", "*.flac", "*.aac", "*.ogg", "*.mp4", "*.mkv",
                                          "*.mov", "*.avi", "*.webm", "*.flv", "*.wmv", "*.m4v"}});
    }
    filters.push_back({"所有文件", {"*"}});
    auto picked = app.pick_files(base::foreground_window_label(app), title, filters, false);
    if (!picked) return std::unexpected("无法打开文件选择器（错误代码 " + std::to_string(picked.error().code) + "）。");
    if (picked->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(picked->front()));
}

void register_cli_tool_commands(commands::CommandRegistry& registry) {
    // The start may copy a media file and stage a model of hundreds of MB before it answers.
    registry.sync("run_cli_tool_task", {"request"}, commands::sync_on_pool,
                  [](std::shared_ptr<platform::AppHandle> app, CliToolRequest request) -> commands::Result<> {
                      return run_cli_tool_task(request, [app](std::string_view event, const std::string& payload) {
                          app->emit(event, payload);
                      });
                  });
    registry.sync("stop_cli_tool_task", {"toolId"}, commands::sync_on_pool,
                  [](std::string tool_id) -> commands::Result<> { return stop_cli_tool_task(tool_id); });
    registry.sync("select_cli_output_directory", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) { return select_cli_output_directory(app); });
    registry.sync("select_cli_input_file", {"kind"}, commands::sync_on_pool,
                  [](platform::AppHandle& app, std::string kind) { return select_cli_input_file(app, kind); });
}

}  // namespace vantorel::extensions
