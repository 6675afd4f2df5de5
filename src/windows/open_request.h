#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace windows {

inline constexpr std::string_view kUnknownApp = "unknown app";
inline constexpr std::string_view kBadSearch = "bad search";
inline constexpr std::string_view kNotAllowedPrefix = "not_allowed: ";
inline constexpr std::size_t kMaxSlugBytes = 32;
inline constexpr std::size_t kMaxSearchBytes = 512;

// The one argument "args" of qm_windows_open, as the bridge sends it.
struct OpenArgs {
  std::string app;
  std::optional<std::vector<std::string>> paths;  // absent: none
  std::optional<std::string> search;              // absent: none
};

// A request that passed every check: what the window will show.
struct OpenRequest {
  std::string slug;
  std::string page;    // "apps/<slug>/index.html"
  std::string search;  // empty or "?..."
  std::vector<std::string> paths;
};

// Whether a slug may name an app window: 1 to 32 lower-case ASCII letters or digits, not the hub's.
bool is_window_app_slug(std::string_view slug);

// Whether a search may follow the page's address unchanged: empty, or "?" and then printable
// ASCII other than '#' and '\', at most 512 bytes in all.
bool is_valid_search(std::string_view search);

// The checks of qm_windows_open after its caller's (the suite, then the hub: the dispatcher's, by
// the command's row), in order; the first failure is the answer's error. Nothing here changes
// state: a refused request takes no number and grants nothing.
std::expected<OpenRequest, std::string> check_open_request(
    const OpenArgs& args, const std::filesystem::path& root,
    const std::function<bool(std::string_view path)>& path_allowed);

}  // namespace windows
