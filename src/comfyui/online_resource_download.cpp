/*
 * Turns a list of resource requests into files below the ComfyUI folder and sorts the requests by
 * outcome. The command sets the batch mark, registers the run's cancel flag and starts a worker,
 * which takes the account's credentials and walks the requests one after another. A request's
 * category leads either to the inline workflow writer or to the network download, and both answer
 * a Listed that add_outcome files into the result. A failed request is an entry in the result and
 * the batch goes on; an error for the whole batch replaces the result. The batch mark and the
 * run's registration are shared state, so both have to be undone once they have been made.
 */
#include "comfyui/online_resource_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/vendor_site.hpp"
#include "comfyui/custom_node_install.hpp"
#include "comfyui/dependency_sidecar.hpp"
#include "comfyui/download_checks.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/model_urls.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

// Used by the category table and by the inline workflow writer, so fetched and inline workflows
// land in the same folder.
constexpr std::string_view workflow_folder = "user/default/workflows";
// The closing slash is part of the test: "/api/v1/resources" alone and "/api/v1/resources2/7" are
// both refused.
constexpr std::string_view vendor_resource_path_prefix = "/api/v1/resources/";

// online_resource_category hands out a copy of `destination` whose folder is a view, so a row's
// texts must live as long as the program, as string literals do.
struct CategoryRow {
    std::string_view name;
    bool ignore_ascii_case;
    OnlineResourceDestination destination;
};

// Raise the 13 with an added row. Too many rows do not compile, and too few would leave an
// empty-named row that matches a blank category.
constexpr std::array<CategoryRow, 13> category_rows = {{
    {"工作流", false, {workflow_folder, DownloadFileKind::workflow}},
    {"Checkpoint", true, {"models/checkpoints", DownloadFileKind::model}},
    {"Diffusion Model", true, {"models/diffusion_models", DownloadFileKind::model}},
    {"LoRA", true, {"models/loras", DownloadFileKind::model}},
    {"VAE", true, {"models/vae", DownloadFileKind::model}},
    {"ControlNet", true, {"models/controlnet", DownloadFileKind::model}},
    {"CLIP / 文本编码器", true, {"models/clip", DownloadFileKind::model}},
    {"Embedding", true, {"models/embeddings", DownloadFileKind::model}},
    {"放大模型", false, {"models/upscale_models", DownloadFileKind::model}},
    {"IP-Adapter", true, {"models/ipadapter", DownloadFileKind::model}},
    {"其他模型", false, {"models", DownloadFileKind::model}},
    {"输入素材", false, {"input", DownloadFileKind::input}},
    {"自定义节点", false, {"custom_nodes", DownloadFileKind::custom_node}},
}};

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// A reporter without a flag counts as not cancelled, so the batch can also run without one.
bool run_cancelled(const ComfyUiDownloadReporter& reporter) {
    return reporter.cancel_flag && reporter.cancel_flag->load();
}

// A regular file at the path, links followed.
bool regular_file_at(const fs::path& path) {
    struct stat info {};
    // A stat that fails for whatever reason, not only because nothing is there, answers false.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void remove_file_logged(const fs::path& path) {
    std::expected<void, std::error_code> removed;
    // ENOENT counts as success because the file being gone is the goal. Other failures are only
    // logged, since the callers already have an outcome to report.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) removed = std::unexpected(std::error_code(errno, std::generic_category()));
    platform::log_failure(removed, "[comfyui] removing {}", path.string());
}

// The outcome of one request: its list and the item.
enum class Outcome { downloaded, skipped, failed, manual };

struct Listed {
    Outcome outcome;
    ComfyUiOnlineDownloadItem item;
};

// The item of one request with the request's texts trimmed; `sha256` is the request's own text
// until the digest has been normalised.
class ItemBuilder {
public:
    // The values meet the record's fields by position, so a change in the order of those fields
    // has to be repeated here.
    explicit ItemBuilder(const ComfyUiOnlineDownloadRequest& request)
        : item_{trimmed(request.id), trimmed(request.title), trimmed(request.category), std::nullopt, 0,
                request.sha256, {}} {}

