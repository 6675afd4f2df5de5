/*
 * Runs two tables of decisions: which addresses may be opened outside the program, and whether a
 * popup's rectangle has to be moved because too little of it lies on a monitor.
 */
#include <gtest/gtest.h>

#include "protocol/outside_links.h"
#include "windows/popup_placement.h"

namespace {

struct OpenCase {
  std::string_view url;
  bool opens;
};

constexpr OpenCase kOpenCases[] = {
    {"https://example.com/a", true},      {"http://example.com", true},
    {"mailto:someone@example.com", true}, {"qmorvane://join/ABCD2345#x", true},
    {"file:///etc/passwd", false},        {"javascript:alert(1)", false},
    {"smb://server/share", false},        {"https://", false},
    {"not a url", false},                 {"HTTPS://EXAMPLE.COM/", true},
};

TEST(MayOpenOutside, OnlyWebMailAndInviteLinks) {
  for (const auto& c : kOpenCases) EXPECT_EQ(protocol::may_open_outside(c.url), c.opens) << c.url;
}

using windows::Rect;

struct PlacementCase {
  Rect popup;
  // Empty means the popup stays where it is.
  std::optional<Rect> placed;
};

const std::vector<Rect> kMonitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
const Rect kHubMonitor{1920, 0, 1280, 1024};

// In the third row x 1857 plus width 63 ends at 1920, so 63 columns show where 64 are needed. The
// popup is centred on the hub's monitor: 1920 + (1280 - 63) / 2 = 2528 and (1024 - 600) / 2 = 212.
// The last row is also cut down to that monitor's size.
const PlacementCase kPlacementCases[] = {
    {{100, 100, 800, 600}, std::nullopt},                  // fully visible
    {{1920 - 64, 1080 - 32, 800, 600}, std::nullopt},      // exactly 64 x 32 on the first monitor
    {{1920 - 63, 1080 - 32, 63, 600}, Rect{2528, 212, 63, 600}},  // 63 wide is not enough
    {{-5000, -5000, 800, 600}, Rect{2160, 212, 800, 600}},        // on a monitor that is gone
    {{-5000, 0, 4000, 3000}, Rect{1920, 0, 1280, 1024}},          // larger than the monitor
};

TEST(PopupPlacement, RecentresOnlyWhatNobodyCanSee) {
  for (const auto& c : kPlacementCases)
    EXPECT_EQ(windows::recentre_popup(c.popup, kMonitors, kHubMonitor), c.placed)
        << c.popup.x << "," << c.popup.y << " " << c.popup.width << "x" << c.popup.height;
  // With no hub monitor there is nothing to centre on, so even an invisible popup is left alone.
  EXPECT_EQ(windows::recentre_popup({-5000, 0, 10, 10}, kMonitors, std::nullopt), std::nullopt);
}

}  // namespace
