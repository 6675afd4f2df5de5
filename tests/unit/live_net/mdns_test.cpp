/*
 * Checks the announcing and browsing rules of the mDNS code with input tables and in-memory
 * doubles. The plain functions come first: tags and room codes, names, browse waits, and the
 * filtering and ordering of addresses. Doubles for BrowseEvents and MdnsDaemon follow, so that a
 * lookup reads scripted events and an announcement ends up in a list the test can inspect. The
 * announce steps share one slot and one daemon, so the start count and the recorded registrations
 * carry over and the order of the steps matters.
 */
#include "live/net/mdns.h"
#include "live/net/mdns_daemon.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using boost::asio::ip::make_address;
using live::net::canonical_tag;

// Absent and empty are different inputs, hence the optionals: with no room the tag decides, while
// an empty room is refused as a bad room.
struct TagCase {
  std::optional<std::string> tag;
  std::optional<std::string> room;
  std::string_view result;  // the tag, or the error text
};

TEST(CanonicalTag, FollowsTheRules) {
  // Tags of two and eight characters pass, one of three does not. "0O" has a good length but a
  // refused letter, and "A\xC3\xA9" is two characters in three bytes. A room that is present is
  // judged alone: "AB" with the seven-character "ABCD234" gives "bad room" and does not fall back
  // to the valid tag.
  const TagCase cases[] = {
      {"ab", std::nullopt, "AB"},
      {"7K2M9QXZ", std::nullopt, "7K2M9QXZ"},
      {"abc", std::nullopt, "bad tag"},
      {"7K2M9QXI", std::nullopt, "bad tag"},  // I, L, O and U are never folded
      {"0O", std::nullopt, "bad tag"},
      {std::nullopt, std::nullopt, "bad tag"},
      {"", std::nullopt, "bad tag"},
      {"A\xC3\xA9", std::nullopt, "bad tag"},
      // A room code is hashed into the tag; the code itself is never announced.
      {std::nullopt, "ABCD2345", "4MNSGAYF"},
      {std::nullopt, "abcd2345", "4MNSGAYF"},
      {"AB", "Z9Z9Z9Z9", "GJVZTB2B"},  // a valid room wins over a valid tag
      {"AB", "ABCD234", "bad room"},
      {"AB", "ABCD234O", "bad room"},
      {std::nullopt, "", "bad room"},
  };
  for (const auto& c : cases) {
    const auto got = canonical_tag(c.tag, c.room);
    // Tag and error share one column; they cannot be confused, since the error texts hold a space
    // and lower-case letters and a canonical tag has neither.
    const std::string text = got ? *got : std::string(got.error());
    EXPECT_EQ(text, c.result) << c.tag.value_or("<none>") << " / " << c.room.value_or("<none>");
  }
}