    const ComfyUiOnlineDownloadItem& item() const { return item_; }
    void expected_sha256(std::optional<std::string> digest) { item_.sha256 = std::move(digest); }
    void target(const fs::path& path) { item_.target_path = path.string(); }
    void no_target() { item_.target_path.reset(); }

    // Copies the item, so whatever was set before stays in the entry: a failure after target()
    // still lists the target path.
    Listed done(Outcome outcome, std::string_view message) {
        item_.message = std::string(message);
        return Listed{outcome, item_};
    }
    // Replaces the expected digest with the one the caller passes, so a finished item has a digest
    // even when the request gave none.
    Listed downloaded(std::uint64_t bytes, std::string sha256, std::string_view message) {
        item_.bytes = bytes;
        item_.sha256 = std::move(sha256);
        return done(Outcome::downloaded, message);
    }

private:
    ComfyUiOnlineDownloadItem item_;
};

// The address of a request, or the message that fails it.
std::expected<platform::Url, std::string> online_resource_address(std::string_view url) {
    if (url.empty()) return std::unexpected(std::string("在线资源缺少下载地址。"));
    std::optional<platform::Url> parsed;
    // A leading slash stands for a path on the vendor's host. An address such as
    // "//other.example/x" starts with a slash too, but fails the prefix test before it could be
    // resolved to another host.
    if (url.front() == '/') {
        if (!url.starts_with(vendor_resource_path_prefix))
            return std::unexpected(std::string("相对下载地址只能使用 Vantorel 资源下载 API。"));
        // The base mainly supplies scheme and host: "/api/v1/resources/7" starts at the root, so
        // it replaces the base's "/api/v1" instead of being appended to it.
        const auto base = platform::parse_url("https://" + base::vendor_web_host() + "/api/v1");
        if (!base) return std::unexpected(std::string("Vantorel API 地址无效：invalid URL"));
        parsed = platform::parse_url(url, *base);
    } else {
        parsed = platform::parse_url(url);
    }
    if (!parsed) return std::unexpected(std::string("在线资源下载地址无效：invalid URL"));
    // Relative and absolute addresses meet the same policy, and it sees the parser's serialised
    // form, not the text of the request.
    return validate_model_download_url(parsed->href());
}

