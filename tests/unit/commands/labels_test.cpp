/*
 * Checks how window labels map to app slugs and back. One test runs slug_of_label over a table,
 * the other feeds it labels made by app_window_label.
 */
#include "commands/labels.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

struct SlugCase {
  std::string_view label;
  std::optional<std::string_view> slug;
};

// The last hyphen splits slug from number: "app-x--5" gives "x-" and 5. The number may have one
// plus sign and must fit 32 bits, so 4294967295 passes and 4294967296 does not.
constexpr SlugCase kSlugCases[] = {
    {"main", "orvane"},
    {"app-tovarine-12", "tovarine"},
    {"app-a-b-7", "a-b"},
    {"app-x-+5", "x"},
    {"app--3", ""},
    {"app-x-4294967295", "x"},
    {"app-x-0", "x"},
    {"app-x-", std::nullopt},
    {"app-x-+", std::nullopt},
    {"app-x-++5", std::nullopt},
    {"app-x--5", "x-"},
    {"app-x-5a", std::nullopt},
    {"app-x- 5", std::nullopt},
    {"app-x-4294967296", std::nullopt},
    {"app-x-99999999999999999999", std::nullopt},
    {"app-tovarine", std::nullopt},
    {"app-", std::nullopt},
    {"appx-1-1", std::nullopt},
    {"Main", std::nullopt},
    {"main ", std::nullopt},
    {"popup-3", std::nullopt},
    {"account", std::nullopt},
    {"carry-tovarine", std::nullopt},
    {"", std::nullopt},
};

TEST(SlugOfLabel, FollowsTheTable) {
  for (const auto& c : kSlugCases) EXPECT_EQ(commands::slug_of_label(c.label), c.slug) << c.label;
}

TEST(SlugOfLabel, ReadsBackTheLabelsOfAppWindows) {
  // The smallest, a two-digit and the largest 32-bit number.
  for (std::uint32_t n : {1u, 10u, 4294967295u}) {
    const auto label = commands::app_window_label("selvanor", n);
    EXPECT_EQ(commands::slug_of_label(label), "selvanor") << label;
  }
  EXPECT_EQ(commands::app_window_label("tovarine", 1), "app-tovarine-1");
}

}  // namespace
