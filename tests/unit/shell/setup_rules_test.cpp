/*
 * Checks the small rules applied when the program sets itself up: the parent of a folder, the
 * choice of site root, the reading of saved window state, and whether an update feed counts. Most
 * are tables of input and expected answer; the site root test works on a real temporary folder
 * whose content changes between calls.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "shell/site_root.h"
#include "updates/updates.h"
#include "windows/window_state_file.h"

namespace {

namespace fs = std::filesystem;

struct ParentCase {
  std::string_view path;
  // No value means there is no parent at all. An empty string is a real answer: the parent of
  // "app" is the empty path.
  std::optional<std::string_view> parent;
};

constexpr ParentCase kParentCases[] = {
    {"/opt/suite/app", "/opt/suite"},
    {"/opt/suite/app/", "/opt/suite"},
    {"/app", "/"},
    {"/", std::nullopt},
    {"", std::nullopt},
    {"app", ""},
    {"rel/app", "rel"},
    {"//x//app//", "//x"},
};

TEST(ParentFolder, FollowsThePlatformRules) {
  for (const auto& c : kParentCases) {
    auto got = shell::parent_folder(c.path);
    if (!c.parent)
      EXPECT_FALSE(got) << c.path;
    else
      EXPECT_EQ(got, fs::path(*c.parent)) << c.path;
  }
}

TEST(FindSiteRoot, ResourceSiteWinsOverTheVariable) {
  auto base = fs::temp_directory_path() / ("qm-root-" + std::to_string(::getpid()));
  fs::create_directories(base / "res" / "app");
  // The order of these calls matters. The folder res/app exists but has no index.html yet, so the
  // variable wins; the same call gives res/app once the file is written below.
  EXPECT_EQ(shell::find_site_root(base / "res", "/elsewhere"), fs::path("/elsewhere"));
  EXPECT_EQ(shell::find_site_root(base / "res", nullptr), base / "res" / "app");
  // A variable that is set but empty still counts as set and gives the empty path, unlike a null
  // one.
  EXPECT_EQ(shell::find_site_root(base / "res", ""), fs::path(""));
  std::ofstream(base / "res" / "app" / "index.html") << "hub";
  EXPECT_EQ(shell::find_site_root(base / "res", "/elsewhere"), base / "res" / "app");
  // No resource folder: the empty path is the candidate.
  EXPECT_EQ(shell::find_site_root(std::nullopt, nullptr), fs::path(""));
  fs::remove_all(base);
}

struct HubCase {
  std::string_view text;
  bool has_hub;
};

// The key has to match in case and stand at the top level of an object; its value is not looked
// at, so null and 2 both count. Unreadable text means no hub.
constexpr HubCase kHubCases[] = {
    {R"({"main": null})", true},
    {R"({"main": {"x": 1}})", true},
    {R"({"Main": {}})", false},
    {R"({"app-x-1": {}})", false},
    {R"([{"main": 1}])", false},
    {"not json", false},
    {"", false},
    {R"({"other": 1, "main": 2})", true},
};

TEST(WindowStateFile, OnlyAMemberNamedExactlyMainKeepsTheHubUnmaximized) {
  for (const auto& c : kHubCases)
    EXPECT_EQ(windows::window_state_has_hub(c.text), c.has_hub) << c.text;
}

TEST(WindowStateFile, RoundTripsAndSkipsUnusableRecords) {
  std::map<std::string, platform::SavedWindowState> states{
      {"main", {10, -20, 1200, 800, true, true, false, false}}};
  EXPECT_EQ(windows::parse_window_state(windows::format_window_state(states)), states);
  // Both members are dropped, one for its zero width and one for not being an object, which leaves
  // an empty map.
  auto parsed = windows::parse_window_state(
      R"({"main": {"x": 1, "y": 2, "width": 0, "height": 5}, "other": 3})");
  EXPECT_TRUE(parsed.empty());
  EXPECT_TRUE(windows::is_hub_label("main"));
  for (auto label : {"Main", "main2", "mai", "", "main "})
    EXPECT_FALSE(windows::is_hub_label(label));
}

struct FeedCase {
  std::optional<updates::UpdateConfig> config;
  std::optional<bool> choice;
  bool has_feed;
  bool effective;
};

// Without a usable feed the result is false whatever was chosen. With one, the choice overrides
// the configured flag in both directions, and no choice leaves the flag in force. The scheme must
// be in lower case, and a key of blanks counts as none.
const FeedCase kFeedCases[] = {
    {std::nullopt, true, false, false},
    {updates::UpdateConfig{"https://feed", true, "key"}, std::nullopt, true, true},
    {updates::UpdateConfig{"https://feed", true, "key"}, false, true, false},
    {updates::UpdateConfig{"https://feed", false, "key"}, true, true, true},
    {updates::UpdateConfig{"http://feed", true, "key"}, true, false, false},
    {updates::UpdateConfig{"HTTPS://feed", true, "key"}, true, false, false},
    {updates::UpdateConfig{"https://feed", true, " \t\n"}, true, false, false},
};

TEST(Updates, FeedCountsOnlyOverHttpsWithAKey) {
  for (const auto& c : kFeedCases) {
    updates::Updates u(c.config, std::nullopt, c.choice);
    EXPECT_EQ(u.endpoint().has_value(), c.has_feed);
    EXPECT_EQ(updates::updates_auto_effective(u), c.effective);
  }
  EXPECT_EQ(updates::parse_prefs(R"({"auto": false, "x": 1})"), false);
  // Anything but one clear boolean gives no preference: null, a number, a repeated member or text
  // after the object. Unknown members, as in the line above, do no harm.
  EXPECT_EQ(updates::parse_prefs(R"({"auto": null})"), std::nullopt);
  EXPECT_EQ(updates::parse_prefs(R"({"auto": true, "auto": true})"), std::nullopt);
  EXPECT_EQ(updates::parse_prefs(R"({"auto": 1})"), std::nullopt);
  EXPECT_EQ(updates::parse_prefs(R"({"auto": true} x)"), std::nullopt);
}

}  // namespace