// The whole download of one resource once its address, digest and credentials are settled.
Listed download_online_resource(ItemBuilder& item, const ComfyUiOnlineDownloadRequest& request, const fs::path& root,
                                const OnlineResourceDestination& destination, const platform::Url& address,
                                const std::optional<std::string>& expected_sha256,
                                const std::optional<ModelDownloadCredentials>& credentials,
                                ComfyUiDownloadReporter& reporter) {
    // Runs for the early name and again for the final one, because a redirect can change the name
    // and with it the target path.
    const auto settle_target = [&](const std::string& name) -> std::expected<ModelDownloadTarget, std::string> {
        return prepare_online_resource_target(root, destination.folder, destination.kind, name, expected_sha256);
    };
    constexpr std::string_view present = "目标文件已经存在，未重复下载。";

    // A name known from the request alone: an existing file is skipped before anything is sent.
    auto first_name = derive_online_resource_file_name(request, address, destination.kind);
    // The two levels differ: an error ends the request, while an empty optional only means that
    // the name is not known yet and the server has to be asked.
    if (!first_name) return item.done(Outcome::failed, first_name.error());
    if (*first_name) {
        auto target = settle_target(**first_name);
        if (!target) return item.done(Outcome::failed, target.error());
        if (regular_file_at(target->target_path)) {
            item.target(target->target_path);
            return item.done(Outcome::skipped, present);
        }
    }

    auto response = request_model_download(address, credentials);
    if (!response) return item.done(Outcome::failed, response.error());

    // The address after the redirects may name the file better.
    auto second_name = derive_online_resource_file_name(request, response->final_url(), destination.kind);
    // A bad `fileName` has already failed above, and a good one comes out the same both times,
    // because it is looked at before the address.
    if (!second_name) return item.done(Outcome::failed, second_name.error());
    // The name after the redirects wins, and the early one serves only when that is none. An
    // address ending in "/download/42" may thus get its name from the last segment of the address
    // it redirects to.
    const std::optional<std::string>& name = *second_name ? *second_name : *first_name;
    if (!name) return item.done(Outcome::failed, "无法从下载地址、标题或文件类型安全推导资源文件名。");
    auto target = settle_target(*name);
    if (!target) return item.done(Outcome::failed, target.error());
    // Set before the checks below, so that later failures also list the path they concern.
    item.target(target->target_path);
    // Tested again because the final name may differ from the early one, and because the file may
    // have appeared while the request was under way.
    if (regular_file_at(target->target_path)) return item.done(Outcome::skipped, present);

    // Comes before download_to_verified_file, so a refused reply never reaches the file writer.
    if (auto page = reject_web_page_response(*response); !page) return item.done(Outcome::failed, page.error());
    auto written = download_to_verified_file(*response, *target, reporter);
    if (!written) return item.done(Outcome::failed, written.error());

    if (destination.kind == DownloadFileKind::custom_node) {
        // Needs the finished archive on disk, so it can only run after the download has been
        // written.
        auto installed = install_custom_node_zip(target->target_path, root);
        // The archive has served its purpose whatever the unpacking gave.
        remove_file_logged(target->target_path);
        if (!installed) {
            // The path set earlier is that of the archive, which has just been removed, so the
            // failed entry must not go on naming it.
            item.no_target();
            return item.done(Outcome::failed, installed.error());
        }
        item.target(*installed);
        // Size and digest describe the archive that was received, while the target path is the one
        // the installer answered.
        return item.downloaded(written->bytes, std::move(written->sha256), online_node_package_installed_message);
    }
    // Written only once the workflow itself is in place; the call has no influence on the outcome
    // reported.
    if (destination.kind == DownloadFileKind::workflow)
        write_workflow_dependency_sidecar(target->target_path, request.dependencies);
    return item.downloaded(written->bytes, std::move(written->sha256), online_resource_downloaded_message);
}

// A workflow whose JSON the request carries.
Listed write_inline_workflow(ItemBuilder& item, const ComfyUiOnlineDownloadRequest& request, const fs::path& root,
                             const OnlineResourceDestination& destination) {
    // Inline content is taken ahead of the address, so a model request that carries both fails
    // here and its address is never tried.
    if (destination.kind != DownloadFileKind::workflow)
        return item.done(Outcome::failed, "内置内容只允许写入工作流目录。");
    const std::string& content = *request.inline_content;
    // The limit counts bytes, not characters: 16,777,216 bytes pass and one more fails. The test
    // precedes the parse, so an oversized text is never built into a document.
    if (content.empty() || content.size() > max_inline_workflow_bytes)
        return item.done(Outcome::failed, "内置工作流为空或超过 16 MB 安全上限。");
    // The parsed document serves only for validation. The text is written as it came, because the
    // digest is computed over exactly those bytes and re-serialising could change them.
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& error) {
        return item.done(Outcome::failed, fmt::format("内置工作流 JSON 无效：{}", error.what()));
    }
    if (auto valid = validate_api_workflow(document); !valid) return item.done(Outcome::failed, valid.error());

    auto expected_sha256 = normalize_online_resource_sha256(request.sha256);
    if (!expected_sha256) return item.done(Outcome::failed, expected_sha256.error());
    item.expected_sha256(*expected_sha256);

    // Unlike a network download, an inline workflow must bring its own name; none is derived from
    // the title or the id.
    const std::string name = trimmed(request.file_name.value_or(""));
    if (name.empty()) return item.done(Outcome::failed, "内置工作流缺少安全文件名。");
    if (!is_allowed_download_file_name(name, DownloadFileKind::workflow))
        return item.done(Outcome::failed, "内置工作流文件名不安全或扩展名不是 JSON。");
    auto folder = resolve_download_target_directory(root, workflow_folder, online_resource_first_parts);
    if (!folder) return item.done(Outcome::failed, folder.error());

    const fs::path target = *folder / name;
    // An existing target ends the request before the temporary file is claimed or touched.
    switch (inspect_download_path(target)) {
        case DownloadPathState::refused:
            return item.done(Outcome::failed, "内置工作流目标路径已存在，且不是可接受的普通文件。");
        case DownloadPathState::regular_file:
            item.target(target);
            return item.done(Outcome::skipped, "目标文件已经存在，未覆盖已有工作流。");
        case DownloadPathState::nothing:
            break;
    }
    item.target(target);

    // The suffix is added to the whole name, so "flow.json" is written through "flow.json.part" in
    // the same folder.
    const fs::path temp = *folder / (name + ".part");
    // A download of the same name running in this process owns its temporary file.
    const TempPathClaim claim(temp.string());
    // The claim has to be held before the clean-up below, which could otherwise delete a file that
    // another download is still writing. It lasts until the function returns and so covers the
    // write and the commit.
    if (!claim.held()) return item.done(Outcome::failed, temp_file_in_use_message);
    switch (inspect_download_path(temp)) {
        case DownloadPathState::refused:
            return item.done(Outcome::failed, "内置工作流临时路径已存在，且不是普通文件。");
        case DownloadPathState::regular_file:
            // A leftover of an interrupted run has to go first, because write_inline_workflow_file
            // creates the file exclusively and would fail with EEXIST.
            if (::unlink(temp.c_str()) != 0)
                return item.done(Outcome::failed, fmt::format("无法清理旧工作流临时文件：{}", platform::errno_text(errno)));
            break;
        case DownloadPathState::nothing:
            break;
    }
    auto sha256 = write_inline_workflow_file(temp, target, content, *expected_sha256);
    if (!sha256) return item.done(Outcome::failed, sha256.error());
    write_workflow_dependency_sidecar(target, request.dependencies);
    return item.downloaded(content.size(), std::move(*sha256), inline_workflow_written_message);
}