TEST(CanonicalTag, NamesAndHostNames) {
  EXPECT_EQ(live::net::full_name_of_tag("AB"), "AB._qmorvane._tcp.local.");
  // The fixed part after the tag is 22 characters long, so 2 + 22 = 24 here and 8 + 22 = 30 below.
  EXPECT_EQ(live::net::full_name_of_tag("AB").size(), 24u);
  EXPECT_EQ(live::net::full_name_of_tag("7K2M9QXZ").size(), 30u);
  // The bytes 0x00 and 0x9f show that each byte gives two lower-case hex digits, with leading
  // zeros kept.
  const std::array<std::uint8_t, 4> random{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(live::net::announcement_host_name(random), "qmorvane-009fa0ff.local.");
  // Names are compared without regard to case, which the lookup relies on when an announcer spells
  // its tag in lower case.
  EXPECT_TRUE(live::net::same_full_name("ab._qmorvane._tcp.local.", "AB._QMORVANE._TCP.LOCAL."));
  EXPECT_FALSE(live::net::same_full_name("AB._qmorvane._tcp.local.", "AC._qmorvane._tcp.local."));
}

TEST(BrowseWait, IsClamped) {
  using std::chrono::milliseconds;
  // The wait is held between 100 and 5000 ms, with 1500 ms when none is given. UINT64_MAX must
  // land on the upper bound: converted to a signed count before the clamp, it would turn negative
  // and come out as 100.
  const std::pair<std::optional<std::uint64_t>, milliseconds> cases[] = {
      {0, milliseconds(100)},
      {100, milliseconds(100)},
      {101, milliseconds(101)},
      {9000, milliseconds(5000)},
      {std::nullopt, milliseconds(1500)},
      {UINT64_MAX, milliseconds(5000)},
  };
  for (const auto& [ms, wait] : cases) EXPECT_EQ(live::net::browse_wait(ms), wait);
}

TEST(PeerAddresses, RowsAreSortedAndSkipLinkLocal) {
  // The addresses are deliberately out of order, and fe80::1 must yield no row. Every remaining
  // address becomes a row of its own that repeats the service's port and app.
  live::net::ResolvedService service{
      "AB._qmorvane._tcp.local.",
      {make_address("203.0.113.7"), make_address("192.168.1.20"), make_address("fe80::1"),
       make_address("10.0.0.5"), make_address("fd00::2")},
      4242,
      "tovarine"};
  const auto rows = live::net::rows_of(service);
  EXPECT_EQ(live::net::rows_json(rows), R"([{"addr":"10.0.0.5","port":4242,"app":"tovarine"},)"
                                        R"({"addr":"192.168.1.20","port":4242,"app":"tovarine"},)"
                                        R"({"addr":"203.0.113.7","port":4242,"app":"tovarine"},)"
                                        R"({"addr":"fd00::2","port":4242,"app":"tovarine"}])");

  // With nothing but a link-local address left, the service gives no rows at all, which is how a
  // lookup tells that a match is unusable.
  service.addresses = {make_address("fe80::1")};
  service.app.reset();
  EXPECT_TRUE(live::net::rows_of(service).empty());
  EXPECT_EQ(live::net::rows_json({}), "[]");
}

TEST(PeerAddresses, LanAddressesFilterAndOrder) {
  using boost::asio::ip::make_address_v4;
  const boost::asio::ip::address_v4 all[] = {
      make_address_v4("127.0.0.1"),    make_address_v4("169.254.10.3"),
      make_address_v4("0.0.0.0"),      make_address_v4("203.0.113.7"),
      make_address_v4("192.168.1.20"), make_address_v4("172.31.0.1"),
      make_address_v4("172.32.0.1"),   make_address_v4("10.0.0.5"),
      make_address_v4("192.168.1.20"), make_address_v4("9.9.9.9"),
  };
  EXPECT_EQ(live::net::lan_ipv4_addresses_of(all),
            (std::vector<std::string>{"10.0.0.5", "172.31.0.1", "192.168.1.20", "9.9.9.9",
                                      "172.32.0.1", "203.0.113.7"}));
  const boost::asio::ip::address_v4 local_only[] = {make_address_v4("127.0.0.1"),
                                                    make_address_v4("169.254.10.3")};
  EXPECT_TRUE(live::net::lan_ipv4_addresses_of(local_only).empty());
}

}  // namespace

namespace {

// Browse events handed out from a list, then nothing until the deadline.
class ListedEvents final : public live::net::BrowseEvents {
 public:
  explicit ListedEvents(std::vector<live::net::ResolvedService> events)
      : events_(std::move(events)) {}
  // The deadline is ignored: an exhausted list answers nullopt at once, so a lookup without a
  // match ends without waiting.
  std::optional<live::net::ResolvedService> next(std::chrono::steady_clock::time_point) override {
    if (taken_ == events_.size()) return std::nullopt;
    return events_[taken_++];
  }
  // Public so that a test can see how far a lookup read; it never passes the length of the list.
  std::size_t taken_ = 0;

