/*
 * Converts saved window states to and from JSON text and bundles both directions with the hub's
 * label for the window-state mechanics. Reading is forgiving: a bad document gives an empty map, a
 * bad record is dropped alone. The functions work on text only and touch no file.
 */
#include "windows/window_state_file.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "commands/labels.h"
#include "util/strict_json.h"

namespace windows {
namespace {

using nlohmann::json;

// Gives nothing for a missing key, a non-integer such as 10.5, or a value outside int: 3000000000
// is refused where int has 32 bits, not wrapped to a negative.
std::optional<int> read_int(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

// Only a JSON true or false counts; 1 or "true" gives nothing, and the caller's default applies.
std::optional<bool> read_bool(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

bool is_hub_label(std::string_view label) {
  return label == commands::kHubLabel;
}

// Looser than parse_window_state: {"main":1} counts as having the hub here, though parsing yields
// no state from it.
bool window_state_has_hub(std::string_view text) {
  // Any JSON value; only an object holding "main" counts. Repeated members are the file
  // writer's business, not a reason to forget the hub.
  try {
    auto doc = json::parse(text);
    return doc.is_object() && doc.contains(commands::kHubLabel);
  } catch (const std::exception&) {
    return false;
  }
}

platform::SavedWindowStates parse_window_state(std::string_view text) {
  platform::SavedWindowStates states;
  auto doc = util::parse_strict_json(text);
  if (!doc || !doc->is_object()) return states;
  for (const auto& [label, record] : doc->items()) {
    if (!record.is_object()) continue;
    platform::SavedWindowState s;
    auto x = read_int(record, "x"), y = read_int(record, "y");
    auto w = read_int(record, "width"), h = read_int(record, "height");
    // All four numbers are needed, and the size must be positive. A negative x or y is kept, since
    // a monitor may lie left of or above the origin.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    s.x = *x;
    s.y = *y;
    s.width = *w;
    s.height = *h;
    // A missing or mistyped flag doesn't cost the record its geometry: it falls back to a plain,
    // visible, decorated window.
    s.maximized = read_bool(record, "maximized").value_or(false);
    s.visible = read_bool(record, "visible").value_or(true);
    s.decorations = read_bool(record, "decorations").value_or(true);
    s.fullscreen = read_bool(record, "fullscreen").value_or(false);
    states.emplace(label, s);
  }
  return states;
}

// Uses the same keys the parser reads, so a new field must be added to both. An empty map gives
// "{}".
std::string format_window_state(const platform::SavedWindowStates& states) {
  json doc = json::object();
  for (const auto& [label, s] : states) {
    doc[label] = {{"x", s.x},
                  {"y", s.y},
                  {"width", s.width},
                  {"height", s.height},
                  {"maximized", s.maximized},
                  {"visible", s.visible},
                  {"decorations", s.decorations},
                  {"fullscreen", s.fullscreen}};
  }
  return doc.dump();
}

platform::WindowStateFormat window_state_format() {
  return {std::string(commands::kHubLabel), parse_window_state, format_window_state};
}

}  // namespace windows
