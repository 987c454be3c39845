#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantorel::platform {

namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "app.vantorel.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Whether the failure means that no Secret Service is there at all.
bool names_no_service(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    // Reaching the bus failed (no address, no socket, refused): there is no service to ask. A
    // time-out or a remote error is an answer of sorts and counts as a failure.
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_TIMED_OUT &&
           error->code != G_IO_ERROR_DBUS_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

SecretStoreError taken(GError* error) {
    SecretStoreError out;
    if (error == nullptr) {
        out.message = "the Secret Service gave no reason";
        return out;
    }
    out.unavailable = names_no_service(error);
    out.message = error->message != nullptr ? error->message : "the Secret Service gave no reason";
    g_error_free(error);
    return out;
}

}  // namespace

std::expected<void, SecretStoreError> store_secret(const SecretKey& key, std::string_view label,
                                                   std::string_view secret) {
    const std::string label_text(label);
    std::string secret_text(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                       label_text.c_str(), secret_text.c_str(), nullptr, &error,
                                                       "kind", key.kind.c_str(), "profile", key.profile.c_str(),
                                                       nullptr);
    std::fill(secret_text.begin(), secret_text.end(), '\0');
    if (!stored) return std::unexpected(taken(error));
    return {};
}

std::expected<std::optional<std::string>, SecretStoreError> lookup_secret(const SecretKey& key) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(credential_schema(), nullptr, &error, "kind", key.kind.c_str(),
                                               "profile", key.profile.c_str(), nullptr);
    if (error != nullptr) {
        if (found != nullptr) secret_password_free(found);
        return std::unexpected(taken(error));
    }
    if (found == nullptr) return std::optional<std::string>{};
    std::string out(found);
    secret_password_free(found);  // overwrites libsecret's copy as it frees it
    return std::optional<std::string>(std::move(out));
}

std::expected<void, SecretStoreError> clear_secret(const SecretKey& key) {
    GError* error = nullptr;
    (void)secret_password_clear_sync(credential_schema(), nullptr, &error, "kind", key.kind.c_str(), "profile",
                                     key.profile.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(taken(error));
    return {};
}

void forget_secret_service() {
    secret_service_disconnect();
    // The session bus connection that libsecret used stays shared with the process; it is told not
    // to end the process when that bus goes away (a test's private bus).
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
}

}  // namespace vantorel::platform
