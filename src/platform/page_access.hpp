// The rules for calls that pages make. Shell operations travel over the same bridge as the
// program's commands, under a reserved prefix ("plugin:window|outer_position"). Pages may listen
// to and emit events, read application information and ask read-only questions about their own
// window (and toggle its maximised state from a drag region). Moving, sizing, showing, hiding,
// focusing or closing windows and every global-shortcut operation are refused, for every window,
// before the invocation handler sees the call. Both shells route every page call through here.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::platform {

inline constexpr std::string_view shell_call_prefix = "plugin:";

// "Command NAME not allowed by ACL".
std::string not_allowed_message(std::string_view command);

// True when the page may call this shell operation.
bool page_may_call(std::string_view command);

// When `invocation` names a shell operation, answers it (carried out, or refused) and returns
// true; otherwise returns false and leaves the invocation untouched, for the invocation handler.
bool answer_shell_call(AppHandle& app, Invocation& invocation);

}  // namespace vantorel::platform