// One request after the duplicate check, in the order of its checks.
Listed handle_online_request(const ComfyUiOnlineDownloadRequest& request, const fs::path& root,
                             const std::string& access_token, const std::optional<std::string>& device_id,
                             ComfyUiDownloadReporter& reporter) {
    ItemBuilder item(request);
    // Tests the trimmed texts, so an id made of spaces fails here. The batch loop lets such ids
    // through its duplicate check for this reason.
    if (item.item().id.empty() || item.item().title.empty() || item.item().category.empty())
        return item.done(Outcome::failed, "在线资源 id、标题和分类均不能为空。");
    const auto category = online_resource_category(item.item().category);
    // A manual category ends the request before its content, address or digest is looked at, so
    // mistakes in those are not reported for it.
    if (const auto* manual = std::get_if<OnlineResourceManual>(&category)) return item.done(Outcome::manual, manual->message);
    // The variant has two alternatives and the manual one has returned above, so this get cannot
    // throw.
    const auto& destination = std::get<OnlineResourceDestination>(category);
    // Leaves before the address and digest steps: inline content needs no address, and its writer
    // normalises the digest itself.
    if (request.inline_content) return write_inline_workflow(item, request, root, destination);

    auto address = online_resource_address(trimmed(request.url));
    if (!address) return item.done(Outcome::failed, address.error());

    auto expected_sha256 = normalize_online_resource_sha256(request.sha256);
    if (!expected_sha256) return item.done(Outcome::failed, expected_sha256.error());
    item.expected_sha256(*expected_sha256);

    // Stays empty unless the validated address is recognised as the vendor's, so the account's
    // token is not passed along for other hosts.
    std::optional<ModelDownloadCredentials> credentials;
    if (is_vendor_resource_download_url(*address)) {
        const std::string token = trimmed(access_token);
        const std::string device = trimmed(device_id.value_or(""));
        // Absent credentials make the entry manual, since signing in can cure that, while
        // malformed ones make it failed. The validator's own test for empty values therefore does
        // not trigger from here.
        if (token.empty() || device.empty())
            return item.done(Outcome::manual, "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。");
        auto checked = validate_controlled_download_credentials(token, device);
        if (!checked) return item.done(Outcome::failed, checked.error());
        credentials = std::move(*checked);
    }
    return download_online_resource(item, request, root, destination, *address, *expected_sha256, credentials, reporter);
}

