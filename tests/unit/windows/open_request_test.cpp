/*
 * Runs windows::check_open_request against a throwaway site folder and a fixed set of allowed
 * paths. The fixture builds the site afresh for each test and removes it afterwards, and its
 * check() supplies the site root and the path lookup, so a table row holds only the app, paths and
 * search. One test expects the exact error text of a refused request, the other the slug, page,
 * search and paths of an accepted one.
 */
#include "windows/open_request.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using windows::OpenArgs;

// A site with the apps "tovarine" and "a1" (a regular file) and "nopage" (a folder only).
class OpenRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qm-open-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* app : {"tovarine", "a1"}) {
      fs::create_directories(root_ / "apps" / app);
      std::ofstream(root_ / "apps" / app / "index.html") << "<!doctype html>";
    }
    // Here index.html is itself a folder, so asking only whether the page path exists would let
    // this app through.
    fs::create_directories(root_ / "apps" / "nopage" / "index.html");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<windows::OpenRequest, std::string> check(const OpenArgs& args) {
    return windows::check_open_request(
        args, root_, [this](std::string_view p) { return allowed_.contains(std::string(p)); });
  }

  fs::path root_;
  std::set<std::string> allowed_{"/home/a/plan.dwg", "/home/a/b.dwg"};
};

TEST_F(OpenRequest, RefusesInTheOrderOfItsChecks) {
  struct Case {
    OpenArgs args;
    std::string_view error;
  };
  const std::string long_search = "?" + std::string(512, 'a');
  // Rows that break several rules pin the order: selvanor has no page, a disallowed path and a bad
  // search, and the error names the app. With two disallowed paths, the first one listed is
  // reported.
  const Case cases[] = {
      // The slug's form before the page, both before the search and the paths.
      {{"orvane", {}, "bad"}, "unknown app"},
      {{std::string(33, 'a'), {}, {}}, "unknown app"},
      {{"Tovarine", {}, {}}, "unknown app"},
      {{"", {}, {}}, "unknown app"},
      {{"to-varine", {}, {}}, "unknown app"},
      {{"../x", {}, {}}, "unknown app"},
      {{"selvanor", {{"/outside"}}, "bad"}, "unknown app selvanor"},
      {{"nopage", {}, {}}, "unknown app nopage"},
      {{"tovarine", {{"/outside"}}, "doc=7"}, "bad search"},
      {{"tovarine", {}, "?a b"}, "bad search"},
      {{"tovarine", {}, "?a#b"}, "bad search"},
      {{"tovarine", {}, "?a\\b"}, "bad search"},
      {{"tovarine", {}, "?\x7F"}, "bad search"},
      {{"tovarine", {}, "?caf\xC3\xA9"}, "bad search"},
      {{"tovarine", {}, long_search + "a"}, "bad search"},
      {{"tovarine", {{"/home/a/plan.dwg", "/outside", "/also/outside"}}, {}},
       "not_allowed: /outside"},
  };
  for (const auto& c : cases) {
    auto result = check(c.args);
    ASSERT_FALSE(result) << c.args.app;
    EXPECT_EQ(result.error(), c.error) << c.args.app;
  }
}

TEST_F(OpenRequest, AcceptsWhatPassesEveryCheck) {
  // 512 bytes with the question mark, filled with the last printable ASCII character, one below
  // the refused 0x7F.
  const std::string longest_search = "?" + std::string(511, '~');
  struct Case {
    OpenArgs args;
    std::string_view search;
  };
  const Case cases[] = {
      {{"tovarine", {}, {}}, ""},
      {{"tovarine", {}, ""}, ""},
      {{"tovarine", {}, "?"}, "?"},
      {{"a1", {}, "?doc=7&x=%20"}, "?doc=7&x=%20"},
      {{"a1", {}, longest_search}, longest_search},
  };
  for (const auto& c : cases) {
    auto result = check(c.args);
    ASSERT_TRUE(result) << c.args.app << ": " << result.error();
    EXPECT_EQ(result->slug, c.args.app);
    EXPECT_EQ(result->page, "apps/" + c.args.app + "/index.html");
    EXPECT_EQ(result->search, c.search);
  }
  auto with_paths = check({"tovarine", {{"/home/a/b.dwg", "/home/a/plan.dwg"}}, "?doc=7"});
  ASSERT_TRUE(with_paths);
  EXPECT_EQ(with_paths->paths, (std::vector<std::string>{"/home/a/b.dwg", "/home/a/plan.dwg"}));
}

}  // namespace
