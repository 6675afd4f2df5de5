/*
 * Covers window places from text to disk: parsing and writing their JSON, choosing which still
 * show on a monitor, loading them from a data folder, and keeping them in a windows::Suite. The
 * parsing and monitor tests are tables over plain values. The file tests share a fixture with a
 * fresh temporary folder, whose data subfolder does not exist until a test or the suite makes it.
 * The last test only queues and takes paths in memory, so it needs no folder.
 */
#include "windows/places.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "windows/suite.h"

namespace {

namespace fs = std::filesystem;
using windows::Monitor;
using windows::Place;
using windows::Places;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ParseCase {
  std::string_view text;
  std::optional<Places> places;
};

// Parsing is all or nothing: nullopt means the whole text was refused, so entry b with only an x
// discards the valid a beside it. Member order is free and an extra member is ignored, but a
// missing or repeated one is refused, as is anything but whitespace after the object. x and y take
// the signed 32-bit range, w and h the unsigned one: a width of 4294967295 is read, 4294967296 is
// refused.
const ParseCase kParseCases[] = {
    {R"({"tovarine":{"x":120,"y":80,"w":1280,"h":800,"maximized":false}})",
     Places{{"tovarine", {120, 80, 1280, 800, false}}}},
    {"{}", Places{}},
    {"{}\n\n \t\r\n", Places{}},
    {R"({"a":{"maximized":true,"h":2,"w":1,"y":-2147483648,"x":2147483647,"extra":[1]},)"
     R"("":{"x":0,"y":0,"w":4294967295,"h":0,"maximized":false}})",
     Places{{"a", {2147483647, -2147483648, 1, 2, true}}, {"", {0, 0, 4294967295u, 0, false}}}},
    {R"({"tovarine":{"x":1,"y":2,"w":3,"h":4}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":true},"b":{"x":1}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":-3,"h":4,"maximized":true}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":4294967296,"h":4,"maximized":true}})", std::nullopt},
    {R"({"a":{"x":2147483648,"y":2,"w":3,"h":4,"maximized":true}})", std::nullopt},
    {R"({"a":{"x":1.5,"y":2,"w":3,"h":4,"maximized":true}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":1}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":true,"x":5}})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":true}} {})", std::nullopt},
    {R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":true}}x)", std::nullopt},
    {R"({"a":[1,2,3,4,true]})", std::nullopt},
    {"[]", std::nullopt},
    {"", std::nullopt},
    {"{", std::nullopt},
};

TEST(Places, ReadsOnlyWholeWellFormedFiles) {
  for (const auto& c : kParseCases) EXPECT_EQ(windows::parse_places(c.text), c.places) << c.text;
}

TEST(Places, WritesCompactMembersInTheirOrderAndReadsThemBack) {
  EXPECT_EQ(windows::places_json_text({}), "{}");
  // Given with tovarine first, yet the expected text starts with selvanor: entries come out by
  // name, not in the order they were listed.
  const Places places{{"tovarine", {120, 80, 1280, 800, false}},
                      {"selvanor", {-1920, 0, 960, 600, true}}};
  const std::string text = windows::places_json_text(places);
  EXPECT_EQ(text, R"({"selvanor":{"x":-1920,"y":0,"w":960,"h":600,"maximized":true},)"
                  R"("tovarine":{"x":120,"y":80,"w":1280,"h":800,"maximized":false}})");
  EXPECT_EQ(windows::parse_places(text), places);
}

struct VisibleCase {
  Place place;
  bool kept;
};

TEST(Places, AreUsedOnlyWhenAtLeast64By32ShowsOnOneMonitor) {
  // Two monitors side by side, the second one lower.
  const Monitor monitors[] = {{0, 0, 1920, 1080}, {1920, 200, 1280, 1024}};
  // Both limits must hold on the same monitor. At -736,-468 a size of 800 x 500 ends at 64,32,
  // just enough; one pixel further left or up is too little. On the second monitor, which starts
  // at row 200, a place at row 100 needs a height of 132 to show 32 rows. The last two rows use
  // the extreme values: 2147483647 + 4294967295 is 6442450942, so right and bottom edges need more
  // than 32 bits.
  const VisibleCase cases[] = {
      {{100, 100, 800, 500, false}, true},
      {{-736, -468, 800, 500, true}, true},  // exactly the top-left 64 x 32 of the first monitor
      {{-737, -468, 800, 500, true}, false},
      {{-736, -469, 800, 500, true}, false},
      {{3200 - 64, 1000, 800, 500, false}, true},  // only on the second monitor
      {{3200, 200, 800, 500, false}, false},
      {{2000, 100, 800, 132, false}, true},  // reaches 32 rows into the second monitor
      {{2000, 100, 800, 131, false}, false},
      {{100, 100, 100, 100, false}, true},
      {{1900, 100, 100, 100, false}, false},  // 20 wide on one, 80 on the other but 0 rows there
      {{100, 100, 63, 1000, false}, false},
      {{2147483647, 2147483647, 4294967295u, 4294967295u, false}, false},
      {{-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u, true}, true},
  };
  for (const auto& c : cases) {
    auto kept = windows::rect_visible_on_monitors(c.place, monitors);
    EXPECT_EQ(kept.has_value(), c.kept) << c.place.x << "," << c.place.y;
    // A place that passes comes back as it was, not clipped or moved onto the monitor.
    if (kept) {
      EXPECT_EQ(*kept, c.place);
    }
  }
  EXPECT_FALSE(windows::rect_visible_on_monitors(Place{0, 0, 800, 600, false}, {}));
  EXPECT_FALSE(windows::rect_visible_on_monitors(std::nullopt, monitors));
}

class PlacesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-places-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlacesFile, LoadKeepsThePathWhenTheFileIsMissingOrUnusable) {
  EXPECT_FALSE(windows::load_places(std::nullopt).places_path);

  // The path is returned even though neither folder nor file exists, so that a later store knows
  // where to write.
  auto missing = windows::load_places(dir_ / "data");
  EXPECT_EQ(missing.places_path, dir_ / "data" / "places.json");
  EXPECT_TRUE(missing.places.empty());

  fs::create_directories(dir_ / "data");
  // This entry lacks "maximized", so the parser refuses the file and the load yields an empty map
  // instead of an error.
  std::ofstream(dir_ / "data" / "places.json") << R"({"a":{"x":1,"y":2,"w":3,"h":4}})";
  auto bad = windows::load_places(dir_ / "data");
  EXPECT_EQ(bad.places_path, dir_ / "data" / "places.json");
  EXPECT_TRUE(bad.places.empty());

  // Opening truncates the refused text, and the temporary stream closes at the end of the
  // statement, so the load below sees the complete file.
  std::ofstream(dir_ / "data" / "places.json")
      << R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":false}})"
      << "\n";
  EXPECT_EQ(windows::load_places(dir_ / "data").places, (Places{{"a", {1, 2, 3, 4, false}}}));
}

TEST_F(PlacesFile, StoreWritesTheWholeMapAndMovesOnlyInMemory) {
  const fs::path file = dir_ / "data" / "places.json";
  windows::Suite suite(dir_, file, Places{{"selvanor", {5, 6, 1000, 700, false}}}, true);

  suite.remember_place("tovarine", {1, 2, 1100, 800, false});
  EXPECT_FALSE(fs::exists(file));  // moves and resizes never write
  EXPECT_EQ(suite.saved_place("tovarine"), (Place{1, 2, 1100, 800, false}));

  // This replaces the remembered tovarine and writes selvanor too, which came only from the
  // constructor. The data folder is created on the way.
  suite.store_place("tovarine", {10, 20, 1280, 800, true});
  EXPECT_EQ(read_file(file), R"({"selvanor":{"x":5,"y":6,"w":1000,"h":700,"maximized":false},)"
                             R"("tovarine":{"x":10,"y":20,"w":1280,"h":800,"maximized":true}})");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PlacesFile, StoreWhereNothingCanBeWrittenStillRemembers) {
  // A data "folder" that is a file: no rights can make it writable.
  std::ofstream(dir_ / "data") << "";
  windows::Suite suite(dir_, dir_ / "data" / "places.json", {}, true);
  // The write cannot succeed, so the place read back below can only come from memory.
  suite.store_place("tovarine", {10, 20, 1280, 800, false});
  EXPECT_EQ(suite.saved_place("tovarine"), (Place{10, 20, 1280, 800, false}));
}

TEST(SuitePaths, AreTakenOnceAndReplacedByANewerList) {
  windows::Suite suite("/site", std::nullopt, {}, true);
  suite.queue_paths("app-a-1", {"/x"});
  // A second list for the same key replaces the first instead of adding to it, so "/x" is gone.
  // Taking removes the entry, after which the key answers like one that was never queued.
  suite.queue_paths("app-a-1", {"/y", "/z"});
  EXPECT_EQ(suite.take_paths("app-a-1"), (std::vector<std::string>{"/y", "/z"}));
  EXPECT_EQ(suite.take_paths("app-a-1"), std::nullopt);
  EXPECT_EQ(suite.take_paths("app-b-2"), std::nullopt);
}

}  // namespace
