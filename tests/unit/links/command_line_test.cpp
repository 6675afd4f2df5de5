/*
 * Checks what is picked out of the command line besides files: join links and the apps to start.
 * Both collectors scan all arguments, ignore what does not match exactly and return each match
 * once, in order of first appearance. The single-item checks for links and app slugs are tested
 * directly as well.
 */
#include "links/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// The shortest and longest accepted secrets, 22 and 43 characters. The longer one includes "-" and
// "_", the two accepted signs besides letters and digits.
const std::string kSecret22 = "abcdefghijklmnopqrstuv";
const std::string kSecret43 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij-_01234";

struct LinkCase {
  std::string argument;
  bool taken;
};

TEST(JoinLinks, FollowTheGrammar) {
  const std::string base = "qmorvane://join/ABCD2345";
  // The code has exactly eight characters, upper-case letters or digits without I, L, O and U. One
  // slash may stand before "#", two may not. Secrets of 21 and 44 characters miss the limits by
  // one. Scheme and host must be lower case, and a space at either end refuses the link.
  const LinkCase cases[] = {
      {base + "#" + kSecret22, true},
      {base + "/#" + kSecret22, true},
      {base + "#" + kSecret43, true},
      {"qmorvane://join/0123456789ABCDEFGHJKMNPQRSTVWXYZ#" + kSecret22, false},
      {"qmorvane://join/VWXYZ789#" + kSecret22, true},
      {"qmorvane://join/abcd2345#" + kSecret22, false},
      {"qmorvane://join/ABCD234I#" + kSecret22, false},
      {"qmorvane://join/ABCD234L#" + kSecret22, false},
      {"qmorvane://join/ABCD234O#" + kSecret22, false},
      {"qmorvane://join/ABCD234U#" + kSecret22, false},
      {"qmorvane://join/ABCD234#" + kSecret22, false},
      {"qmorvane://join/ABCD23456#" + kSecret22, false},
      {base + "//#" + kSecret22, false},
      {base + "#" + kSecret22.substr(1), false},
      {base + "#" + kSecret43 + "x", false},
      {base + "#" + kSecret22 + "+", false},
      {base + "#" + kSecret22 + "=", false},
      {base + "#" + kSecret22 + ".", false},
      {base + "#" + kSecret22 + "#", false},
      {base + "#" + kSecret22 + " ", false},
      {base + kSecret22, false},
      {base, false},
      {"QMORVANE://join/ABCD2345#" + kSecret22, false},
      {"qmorvane://Join/ABCD2345#" + kSecret22, false},
      {" " + base + "#" + kSecret22, false},
      {"qmorvane://join/", false},
      {"qmorvane://join", false},
  };
  for (const auto& c : cases) EXPECT_EQ(links::is_join_link(c.argument), c.taken) << c.argument;
}

TEST(JoinLinks, AreCollectedOnceEachInArgumentOrderAsTyped) {
  const std::string a = "qmorvane://join/ABCD2345#" + kSecret22;
  // The optional slash before "#" must survive in the result, because links are returned as typed
  // and not in a common form.
  const std::string b = "qmorvane://join/ZZZZ9999/#" + kSecret43;
  EXPECT_EQ(links::collect_join_links({b, "--app=tovarine", a, "/home/x.dwg", b, a, "bad"}),
            (Args{b, a}));
  EXPECT_TRUE(links::collect_join_links({"--verbose", "-x"}).empty());
}

TEST(LaunchApps, AreTheKnownSlugsOfAppOptionsOnceEach) {
  struct Case {
    Args args;
    Args slugs;
  };
  // The slug must follow "--app=" in the same argument, so "--app" and "tovarine" as two arguments
  // select nothing. Case, spaces and extra text count too: "--app=selvanor=1" asks for the unknown
  // slug "selvanor=1". Unknown slugs are dropped without affecting the others.
  const Case cases[] = {
      {{"--app=quillmar", "--app=quillmar", "--app=tovarine"}, {"quillmar", "tovarine"}},
      {{"--app=brackwyn", "x", "--app=fenlorin", "--app=brackwyn"}, {"brackwyn", "fenlorin"}},
      {{"--app=Quillmar", "--app=", "--app", "tovarine", "--app=orvane"}, {}},
      {{"--APP=tovarine", "-app=tovarine", "--app=tovarine ", "--app= tovarine"}, {}},
      {{"--app=selvanor=1", "--app=sheets"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(links::collect_launch_apps(c.args), c.slugs);
  // Running over the list itself keeps a newly added slug covered without a change here.
  for (auto slug : links::kAppSlugs) EXPECT_TRUE(links::is_app_slug(slug)) << slug;
  EXPECT_FALSE(links::is_app_slug("orvane"));
  EXPECT_FALSE(links::is_app_slug("Tovarine"));
}

}  // namespace
