/*
 * Reads and writes the saved window places and tests whether a rectangle can still be seen. Text
 * passes a strict parse and a check of each record on its way into a map, and the same map is
 * turned back into text for saving. One bad record discards the whole map, and loading then
 * carries on with an empty one.
 */
#include "windows/places.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/strict_json.h"

namespace windows {
namespace {

using nlohmann::json;

// Gives a value only when it is a JSON integer that fits T, so the casts never wrap: for a
// uint32_t both -1 and 4294967296 give none. A number written as 10.0 is a float and gives none as
// well.
template <class T>
std::optional<T> read_integer(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  // This test comes first because is_number_integer is true for unsigned values too; read as
  // int64_t, 18446744073709551615 would turn into -1 and pass as an int32_t.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(v);
  }
  return std::nullopt;
}

std::optional<Place> read_place(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto x = read_integer<std::int32_t>(record, "x");
  auto y = read_integer<std::int32_t>(record, "y");
  auto w = read_integer<std::uint32_t>(record, "w");
  auto h = read_integer<std::uint32_t>(record, "h");
  auto maximized = record.find("maximized");
  if (!x || !y || !w || !h || maximized == record.end() || !maximized->is_boolean())
    return std::nullopt;
  return Place{*x, *y, *w, *h, maximized->get<bool>()};
}

}  // namespace

std::optional<Places> parse_places(std::string_view text) {
  auto doc = util::parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Places places;
  for (const auto& [slug, record] : doc->items()) {
    auto place = read_place(record);
    if (!place) return std::nullopt;
    places.emplace(slug, *place);
  }
  return places;
}

std::string places_json_text(const Places& places) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [slug, p] : places) {
    doc[slug] = nlohmann::ordered_json{
        {"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}, {"maximized", p.maximized}};
  }
  // With this handler, invalid UTF-8 in a slug is written as a replacement character; the default
  // handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoadedPlaces load_places(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return {};
  LoadedPlaces loaded{*data_folder / kPlacesFileName, {}};
  if (auto text = util::read_small_file(loaded.places_path->string()))
    loaded.places = parse_places(*text).value_or(Places{});
  return loaded;
}

bool shows_on_a_monitor(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                        std::span<const Monitor> monitors) {
  for (const Monitor& m : monitors) {
    // The overlap on an axis is the smaller far edge minus the larger near edge, negative when the
    // two are apart. With x = 1900 and w = 1000 on a monitor from 0 to 1920 it is 1920 - 1900 =
    // 20, below 64, so that monitor does not count. Overlaps with two monitors are not added up.
    const std::int64_t overlap_w =
        std::min<std::int64_t>(x + w, std::int64_t{m.x} + m.width) - std::max<std::int64_t>(x, m.x);
    const std::int64_t overlap_h = std::min<std::int64_t>(y + h, std::int64_t{m.y} + m.height) -
                                   std::max<std::int64_t>(y, m.y);
    if (overlap_w >= kMinVisibleWidth && overlap_h >= kMinVisibleHeight) return true;
  }
  return false;
}

std::optional<Place> rect_visible_on_monitors(const std::optional<Place>& place,
                                              std::span<const Monitor> monitors) {
  if (!place) return std::nullopt;
  if (shows_on_a_monitor(place->x, place->y, place->w, place->h, monitors)) return place;
  return std::nullopt;
}

}  // namespace windows
