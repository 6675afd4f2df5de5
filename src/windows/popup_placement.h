#pragma once

#include <optional>
#include <vector>

#include "windows/places.h"

namespace windows {

// A window's or a monitor's area, in logical pixels.
using Rect = Monitor;

// Whether at least 64 x 32 pixels of `window` lie on one of the monitors.
bool is_visible_on_any(const Rect& window, const std::vector<Rect>& monitors);

// Where a pop-up goes when the page asked for a place nobody can see: no larger than `monitor`
// and centred on it. None when it is visible where it is or there is no monitor to use.
std::optional<Rect> recentre_popup(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& target_monitor);

}  // namespace windows