void add_outcome(ComfyUiOnlineDownloadResult& result, Listed listed) {
    // An added Outcome needs a case here, or its items would vanish from every list.
    switch (listed.outcome) {
        case Outcome::downloaded: result.downloaded.push_back(std::move(listed.item)); break;
        case Outcome::skipped: result.skipped.push_back(std::move(listed.item)); break;
        case Outcome::failed: result.failed.push_back(std::move(listed.item)); break;
        case Outcome::manual: result.manual.push_back(std::move(listed.item)); break;
    }
}

// Plain comparisons do not depend on the locale and accept negative char values, for which
// std::isxdigit is undefined.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether `name` is acceptable for the kind.
bool acceptable(std::string_view name, DownloadFileKind kind) { return is_allowed_download_file_name(name, kind); }

// Takes a MIME type or a bare extension: "image/jpeg" gives "jpg", " .PNG" gives "png" and "..."
// gives an empty text. An unlisted type such as "image/gif" comes back as it is, slash included,
// so the caller has to test the result before using it in a name.
std::string extension_of_file_type(std::string_view file_type) {
    const std::string lowered = platform::ascii_lowercase(platform::trim_unicode(file_type));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> known = {{
        {"image/png", "png"},
        {"image/jpeg", "jpg"},
        {"image/webp", "webp"},
        {"audio/wav", "wav"},
        {"audio/x-wav", "wav"},
        {"audio/mpeg", "mp3"},
        {"video/mp4", "mp4"},
        {"application/json", "json"},
    }};
    for (const auto& [type, extension] : known)
        if (lowered == type) return std::string(extension);
    const auto first = lowered.find_first_not_of('.');
    return first == std::string::npos ? std::string() : lowered.substr(first);
}

// Guards the object behind account_services(), which hands out a bare reference; hold it for as
// long as that reference is used.
std::mutex account_services_mutex;
OnlineResourceAccountServices& account_services() {
    static OnlineResourceAccountServices services;
    return services;
}

// Copies the functions out under the lock so that they are called after it is released. A slow
// callback then does not block an installation, and one that installs services itself does not
// deadlock.
OnlineResourceAccountServices current_account_services() {
    std::lock_guard lock(account_services_mutex);
    return account_services();
}

}  // namespace

// The table is searched first and the first match wins. Only ASCII letters are folded, so "clip /
// 文本编码器" finds its row. An unknown category becomes manual; it does not fall back to the general
// models folder.
std::variant<OnlineResourceDestination, OnlineResourceManual> online_resource_category(std::string_view category) {
    const std::string_view name = platform::trim_unicode(category);
    for (const CategoryRow& row : category_rows) {
        const bool same = row.ignore_ascii_case ? platform::ascii_lowercase(name) == platform::ascii_lowercase(row.name)
                                                : name == row.name;
        if (same) return row.destination;
    }
    if (name == "常用链接") return OnlineResourceManual{"常用链接不是可下载文件，请在原始网站手动打开。"};
    if (name == "ComfyUI 本体" || name == "本体")
        return OnlineResourceManual{"ComfyUI 本体必须在原站手动获取，不会由资源批量下载器安装。"};
    return OnlineResourceManual{"该分类没有安全的 ComfyUI 自动下载目录，请在原站手动处理。"};
}

std::expected<void, std::string> begin_online_resource_batch(ComfyUiRuntimeState& state) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    // Test and set happen under one lock, so of two batches starting at the same moment only one
    // gets through.
    if ((*runtime)->online_batch_running) return std::unexpected(std::string(online_batch_running_message));
    (*runtime)->online_batch_running = true;
    return {};
}

// Clears the mark without asking who set it, so only a caller whose begin_online_resource_batch
// succeeded may call this.
std::expected<void, std::string> end_online_resource_batch(ComfyUiRuntimeState& state) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    (*runtime)->online_batch_running = false;
    return {};
}

