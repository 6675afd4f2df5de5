#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The window labels that callers are told apart by: the hub, app windows ("app-<slug>-<n>") and
// the sign-in window. A window's label is the caller's identity for every command.
inline constexpr std::string_view kHubLabel = "main";
inline constexpr std::string_view kAppLabelPrefix = "app-";
inline constexpr std::string_view kAccountLabel = "account";

// The hub shows the app "orvane".
inline constexpr std::string_view kHubSlug = "orvane";

// The app a window shows, from its label: "orvane" for the hub, the slug of "app-<slug>-<n>",
// none for every other window (pop-ups, the sign-in window, carry readers).
std::optional<std::string> slug_of_label(std::string_view label);

// The label of the app window numbered `number`.
std::string app_window_label(std::string_view slug, std::uint32_t number);

}  // namespace commands
