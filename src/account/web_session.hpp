// The account's session flows: signing in with e-mail and password, renewing the access token
// with the stored refresh token, and signing out. Each blocks and runs on a worker thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorel::account {

// "refreshed", "rejected" or "temporarily-unavailable".
using RefreshOutcome = std::string;

// Signs in at the API base's /auth/login; answers the reply's `data` with the tokens taken out
// (and `authenticated` true when they were stored).
std::expected<nlohmann::json, std::string> login_to_web_account(const std::string& email, const std::string& password,
                                                                const std::string& device_id,
                                                                const std::optional<std::string>& remove_session_id);

// Renews the access token with the stored refresh token.
std::expected<RefreshOutcome, std::string> refresh_web_session();

// Ends the session on the server (when a token is stored) and here; true when the server
// confirmed it.
std::expected<bool, std::string> revoke_web_session();

}  // namespace vantorel::account