std::expected<std::optional<std::string>, std::string> normalize_online_resource_sha256(
    const std::optional<std::string>& digest) {
    // The helper's own error text is dropped for a fixed message that speaks of the online
    // resource.
    auto normalized = normalize_expected_sha256(digest ? std::optional<std::string_view>(*digest) : std::nullopt, "sha256");
    if (!normalized) return std::unexpected(std::string("在线资源的 SHA-256 格式无效。"));
    return normalized;
}

std::expected<ModelDownloadCredentials, std::string> validate_controlled_download_credentials(std::string_view token,
                                                                                              std::string_view device_id) {
    token = platform::trim_unicode(token);
    device_id = platform::trim_unicode(device_id);
    if (token.empty() || device_id.empty())
        return std::unexpected(std::string("Vantorel 受控下载需要登录令牌和当前设备 ID。"));
    bool printable = token.size() <= max_controlled_token_bytes;
    // 33 to 126 is "!" to "~", which leaves out spaces, line breaks and every byte of a non-ASCII
    // character. An overlong token starts as not printable and ends in the same message.
    for (const char c : token) printable = printable && static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126;
    if (!printable) return std::unexpected(std::string("Vantorel 登录令牌格式无效。"));
    bool hex = device_id.size() == 64;
    for (const char c : device_id) hex = hex && is_hex_digit(c);
    if (!hex) return std::unexpected(std::string("Vantorel 客户端设备 ID 格式无效。"));
    return ModelDownloadCredentials{std::string(token), std::string(device_id)};
}

std::expected<std::optional<std::string>, std::string> derive_online_resource_file_name(
    const ComfyUiOnlineDownloadRequest& request, const platform::Url& address, DownloadFileKind kind) {
    const std::string given = trimmed(request.file_name.value_or(""));
    // A name the request gives is binding: when it is not acceptable the request fails, and no
    // other source is tried in its place.
    if (!given.empty()) {
        if (acceptable(given, kind)) return given;
        return std::unexpected(std::string("在线资源提供的文件名不安全、包含路径或扩展名不受支持。"));
    }
    // An opaque path is not a list of segments, so there is no last one to take.
    if (!address.has_opaque_path) {
        // Percent-escapes stay as the address has them.
        for (auto segment = address.path.rbegin(); segment != address.path.rend(); ++segment) {
            // Skips the empty segments a closing slash leaves, so "/files/a.json/" offers
            // "a.json". Only the last non-empty segment is tried: "/a.json/raw" offers "raw" and,
            // if that is refused, the title is next.
            if (segment->empty()) continue;
            if (acceptable(*segment, kind)) return *segment;
            break;
        }
    }
    const std::string title = trimmed(request.title);
    if (acceptable(title, kind)) return title;
    if (!request.file_type) return std::nullopt;

    const std::string extension = extension_of_file_type(*request.file_type);
    // Tries the extension with a neutral stem first. An unsupported file type thus gives no name,
    // which lets the caller ask the server, whereas the stem failures below are errors that end
    // the request.
    if (!acceptable("resource." + extension, kind)) return std::nullopt;
    auto stem = sanitize_download_file_name(title);
    if (!stem) stem = sanitize_download_file_name(trimmed(request.id));
    if (!stem) return std::unexpected(std::string("无法从在线资源标题安全生成文件名。"));
    // With the file type "image/png" the result is the cleaned title plus ".png"; the whole name
    // is tested again, since cleaning looked at the stem alone.
    std::string name = *stem + "." + extension;
    if (!acceptable(name, kind)) return std::unexpected(std::string("无法从在线资源元数据安全生成文件名。"));
    return name;
}

std::expected<ModelDownloadTarget, std::string> prepare_online_resource_target(
    const fs::path& comfyui_root, std::string_view folder, DownloadFileKind kind, const std::string& file_name,
    const std::optional<std::string>& expected_sha256) {
    // Has to precede the join below: appending an absolute path to an fs::path replaces the
    // folder, and ".." would leave it.
    if (!acceptable(file_name, kind))
        return std::unexpected(std::string("在线资源文件名不安全、包含路径或扩展名不受支持。"));
    auto resolved = resolve_download_target_directory(comfyui_root, folder, online_resource_first_parts);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    fs::path target = *resolved / file_name;
    // An existing regular file is let through here, because the caller lists it as skipped, not as
    // failed.
    if (inspect_download_path(target) == DownloadPathState::refused)
        return std::unexpected(std::string("在线资源目标路径已存在，且不是可接受的普通文件。"));
    return ModelDownloadTarget{file_name, std::move(*resolved), std::move(target), expected_sha256};
}

