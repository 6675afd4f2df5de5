/*
 * Checks the updater's settings and feed input: the configuration object, the stored
 * automatic-update choice, the one-check-at-a-time slot, version comparison and the feed parser.
 * Most tests walk a table of inputs with the expected value or error text. The choice tests work
 * on a real file in a temporary folder and compare its exact bytes with the status reply. The feed
 * tests build JSON text from small helpers, so that a case can spoil one field and leave the rest
 * valid.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../support/text_files.h"
#include "error_of.h"
#include "updates/feed.h"
#include "updates/semver.h"
#include "updates/update_config.h"
#include "updates/updates.h"
#include "util/strict_json.h"

namespace {

namespace fs = std::filesystem;
using updates::UpdateConfig;

struct ConfigCase {
  std::string_view json;
  // none: the value is refused; a none inside: no update configuration.
  std::optional<std::optional<UpdateConfig>> expected;
};

// An absent member takes its default, but a null one is refused, as is 1 for a boolean. A null
// document is accepted as no configuration, and unknown members such as "more" are ignored.
const ConfigCase kConfigCases[] = {
    {"null", std::optional<UpdateConfig>{}},
    {"{}", UpdateConfig{}},
    {R"({"endpoint": "https://f", "auto": true, "pubkey": "k", "more": [1]})",
     UpdateConfig{"https://f", true, "k"}},
    {R"({"auto": false})", UpdateConfig{}},
    {R"({"endpoint": null})", std::nullopt},
    {R"({"auto": 1})", std::nullopt},
    {R"({"auto": null})", std::nullopt},
    {R"({"pubkey": 5})", std::nullopt},
    {R"("https://f")", std::nullopt},
    {"[]", std::nullopt},
};

TEST(ReadUpdateConfig, FollowsTheTable) {
  for (const auto& c : kConfigCases) {
    auto got = updates::read_update_config(nlohmann::json::parse(c.json));
    // Looks at the outer optional alone; an accepted null has an empty inner one and goes on to
    // the comparison below.
    if (!c.expected) {
      EXPECT_FALSE(got) << c.json;
      continue;
    }
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, *c.expected) << c.json;
  }
}

class ChoiceFile : public ::testing::Test {
 protected:
  // Declared before file, which is built from it. Neither folder nor nested exists when a test
  // starts, so a successful write has to create both.
  fs::path folder = fs::temp_directory_path() / ("qm-updates-" + std::to_string(::getpid()));
  fs::path file = folder / "nested" / "updates.json";
  void TearDown() override { fs::remove_all(folder); }
};

TEST_F(ChoiceFile, SetAutoWritesTheCompactRecordAndWinsOverTheDefault) {
  UpdateConfig feed{"https://feed", false, "key"};
  updates::Updates up(feed, file, std::nullopt);
  // No choice has been made yet, so auto comes from the configuration.
  EXPECT_EQ(updates::updates_status_reply(up), R"({"available":true,"auto":false})");
  up.set_choice(true);
  EXPECT_EQ(testing_support::read_text(file), R"({"auto":true})");
  EXPECT_EQ(updates::updates_status_reply(up), R"({"available":true,"auto":true})");
  up.set_choice(false);
  EXPECT_EQ(testing_support::read_text(file), R"({"auto":false})");
  EXPECT_EQ(updates::read_prefs(file), false);
  // Only the file itself is left: the temporary file went by rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ChoiceFile, WithoutAFeedTheChoiceIsStillWrittenButNothingIsAvailable) {
  // The endpoint is http, not https, which makes the feed unavailable. The reply then gives auto
  // as false, although the configuration and the choice both say true.
  updates::Updates up(UpdateConfig{"http://feed", true, "key"}, file, std::nullopt);
  up.set_choice(true);
  EXPECT_EQ(testing_support::read_text(file), R"({"auto":true})");
  EXPECT_EQ(updates::updates_status_reply(up), R"({"available":false,"auto":false})");
}

TEST_F(ChoiceFile, AFailedWriteKeepsTheChoiceInMemory) {
  fs::create_directories(folder);
  // A plain file in the folder's place makes the write fail whatever the user's permissions, root
  // included.
  testing_support::write_text(folder / "nested", "a file where the folder should be");
  updates::Updates up(UpdateConfig{"https://feed", false, "key"}, file, std::nullopt);
  up.set_choice(true);
  EXPECT_EQ(up.choice(), true);
  EXPECT_FALSE(fs::exists(file));
}

TEST(UpdatesBusy, OneCheckAtATimeUntilItsSlotGoes) {
  updates::Updates up(UpdateConfig{"https://feed", false, "key"}, std::nullopt, std::nullopt);
  {
    auto first = up.begin_check();
    ASSERT_TRUE(first);
    EXPECT_FALSE(up.begin_check());
    // The slot now belongs to moved, which holds it until the closing brace; the last begin_check
    // succeeds because that destructor has run.
    auto moved = std::move(*first);
    first.reset();  // a moved-from slot frees nothing
    EXPECT_FALSE(up.begin_check());
  }
  EXPECT_TRUE(up.begin_check());
}

struct VersionCase {
  std::string_view running;
  std::string_view offered;
  bool differs;
};

// The question is whether the versions differ, not which is newer. Build metadata counts here,
// although semantic version precedence ignores it. An offered text that is no semantic version,
// such as v0.4.0 or 0.4, counts as different. The last row uses 2^64 - 1, the largest 64-bit
// number.
constexpr VersionCase kVersionCases[] = {
    {"0.4.0", "0.4.0", false},
    {"0.4.0", "0.4.1", true},
    {"0.4.0", "0.3.9", true},  // a lower version is offered too
    {"0.4.0", "0.4.0-rc.1", true},
    {"0.4.0-rc.1", "0.4.0-rc.1", false},
    {"0.4.0", "0.4.0+build.7", true},
    {"0.4.0+build.7", "0.4.0+build.7", false},
    {"1.0.0-alpha", "1.0.0-alpha.1", true},
    {"0.4.0", "v0.4.0", true},
    {"0.4.0", "0.4", true},
    {"0.4.0", "0.04.0", true},
    {"18446744073709551615.0.0", "18446744073709551615.0.0", false},
};

TEST(VersionDiffers, ComparesEverySemanticPart) {
  for (const auto& c : kVersionCases)
    EXPECT_EQ(updates::version_differs(c.running, c.offered), c.differs)
        << c.running << " / " << c.offered;
}

TEST(ParseSemver, RefusesWhatIsNotASemanticVersion) {
  // The last text is 2^64, one past what a 64-bit part can hold. A leading zero is refused in a
  // numeric pre-release part, as in 1.2.3-01, but the build part 00 below is accepted.
  for (std::string_view text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.03", "1.2.3-", "1.2.3+",
                                "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+b..c", " 1.2.3",
                                "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"})
    EXPECT_FALSE(updates::parse_semver(text)) << text;
  auto v = updates::parse_semver("1.20.3-rc.0+00.x-y");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (updates::SemVer{1, 20, 3, "rc.0", "00.x-y"}));
}

constexpr std::string_view kSha =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string feed_with(std::string_view package) {
  return std::string(R"({"version": "0.5.0", "notes": "n", "packages": {"linux-x86_64": )") +
         std::string(package) + "}}";
}

// The size goes in without quotes, so a case can pass -1 or 1.5 as a JSON number; the sha is
// quoted here.
std::string package_with(std::string_view size, std::string_view sha) {
  return std::string(R"({"url": "https://h/p", "size": )") + std::string(size) +
         R"(, "sha256": ")" + std::string(sha) + R"(", "sig": "s"})";
}

struct FeedCase {
  std::string text;
  std::string_view error;  // empty: accepted
};

TEST(ParseFeed, ReadsStrictlyAndBoundsWhatItTakes) {
  // Where a case has several faults, the text shows which is reported first: a package with just a
  // size is refused for its url, and the oversized run of spaces for its length before its syntax.
  // A repeated member is refused even with equal values, while missing notes and unknown members
  // are accepted. The size 2147483649 is 2^31 + 1, and the two bad hashes have 62 digits and a
  // non-hex g.
  const FeedCase cases[] = {
      {feed_with(package_with("10", kSha)), ""},
      {R"({"version": "0.5.0", "packages": {}, "later": {"x": 1}})", ""},
      {"not json", "the feed is not a JSON object"},
      {"[]", "the feed is not a JSON object"},
      {R"({"version": "0.5.0", "version": "0.5.0", "packages": {}})",
       "the feed is not a JSON object"},
      {R"({"version": "0.5", "packages": {}})", "the feed has no semantic version"},
      {R"({"version": 5, "packages": {}})", "the feed has no semantic version"},
      {R"({"version": "0.5.0", "notes": 1, "packages": {}})", "the feed's notes are not text"},
      {R"({"version": "0.5.0"})", "the feed has no packages"},
      {feed_with(package_with("0", kSha)), "the package for linux-x86_64 has a size out of range"},
      {feed_with(package_with("-1", kSha)), "the package for linux-x86_64 has no size"},
      {feed_with(package_with("1.5", kSha)), "the package for linux-x86_64 has no size"},
      {feed_with(package_with("2147483649", kSha)),
       "the package for linux-x86_64 has a size out of range"},
      {feed_with(package_with("10", kSha.substr(2))),
       "the package for linux-x86_64 has a malformed sha256"},
      {feed_with(package_with("10", std::string(kSha.substr(1)) + "g")),
       "the package for linux-x86_64 has a malformed sha256"},
      {feed_with(R"({"size": 1})"), "the package for linux-x86_64 has no url"},
      {feed_with(R"({"url": "https://h/p", "size": 1, "sha256": ")" + std::string(kSha) +
                 R"(", "sig": ")" + std::string(5000, 's') + R"("})"),
       "the package for linux-x86_64 has an oversized sig"},
      {std::string(updates::kMaxFeedBytes + 1, ' '), "the feed is too large"},
  };
  for (const auto& c : cases) {
    auto feed = updates::parse_feed(c.text);
    if (c.error.empty())
      EXPECT_TRUE(feed) << c.text << ": " << feed.error();
    else
      EXPECT_EQ(error_of(feed), c.error) << c.text.substr(0, 200);
  }
  auto feed = updates::parse_feed(feed_with(package_with("10", kSha)));
  ASSERT_TRUE(feed);
  // Byte 1 of the hash comes from the third and fourth digits of kSha, "11", which shows that the
  // hex was decoded in order.
  const auto& p = feed->packages.at("linux-x86_64");
  EXPECT_EQ(p.size, 10u);
  EXPECT_EQ(p.sha256[1], 0x11);
  EXPECT_EQ(feed->notes, "n");
}

}  // namespace
