/*
 * Turns app-window changes and listings into JSON for the hub and for qm_windows_list. Rows are
 * sorted by one function and written by another, which keeps the order it is given; no state is
 * held between calls.
 */
#include "windows/window_list.h"

#include <algorithm>

#include "commands/labels.h"

namespace windows {

nlohmann::json window_change(WindowChange change, std::string_view label) {
  // Indexed by the enum's value, so the order must match WindowChange.
  constexpr std::string_view kTypes[] = {"opened", "closed", "focus"};
  return nlohmann::json{{"id", label}, {"type", kTypes[static_cast<int>(change)]}};
}

std::vector<WindowRow> list_rows(std::vector<WindowRow> rows) {
  std::ranges::sort(rows, [](const WindowRow& a, const WindowRow& b) {
    const bool a_hub = a.id == commands::kHubLabel, b_hub = b.id == commands::kHubLabel;
    if (a_hub != b_hub) return a_hub;
    return a.id < b.id;
  });
  return rows;
}

nlohmann::ordered_json window_rows_json(const std::vector<WindowRow>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    out.push_back(nlohmann::ordered_json{
        {"id", row.id}, {"app", row.app}, {"title", row.title}, {"focused", row.focused}});
  return out;
}

}  // namespace windows
