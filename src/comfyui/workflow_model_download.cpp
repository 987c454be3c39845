/*
 * Goes through the models a workflow names, one at a time, and files each under skipped, failed or
 * downloaded in a single result. The command wraps that loop as a run: it registers a cancel flag
 * under the run id, lets a worker do the downloading, unregisters the run, and only then decides
 * which error or result to answer. Problems with the installation or the workflow document end the
 * whole run, while a problem with one model only marks that model.
 */
#include "comfyui/workflow_model_download.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/blocking.hpp"
#include "comfyui/dependency_sidecar.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/model_urls.hpp"
#include "comfyui/runtime_state.hpp"
#include "comfyui/verified_download.hpp"
#include "comfyui/workflow_dependencies.hpp"
#include "comfyui/workflow_documents.hpp"
#include "comfyui/workflow_support.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

// A model that passed the checks before its target is looked at.
struct AcceptedModel {
    fs::path folder;  // canonical
    platform::Url address;
};

// The checks in their order; the first refusal is the skip message.
std::expected<AcceptedModel, std::string> accept_model(const fs::path& comfyui_root, const WorkflowModelMetadata& model) {
    if (model.error) return std::unexpected(*model.error);
    if (!model.directory) return std::unexpected(std::string("模型元数据未提供 directory，不能自动下载。"));
    // The normalized directory, not the metadata's own text, feeds both the file name check and
    // the folder resolution, so it has to be settled before either.
    auto directory = normalize_model_target_directory(*model.directory);
    if (!directory) return std::unexpected(std::move(directory.error()));
    if (!is_allowed_model_file_name(model.name, *directory))
        return std::unexpected(std::string("模型文件名不安全、扩展名不受支持或包含路径。"));
    if (!model.url) return std::unexpected(std::string("模型元数据未提供 HTTPS 下载直链。"));
    auto address = validate_model_download_url(*model.url);
    if (!address) return std::unexpected(std::move(address.error()));
    // Resolved last, so a model refused for its metadata is answered without its target folder
    // being worked out under the installation.
    auto folder = resolve_download_target_directory(comfyui_root, *directory, model_download_first_parts);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return AcceptedModel{std::move(*folder), std::move(*address)};
}

// A reporter without a flag belongs to a run that cannot be cancelled; the null test has to come
// before the load.
bool run_cancelled(const ComfyUiDownloadReporter& reporter) {
    return reporter.cancel_flag && reporter.cancel_flag->load();
}

}  // namespace

