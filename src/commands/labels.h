#pragma once

#include <string_view>

namespace commands {

// The window labels that callers are told apart by: the hub, app windows ("app-<slug>-<n>") and
// the sign-in window. A window's label is the caller's identity for every command.
inline constexpr std::string_view kHubLabel = "main";
inline constexpr std::string_view kAppLabelPrefix = "app-";
inline constexpr std::string_view kAccountLabel = "account";

}  // namespace commands
