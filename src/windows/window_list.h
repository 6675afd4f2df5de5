#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace windows {

inline constexpr std::string_view kWindowsHook = "__qmDesktopWindows";

// What the hub is told of an app window.
enum class WindowChange { opened, closed, focus };

// The hook's argument: {"id": label, "type": kind}, keys in byte order.
nlohmann::json window_change(WindowChange change, std::string_view label);

// One window as qm_windows_list shows it.
struct WindowRow {
  std::string id;
  std::string app;
  std::string title;
  bool focused = false;
};

// The rows of the windows that show an app (those whose label has a slug), "main" first, then by
// label in byte order.
std::vector<WindowRow> list_rows(std::vector<WindowRow> rows);

// The answer of qm_windows_list: objects with "id", "app", "title", "focused" in that order.
nlohmann::ordered_json window_rows_json(const std::vector<WindowRow>& rows);

}  // namespace windows
