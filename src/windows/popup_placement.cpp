#include "windows/popup_placement.h"

#include <algorithm>

namespace windows {

bool is_visible_on_any(const Rect& w, const std::vector<Rect>& monitors) {
  return std::ranges::any_of(monitors, [&](const Rect& m) {
    long overlap_w = std::min<long>(long(w.x) + w.width, long(m.x) + m.width) - std::max(w.x, m.x);
    long overlap_h =
        std::min<long>(long(w.y) + w.height, long(m.y) + m.height) - std::max(w.y, m.y);
    return overlap_w > 63 && overlap_h > 31;
  });
}

std::optional<Rect> recentre_popup(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& target_monitor) {
  if (is_visible_on_any(popup, monitors) || !target_monitor) return std::nullopt;
  const Rect& m = *target_monitor;
  Rect placed;
  placed.width = std::min(popup.width, m.width);
  placed.height = std::min(popup.height, m.height);
  placed.x = m.x + (m.width - placed.width) / 2;
  placed.y = m.y + (m.height - placed.height) / 2;
  return placed;
}

}  // namespace windows
