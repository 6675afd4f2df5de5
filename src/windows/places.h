#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace windows {

inline constexpr std::string_view kPlacesFileName = "places.json";

// Where an app's window was: outer position, inner size and the maximized flag. All four numbers
// are logical pixels, the units GTK 3 reports and takes positions, sizes and monitors in.
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;

  bool operator==(const Place&) const = default;
};

// App slug -> its latest place.
using Places = std::map<std::string, Place, std::less<>>;

// A monitor's area, in the same logical pixels as a place.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const Monitor&) const = default;
};

// A window must show at least this much on one monitor for its place to be used again.
inline constexpr std::int64_t kMinVisibleWidth = 64;
inline constexpr std::int64_t kMinVisibleHeight = 32;

// places.json as read: one JSON object of slug -> {"x","y","w","h","maximized"}, all five
// required; none when anything is off (the file is then ignored whole).
std::optional<Places> parse_places(std::string_view text);

// places.json as written: compact, members of each place in the order x, y, w, h, maximized.
std::string places_json_text(const Places& places);

struct LoadedPlaces {
  std::optional<std::filesystem::path> places_path;  // none: places are never written
  Places places;
};

// Reads places.json in the data folder (none: the folder cannot be named). A missing or unusable
// file gives no places but keeps the path, so the next close writes a good one.
LoadedPlaces load_places(const std::optional<std::filesystem::path>& data_folder);

// Whether a rectangle shows at least 64 x 32 on one of the monitors: the one rule for saved places
// and pop-ups alike. Wide numbers, so no sum of a position and a size can overflow.
bool shows_on_a_monitor(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                        std::span<const Monitor> monitors);

// The place itself when its rectangle shows at least 64 x 32 on one of the monitors, else none.
std::optional<Place> rect_visible_on_monitors(const std::optional<Place>& place,
                                              std::span<const Monitor> monitors);

}  // namespace windows
