#include "records/account_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(LocalMessageImage,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(mime, "mime", Required))

VANTOREL_RECORD_TABLE(LocalMessageRecord,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(partner_uid, "partnerUid", Required),
    VANTOREL_FIELD(partner_username, "partnerUsername", Required),
    VANTOREL_FIELD(partner_role, "partnerRole", Required),
    VANTOREL_FIELD(direction, "direction", Required),
    VANTOREL_FIELD(content, "content", Required),
    VANTOREL_FIELD(images, "images", Required),
    VANTOREL_FIELD(state, "state", Required),
    VANTOREL_FIELD(reported, "reported", Required),
    VANTOREL_FIELD(read, "read", Required),
    VANTOREL_FIELD(created_at, "createdAt", Required))

VANTOREL_RECORD_TABLE(ClientRawResponse,
    VANTOREL_FIELD(status, "status", NotRead),
    VANTOREL_FIELD(content_type, "contentType", NotRead),
    VANTOREL_FIELD(body_base64, "bodyBase64", NotRead))

VANTOREL_RECORD_TABLE(DownloadProgress,
    VANTOREL_FIELD(id, "id", NotRead),
    VANTOREL_FIELD(downloaded, "downloaded", NotRead),
    VANTOREL_FIELD(total, "total", NotRead),
    VANTOREL_FIELD(percent, "percent", NotRead))

VANTOREL_RECORD_TABLE(ComfyUiDownloadDeepLink,
    VANTOREL_FIELD(resource_id, "resourceId", NotRead),
    VANTOREL_FIELD(resource_slug, "resourceSlug", NotRead))

VANTOREL_RECORD_TABLE(VisualSearchModelStatus,
    VANTOREL_FIELD(installed, "installed", NotRead),
    VANTOREL_FIELD(download_bytes, "downloadBytes", NotRead),
    VANTOREL_FIELD(model_version, "modelVersion", NotRead),
    VANTOREL_FIELD(unavailable_reason, "unavailableReason", NotRead, OmitWhenNone))

VANTOREL_RECORD_TABLE(DuplicateCheckProgress,
    VANTOREL_FIELD(current, "current", NotRead),
    VANTOREL_FIELD(total, "total", NotRead),
    VANTOREL_FIELD(title, "title", NotRead),
    VANTOREL_FIELD(subcategory, "subcategory", NotRead),
    VANTOREL_FIELD(category, "category", NotRead),
    VANTOREL_FIELD(all, "all", NotRead))

VANTOREL_RECORD_TABLE(VisualSearchMatch,
    VANTOREL_FIELD(file, "file", NotRead),
    VANTOREL_FIELD(score, "score", NotRead))

VANTOREL_RECORD_TABLE(DuplicateGroup,
    VANTOREL_FIELD(representative, "representative", NotRead),
    VANTOREL_FIELD(duplicates, "duplicates", NotRead))

VANTOREL_RECORD_TABLE(DuplicateCheckReport,
    VANTOREL_FIELD(groups, "groups", NotRead),
    VANTOREL_FIELD(scanned, "scanned", NotRead),
    VANTOREL_FIELD(skipped, "skipped", NotRead))

}  // namespace vantorel
