// Secrets kept by the user's keyring: the Secret Service (org.freedesktop.secrets) on the
// session bus, through libsecret. The Linux form of data protected by the user's credentials:
// the keyring is unlocked with the user's login and keeps its items encrypted under it.
//
// Items are found by the program's own schema ("app.vantorel.desktop.Credential") and two
// attributes: what the item is ("kind") and the configuration folder it belongs to ("profile"),
// so that two configurations of the same user never share an item. The calls block (worker
// threads); the connection to the session bus is made at the first call and then kept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::platform {

struct SecretKey {
    std::string kind;
    std::string profile;
};

struct SecretStoreError {
    // True when no Secret Service answers (no session bus, nobody owns the name and none can be
    // started); false when one answered with a failure (a locked keyring, a refused prompt, ...).
    bool unavailable = false;
    std::string message;
};

// Stores `secret` in the default collection under `label`, replacing the item of the same key.
std::expected<void, SecretStoreError> store_secret(const SecretKey& key, std::string_view label,
                                                   std::string_view secret);

// The stored secret, or none when no item has the key.
std::expected<std::optional<std::string>, SecretStoreError> lookup_secret(const SecretKey& key);

// Removes the items with the key; none stored is success.
std::expected<void, SecretStoreError> clear_secret(const SecretKey& key);

// Drops the connection to the Secret Service and keeps the process alive when its session bus
// goes away (a test that ends its private keyring).
void forget_secret_service();

}  // namespace vantorel::platform