std::expected<std::string, std::string> write_inline_workflow_file(const fs::path& temp_path, const fs::path& target_path,
                                                                   std::string_view content,
                                                                   const std::optional<std::string>& expected_sha256) {
    // O_EXCL turns anything already at the path, a link included, into an error instead of writing
    // into it, so callers have to clear a leftover beforehand.
    platform::UniqueFd file(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(fmt::format("无法创建内置工作流临时文件：{}", platform::errno_text(errno)));
    // Callers format the message before the call, so closing and removing the file cannot disturb
    // the error it reports.
    const auto fail = [&](std::string message) -> std::expected<std::string, std::string> {
        file.reset();
        remove_file_logged(temp_path);
        return std::unexpected(std::move(message));
    };
    if (const auto wrote = base::write_all(file.get(), temp_path, content); !wrote)
        return fail(fmt::format("无法写入内置工作流：{}", platform::errno_text(wrote.error().value())));
    // Flushed before the commit, so that a crash does not leave the final name on a file whose
    // content never reached the disk.
    if (const auto synced = base::sync_fd(file.get(), temp_path); !synced)
        return fail(fmt::format("无法同步内置工作流：{}", platform::errno_text(synced.error().value())));
    file.reset();
    // Computed from the text in memory, not read back from the file; write_all has reported
    // success for that same text.
    std::string sha256 = base::bytes_sha256_hex(content);
    // The commit removes the temporary file itself when it fails.
    if (auto committed = finalize_verified_download(temp_path, target_path, expected_sha256, sha256); !committed)
        return std::unexpected(std::move(committed.error()));
    return sha256;
}

std::expected<ComfyUiOnlineDownloadResult, std::string> run_online_resource_download_batch(
    const fs::path& settings_path, const std::string& access_token, const std::optional<std::string>& device_id,
    const std::vector<ComfyUiOnlineDownloadRequest>& requests, ComfyUiDownloadReporter& reporter) {
    // Refuses the whole list before anything is fetched: 100 requests pass, 101 fail.
    if (requests.size() > max_online_resources_per_batch)
        return std::unexpected(std::string("单次最多下载 100 个 ComfyUI 在线资源。"));
    const auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());
    const fs::path& root = installation->comfyui_root;

    ComfyUiOnlineDownloadResult result;
    std::set<std::string> seen_ids;
    for (std::size_t index = 0; index < requests.size(); ++index) {
        if (run_cancelled(reporter)) {
            result.cancelled = true;
            break;
        }
        const ComfyUiOnlineDownloadRequest& request = requests[index];
        const std::string id = trimmed(request.id);
        // Ids are compared trimmed and with case, so " a" repeats "a" but "A" does not. A repeat
        // is skipped even when the first one failed. Blank ids are not recorded, so each of them
        // gets its own failure from handle_online_request.
        if (!id.empty() && !seen_ids.insert(id).second) {
            add_outcome(result, ItemBuilder(request).done(Outcome::skipped, "批次中存在重复资源 ID，已跳过重复项。"));
            continue;
        }
        // One reporter serves the whole batch, so its per-request fields are set anew here. The
        // index counts from 1 and includes skipped repeats: with a repeat in second place, the
        // third request is still 3 of 3. 255 can equal no percentage from 0 to 100.
        reporter.item_id = id.empty() ? std::nullopt : std::optional<std::string>(id);
        reporter.file_index = index + 1;
        reporter.file_count = requests.size();
        reporter.last_percent = 255;
        Listed listed = handle_online_request(request, root, access_token, device_id, reporter);
        // A cancellation during the request drops its outcome ("ComfyUI 下载已取消。" among them).
        if (run_cancelled(reporter)) {
            result.cancelled = true;
            break;
        }
        add_outcome(result, std::move(listed));
    }
    // Runs after a cancelled loop as well, so the counts also cover the entries listed before the
    // stop.
    set_outcome_counts(result);
    return result;
}