std::expected<WorkflowDependencyDownloadResult, std::string> download_workflow_model_dependencies(
    const fs::path& settings_path, const fs::path& workflow_path, ComfyUiDownloadReporter& reporter) {
    const auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());
    const auto document = read_workflow_document(workflow_path.string());
    if (!document) return std::unexpected(document.error());
    const auto models = collect_workflow_download_models(*document, read_workflow_dependency_sidecar(workflow_path));

    WorkflowDependencyDownloadResult result;
    for (std::size_t index = 0; index < models.size(); ++index) {
        // Asked before each model. If the flag is set while model 2 of 5 is being fetched and that
        // fetch still succeeds, model 2 is listed as downloaded and the loop stops here at model
        // 3.
        if (run_cancelled(reporter)) {
            result.cancelled = true;
            break;
        }
        const WorkflowModelMetadata& model = models[index];
        // Skipped and failed items keep these starting values: zero bytes and the checksum the
        // metadata declares, if there is one.
        ComfyUiDownloadItem item{model.name, std::nullopt, std::nullopt, 0, model.sha256, {}};
        // Validated separately from accept_model so that a model refused for its directory or name
        // still shows its address. A refused address leaves the field empty here, and the message
        // comes from accept_model.
        if (model.url) {
            if (auto address = validate_model_download_url(*model.url)) item.artifact_url = address->href();
        }
        const auto accepted = accept_model(installation->comfyui_root, model);
        if (!accepted) {
            item.message = accepted.error();
            result.skipped.push_back(std::move(item));
            continue;
        }
        // Joining the name is acceptable only because accept_model has already refused names that
        // carry a path.
        const fs::path target = accepted->folder / model.name;
        const DownloadPathState present = inspect_download_path(target);
        if (present == DownloadPathState::refused) {
            item.message = "模型目标路径已存在，且不是可接受的普通文件。";
            result.skipped.push_back(std::move(item));
            continue;
        }
        // Set only past the refusals above, so an item skipped by them carries no target path.
        item.target_path = target.string();
        if (present == DownloadPathState::regular_file) {
            item.message = model_already_present_message;
            result.skipped.push_back(std::move(item));
            continue;
        }

        // One reporter serves all models, so its per-file state is reset here. The index counts
        // skipped models too: if the first of three is skipped, the next is file 2 of 3. The value
        // 255 lies outside 0 to 100 and so equals no percentage left by the previous file.
        reporter.item_id.reset();
        reporter.file_index = index + 1;
        reporter.file_count = models.size();
        reporter.last_percent = 255;
        // Joins the request and the write into one outcome, so a failure of either takes the same
        // path below.
        auto downloaded = [&]() -> std::expected<VerifiedDownload, std::string> {
            auto response = request_model_download(accepted->address);
            if (!response) return std::unexpected(std::move(response.error()));
            return download_to_verified_file(*response, ModelDownloadTarget{model.name, accepted->folder, target, model.sha256},
                                             reporter);
        }();
        if (!downloaded) {
            // An interrupted download also comes back as an error. Testing the flag first keeps a
            // cancelled model out of the failed list.
            if (run_cancelled(reporter)) {
                result.cancelled = true;
                break;
            }
            item.message = std::move(downloaded.error());
            result.failed.push_back(std::move(item));
            continue;
        }
        item.bytes = downloaded->bytes;
        // The checksum returned by the download replaces the declared one.
        item.sha256 = std::move(downloaded->sha256);
        item.message = model_downloaded_message;
        result.downloaded.push_back(std::move(item));
    }
    // A cancelled loop leaves by break and reaches this too, so partial results also get their
    // counts.
    set_outcome_counts(result);
    return result;
}

namespace {

using DownloadAnswer = std::expected<WorkflowDependencyDownloadResult, std::string>;

DownloadAnswer download_comfyui_workflow_dependencies(std::string path, std::string run_id,
                                                      std::shared_ptr<platform::AppHandle> app,
                                                      platform::State<ComfyUiRuntimeState> state) {
    // The registration and the worker hold the same flag, which is how a cancel made through the
    // run id reaches the loop. If registering fails, no worker starts and there is nothing to
    // unregister.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (auto registered = register_comfyui_download_run(*state, run_id, flag); !registered)
        return std::unexpected(std::move(registered.error()));
    // A worker that throws is reported as the download thread's failure, not as the command's.
    auto finished = run_download_worker(*state, [&] {
        return run_workflow_dependency_download(path, run_id, flag, app_event_sink(app),
                                                &download_workflow_model_dependencies);
    });
    // Done before the worker's outcome is examined, so the run id is released on the failing path
    // as well.
    const auto unregistered = unregister_comfyui_download_run(*state, run_id, flag);
    if (!finished) {
        // The registration goes all the same; the worker's failure is the answer.
        platform::log_failure(unregistered, "[comfyui] 注销下载任务 {}", run_id);
        return std::unexpected(base::thread_failure_message("ComfyUI 依赖下载", finished.error()));
    }
    if (!unregistered) return std::unexpected(unregistered.error());
    return std::move(*finished);
}

}  // namespace

void register_workflow_dependency_download_command(commands::CommandRegistry& registry) {
    registry.async("download_comfyui_workflow_dependencies", {"path", "runId"},
                   base::on_blocking_pool("ComfyUI 依赖下载"), &download_comfyui_workflow_dependencies);
}

}  // namespace vantorel::comfyui