 private:
  std::vector<live::net::ResolvedService> events_;
};

// A daemon that records what it is asked.
class RecordingDaemon final : public live::net::MdnsDaemon {
 public:
  std::expected<void, std::string> register_service(
      const live::net::ServiceDescription& s) override {
    // Recorded before the refusal is decided, so a refused registration is in the list too.
    registered.push_back(s);
    if (refuse) return std::unexpected(std::string("Local name collision"));
    return {};
  }
  void unregister(std::string_view) override {}
  std::expected<std::unique_ptr<live::net::BrowseEvents>, std::string> browse() override {
    return std::unexpected(std::string("unused"));
  }
  bool failed() const override { return false; }
  std::vector<live::net::ServiceDescription> registered;
  bool refuse = false;
};

TEST(MdnsLookup, FirstUsableMatchAnswers) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ListedEvents events({
      {"CD._qmorvane._tcp.local.", {make_address("10.0.0.9")}, 1, "x"},  // another tag
      {"ab._qmorvane._tcp.local.", {make_address("fe80::7")}, 2, "y"},   // link-local only
      {"AB._qmorvane._tcp.local.",
       {make_address("192.168.1.4"), make_address("10.1.1.1")},
       3,
       std::nullopt},
      {"AB._qmorvane._tcp.local.", {make_address("10.9.9.9")}, 4, "z"},
  });
  // The first event has another name, and the second matches despite its case but gives no rows,
  // so reading goes on. The third answers with its own two addresses, sorted, and its missing app
  // becomes an empty string.
  const auto rows = live::net::first_rows_for(events, "AB._qmorvane._tcp.local.", deadline);
  EXPECT_EQ(live::net::rows_json(rows),
            R"([{"addr":"10.1.1.1","port":3,"app":""},{"addr":"192.168.1.4","port":3,"app":""}])");
  EXPECT_EQ(events.taken_, 3u);  // answered at the first usable match, the rest never read

  ListedEvents none({{"CD._qmorvane._tcp.local.", {make_address("10.0.0.9")}, 1, "x"}});
  EXPECT_TRUE(live::net::first_rows_for(none, "AB._qmorvane._tcp.local.", deadline).empty());
}

TEST(MdnsLookup, AnnounceChecksAndDescribes) {
  auto daemon = std::make_shared<RecordingDaemon>();
  int starts = 0;
  // The slot is given a way to start a daemon, not a daemon, so counting the calls shows when it
  // is started and whether it is reused.
  live::net::MdnsSlot slot(
      [&]() -> std::expected<std::shared_ptr<live::net::MdnsDaemon>, std::string> {
        ++starts;
        return daemon;
      });
  const std::array<std::uint8_t, 4> random{1, 2, 3, 4};
  const live::net::Announcement ad{"AB", 4242, "tovarine"};

  auto offline = live::net::announce(slot, ad, {}, random);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "offline: no network address");
  EXPECT_EQ(starts, 0);  // no address: the daemon is not even started

  auto done = live::net::announce(slot, ad, {"10.0.0.5", "192.168.1.20"}, random);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "AB._qmorvane._tcp.local.");
  ASSERT_EQ(daemon->registered.size(), 1u);
  // Refers into the daemon's list, which grows with the next announce, so it must be read before
  // then.
  const auto& s = daemon->registered[0];
  EXPECT_EQ(s.host_name, "qmorvane-01020304.local.");
  EXPECT_EQ(s.port, 4242);
  EXPECT_EQ(s.addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
  EXPECT_EQ(s.txt, (std::vector<std::pair<std::string, std::string>>{{"app", "tovarine"}}));

  // The same daemon now refuses, and its own message comes back behind "error: ", unlike the
  // "mdns: " prefix of a daemon that could not be started.
  daemon->refuse = true;
  auto refused = live::net::announce(slot, ad, {"10.0.0.5"}, random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error: Local name collision");
  EXPECT_EQ(starts, 1);  // one daemon for the program's life

  live::net::MdnsSlot broken(
      []() -> std::expected<std::shared_ptr<live::net::MdnsDaemon>, std::string> {
        return std::unexpected(std::string("Daemon not running"));
      });
  auto no_daemon = live::net::announce(broken, ad, {"10.0.0.5"}, random);
  ASSERT_FALSE(no_daemon);
  EXPECT_EQ(no_daemon.error(), "mdns: Daemon not running");
  // A failed start leaves the slot empty.
  EXPECT_EQ(broken.existing(), nullptr);
}

}  // namespace