// After the swap the parameter holds the former services, so a caller can put them back later. A
// running batch works on its own copy, and the change reaches the next one.
OnlineResourceAccountServices install_online_resource_account_services(OnlineResourceAccountServices services) {
    std::lock_guard lock(account_services_mutex);
    std::swap(account_services(), services);
    return services;
}

namespace {

using OnlineAnswer = std::expected<ComfyUiOnlineDownloadResult, std::string>;

// The blocking worker of one batch: the account's credentials, then the batch.
OnlineAnswer run_online_batch_worker(const std::vector<ComfyUiOnlineDownloadRequest>& resources, std::string run_id,
                                     CancelFlag flag, DownloadEventSink sink) {
    // A new reporter's last event lies 150 ms back with no percentage yet.
    ComfyUiDownloadReporter reporter(std::move(sink), std::move(run_id), std::move(flag));
    // Taken once per batch: all its requests use the same token and device id, even if the account
    // changes meanwhile.
    const OnlineResourceAccountServices services = current_account_services();
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    const std::string token = services.access_token ? services.access_token() : std::string();
    std::optional<std::string> device_id;
    if (services.device_id) {
        // Without a device id a controlled link is left to the user, as when signed out.
        if (auto loaded = services.device_id()) device_id = std::move(*loaded);
    }
    return run_online_resource_download_batch(comfyui_settings_path(), token, device_id, resources, reporter);
}

// `token` and `deviceId` of the front end are not used: the account services supply both.
OnlineAnswer download_comfyui_online_resources(std::vector<ComfyUiOnlineDownloadRequest> resources, std::string run_id,
                                               [[maybe_unused]] std::optional<std::string> token,
                                               [[maybe_unused]] std::optional<std::string> device_id,
                                               std::shared_ptr<platform::AppHandle> app,
                                               platform::State<ComfyUiRuntimeState> state) {
    // A failed begin has set no mark of ours, so this return must not clear the one that belongs
    // to the running batch.
    if (auto begun = begin_online_resource_batch(*state); !begun) return std::unexpected(std::move(begun.error()));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Registered before the worker starts, so a cancellation that arrives early finds the flag the
    // worker will read.
    if (auto registered = register_comfyui_download_run(*state, run_id, flag); !registered) {
        // The mark is already set here; left in place, it would make later batches be refused as
        // already running.
        if (auto ended = end_online_resource_batch(*state); !ended) return std::unexpected(std::move(ended.error()));
        return std::unexpected(std::move(registered.error()));
    }
    // A worker that throws is reported as the download thread's failure, not as the command's.
    auto finished =
        run_download_worker(*state, [&] { return run_online_batch_worker(resources, run_id, flag, app_event_sink(app)); });
    // Both clean-ups run before either result is examined, as returning on the first failure would
    // leave the run registered.
    const auto ended = end_online_resource_batch(*state);
    // The run leaves the registry in every case, so that its id cannot be cancelled afterwards.
    const auto unregistered = unregister_comfyui_download_run(*state, run_id, flag);
    if (!ended) return std::unexpected(ended.error());
    if (!finished) {
        // The thread's failure is the answer, so a failed unregistering can only be logged beside
        // it.
        platform::log_failure(unregistered, "[comfyui] 注销下载任务 {}", run_id);
        return std::unexpected(base::thread_failure_message("ComfyUI 在线资源下载", finished.error()));
    }
    if (!unregistered) return std::unexpected(unregistered.error());
    // The outer level told whether the worker ran through; the inner one is the batch's own
    // answer, which may still be an error such as a list that is too long.
    return std::move(*finished);
}

}  // namespace

void register_online_resource_download_command(commands::CommandRegistry& registry) {
    // The four names stand in the order of the function's first four parameters; keep the two in
    // step.
    registry.async("download_comfyui_online_resources", {"resources", "runId", "token", "deviceId"},
                   base::on_blocking_pool("ComfyUI 在线资源下载"), &download_comfyui_online_resources);
}

}  // namespace vantorel::comfyui
