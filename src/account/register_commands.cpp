#include "account/register_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/message_images.hpp"
#include "account/message_store.hpp"
#include "account/plugin_downloads.hpp"
#include "account/resource_download.hpp"
#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "account/web_session.hpp"
#include "base/blocking.hpp"
#include "base/network_limiter.hpp"
#include "commands/command_registry.hpp"
#include "records/json_codec.hpp"

namespace vantorel::account {

void register_commands(commands::CommandRegistry& registry) {
    // `apiBase` is read like the others and not used: the login always targets the program's API base.
    registry.async("client_login", {"apiBase", "email", "password", "deviceId", "removeSessionId"},
                   base::on_blocking_pool("登录"),
                   [](std::string /*api_base*/, std::string email, std::string password, std::string device_id,
                      std::optional<std::string> remove_session_id) -> commands::Result<nlohmann::json> {
                       return login_to_web_account(email, password, device_id, remove_session_id);
                   });
    registry.async("refresh_client_authentication", {}, base::on_blocking_pool("登录刷新"),
                   []() -> commands::Result<std::string> { return refresh_web_session(); });
    registry.async("revoke_client_authentication", {}, base::on_blocking_pool("退出登录"),
                   []() -> commands::Result<bool> { return revoke_web_session(); });
    registry.sync("get_client_device_id", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::string> { return load_or_create_client_device_id(); });
    registry.async("client_api_request", {"path", "method", "body"}, base::on_blocking_pool("客户端请求"),
                   [](std::string path, std::string method,
                      std::optional<std::string> body) -> commands::Result<ClientApiResponse> {
                       return send_api_json_request(path, method, body);
                   });
    registry.async("client_api_request_raw", {"path", "method", "contentType", "bodyBase64"},
                   base::on_blocking_pool("客户端请求"),
                   [](std::string path, std::string method, std::string content_type,
                      std::optional<std::string> body_base64) -> commands::Result<ClientRawResponse> {
                       return send_api_raw_request(path, method, content_type, body_base64);
                   });
    registry.async("client_get", {"url"}, base::on_blocking_pool("请求"),
                   [](std::string url) -> commands::Result<nlohmann::json> { return fetch_vendor_json(url); });
    // The library target is taken before the wait for a network slot; the body compares it with
    // the root of that later moment.
    registry.async("download_resource_file",
                   {"url", "token", "resourceId", "slug", "title", "category", "fileType", "fileSize"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](platform::WindowPtr window, std::string url, std::string token, std::string resource_id,
                      std::string slug, std::string title, std::string category, std::string file_type,
                      std::uint64_t file_size,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<LocalResourceFile> {
                       const auto target = library::current_library_workspace();
                       const std::string label = window ? window->label() : std::string();
                       const DownloadProgressSink emit = [&app, &label](const DownloadProgress& progress) {
                           app->emit_to(label, resource_download_progress_event, json::to_compact(progress));
                       };
                       return run_resource_download_task(
                           base::network_task_limiter(), emit,
                           {url, token, resource_id, slug, title, category, file_type, file_size}, target);
                   });

    // The plug-in pages' package downloads. `apiBase` and `token` are read and not used: the web
    // API's address and the session's token are the program's own.
    registry.async("download_and_install",
                   {"apiBase", "token", "versionId", "pluginId", "slug", "name", "version", "platform",
                    "blenderVersion", "extensionsDirectory", "sourceId", "expectedSha256"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::string /*api_base*/, std::string /*token*/, std::string version_id, std::string plugin_id,
                      std::string slug, std::string name, std::string version, std::string platform,
                      std::string blender_version, std::string extensions_directory,
                      std::optional<std::string> source_id,
                      std::optional<std::string> expected_sha256) -> commands::Result<PluginInstallOutcome> {
                       return extensions::run_online_plugin_install_task(
                           base::network_task_limiter(),
                           {std::move(version_id), std::move(plugin_id), std::move(slug), std::move(name),
                            std::move(version), std::move(platform), std::move(blender_version),
                            std::move(extensions_directory), source_id.value_or(""), expected_sha256.value_or("")},
                           online_plugin_services());
                   });
    registry.async("download_dcc_package", {"versionId", "sourceId", "expectedSha256"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](platform::WindowPtr window, std::string version_id, std::optional<std::string> source_id,
                      std::optional<std::string> expected_sha256,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<DccPackageDownloadOutcome> {
                       const std::string label = window ? window->label() : std::string();
                       const DownloadProgressSink emit = [&app, &label](const DownloadProgress& progress) {
                           app->emit_to(label, dcc_package_download_progress_event, json::to_compact(progress));
                       };
                       return run_dcc_package_download_task(base::network_task_limiter(), emit, version_id,
                                                            source_id.value_or(""), expected_sha256.value_or(""));
                   });

    // The local messages and their images: each call opens the message database (which may wait
    // 5 s for a busy one) or moves image files of up to 10 MB, so it runs off the window thread.
    registry.sync("message_records_load", {"partnerUid"}, commands::sync_on_pool,
                  [](std::optional<std::int64_t> partner_uid) -> commands::Result<std::vector<LocalMessageRecord>> {
                      return load_message_records(partner_uid);
                  });
    registry.sync("message_records_upsert", {"record"}, commands::sync_on_pool,
                  [](LocalMessageRecord record) -> commands::Result<void> { return upsert_message_record(record); });
    registry.sync("message_records_mark_read", {"partnerUid"}, commands::sync_on_pool,
                  [](std::int64_t partner_uid) -> commands::Result<void> {
                      return mark_message_records_read(partner_uid);
                  });
    registry.sync("message_records_clear_partner", {"partnerUid"}, commands::sync_on_pool,
                  [](std::int64_t partner_uid) -> commands::Result<void> {
                      return clear_partner_message_records(partner_uid);
                  });
    registry.sync("message_image_save", {"name", "mime", "base64Value"}, commands::sync_on_pool,
                  [](std::string name, std::string mime, std::string base64_value) -> commands::Result<LocalMessageImage> {
                      return save_message_image(name, mime, base64_value);
                  });
    registry.sync("message_image_read", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<std::string> { return read_message_image(name); });
    registry.sync("message_image_delete", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<void> { return delete_message_image(name); });
    registry.sync("message_image_absolute_path", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<std::string> { return message_image_absolute_path(name); });
}

}  // namespace vantorel::account
