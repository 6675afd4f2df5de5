/*
 * Runs a table of addresses through parse_join_url, which takes either a direct ws address ending
 * in /live or a relay join address on the site named by the base. It then calls is_site_relay_url
 * directly, where the caller also names the role that the path must carry.
 */
#include "live/net/address_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using live::net::is_site_relay_url;
using live::net::parse_join_url;

constexpr std::string_view kBase = "https://site.test";

struct JoinCase {
  std::string url;
  std::string_view base;
  bool accepted;
};

// The suffix adds four characters, so the hosts are 64 and 65 long, one on each side of the
// longest host taken. It also puts a hyphen and a dot into an accepted host.
const std::string k64 = std::string(60, 'a') + "-b.c";
const std::string k65 = std::string(61, 'a') + "-b.c";

TEST(JoinUrl, FollowsTheTable) {
  // Ports run from 1 to 65535 and may carry a leading plus, but a plus alone is refused. The
  // twenty-digit port does not fit in 64 bits, so it must fail and not wrap into range. A relay
  // code is exactly eight symbols with nothing after it.
  const JoinCase cases[] = {
      {"ws://192.168.1.20:41234/live", kBase, true},
      {"ws://studio-pc.local:8080/live", kBase, true},
      {"ws://[fe80::1]:9000/live", kBase, true},
      {"ws://[::1]:+9000/live", kBase, true},
      {"ws://h:1/live", kBase, true},
      {"ws://h:65535/live", kBase, true},
      {"ws://h/live", kBase, false},        // no port
      {"ws://h:0/live", kBase, false},      // port 0
      {"ws://h:65536/live", kBase, false},  // too large
      {"ws://h:99999999999999999999/live", kBase, false},
      {"ws://h:+/live", kBase, false},
      {"ws://h:-1/live", kBase, false},
      {"ws://h:/live", kBase, false},
      {"ws://h:80/live/", kBase, false},  // trailing slash
      {"ws://h:80/other", kBase, false},
      {"ws://my_host:80/live", kBase, false},  // underscore
      {"ws://[nonsense]:80/live", kBase, false},
      {"ws://:80/live", kBase, false},  // empty host
      {"ws:///live", kBase, false},
      {"ws://" + k64 + ":80/live", kBase, true},
      {"ws://" + k65 + ":80/live", kBase, false},  // falls to the relay check
      {"wss://site.test/live/relay/join/ABCDEFGH", kBase, true},
      {"wss://site.test/live/relay/join/0123XYZV", kBase, true},
      {"wss://site.test/live/relay/join/abcdefgh", kBase, false},
      {"wss://site.test/live/relay/join/ABCDEFGH/", kBase, false},
      {"wss://site.test/live/relay/join/ABCDEFGHJ", kBase, false},
      {"wss://site.test/live/relay/join/ABCDEFGI", kBase, false},  // I is not a code symbol
      {"wss://site.test/live/relay/host/ABCDEFGH", kBase, false},
      {"wss://other.test/live/relay/join/ABCDEFGH", kBase, false},
      {"wss://site.test/live/relay/join/ABCDEFGH", "ftp://site.test", false},
      {"ws://site.test/live/relay/join/ABCDEFGH", "http://site.test", false},
      {"http://192.168.1.20:80/live", kBase, false},
      {"", kBase, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_join_url(c.url, c.base), c.accepted) << c.url;
}

TEST(RelayUrl, TakesTheRoleAndTheSchemeOfTheBase) {
  EXPECT_TRUE(is_site_relay_url("wss://site.test/live/relay/host/ABCDEFGH", kBase, "host"));
  // The address is well formed, so the role alone decides here.
  EXPECT_FALSE(is_site_relay_url("wss://site.test/live/relay/join/ABCDEFGH", kBase, "host"));
  EXPECT_TRUE(
      is_site_relay_url("ws://127.0.0.1:8/live/relay/host/ABCDEFGH", "http://127.0.0.1:8", "host"));
  // A base without a scheme matches nothing, even when its host is the one in the address.
  EXPECT_FALSE(is_site_relay_url("wss://site.test/live/relay/host/ABCDEFGH", "site.test", "host"));
}

}  // namespace
