/*
 * Moves a pop-up only when too little of it shows, by the same test that saved places go through.
 */
#include "windows/popup_placement.h"

#include <algorithm>

namespace windows {

bool is_visible_on_any(const Rect& w, const std::vector<Rect>& monitors) {
  return shows_on_a_monitor(w.x, w.y, w.width, w.height, monitors);
}

std::optional<Rect> recentre_popup(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& target_monitor) {
  if (is_visible_on_any(popup, monitors) || !target_monitor) return std::nullopt;
  const Rect& m = *target_monitor;
  Rect placed;
  placed.width = std::min(popup.width, m.width);
  placed.height = std::min(popup.height, m.height);
  // The size was capped first, so the spare space is never negative: 600 wide on a 1920 monitor at
  // x = 1920 gives 1920 + 660 = 2580.
  placed.x = m.x + (m.width - placed.width) / 2;
  placed.y = m.y + (m.height - placed.height) / 2;
  return placed;
}

}  // namespace windows
