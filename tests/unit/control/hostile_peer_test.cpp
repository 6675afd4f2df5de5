// Peers that try to hold, flood or confuse the control server over loopback. Each row shows the
// sound answer and that an honest request is still answered while the attack goes on.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/endpoint.h"
#include "control/server.h"
#include "control_fixture.h"

namespace {

using control_test::ControlServerTest;
using nlohmann::json;
using testing_support::RawConnection;
using testing_support::RawResponse;
using namespace std::chrono_literals;

constexpr std::string_view kMessage = R"({"jsonrpc":"2.0","id":5,"method":"a"})";

// An honest request on a fresh connection, answered within the server's own write time or not at
// all. (Waiting less would measure the machine: on a loaded one the attackers' large answers
// alone keep the server's thread busy for seconds.)
int honest_status(const ControlServerTest& server) {
  RawConnection c(server.port());
  c.set_read_timeout(30s);
  if (!c.send(server.request("POST", "/control", kMessage))) return 0;
  return c.read().status;
}

std::string error_text(std::string_view message) {
  return control::jsonrpc_error(nullptr, -32000, message).dump();
}

struct HeadCase {
  const char* what;
  std::string head;  // sent without the body it announces
  int status;
  std::string body;
};

// What the head alone decides is answered at once, before any body, and the connection closes;
// the peer never gets a 100 Continue it could answer with its body.
TEST(ControlHostilePeers, AnswersWhatTheHeadDecidesBeforeAnyBody) {
  ControlServerTest server;
  const std::string host = "Host: " + server.host() + "\r\n";
  const HeadCase cases[] = {
      {"a foreign host announcing 4 MiB, no token",
       "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 4194304\r\n\r\n", 403,
       error_text("Forbidden host")},
      {"no token, asking to continue",
       "POST /mcp HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n",
       401, error_text("A valid token is needed (Authorization: Bearer …)")},
      {"an Origin, chunked body to come",
       "POST /mcp HTTP/1.1\r\n" + host + "Origin: https://a.example\r\n" +
           "Transfer-Encoding: chunked\r\n\r\n",
       403, error_text("Requests from web pages are refused")},
      {"a body over the limit with the token",
       "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + server.token() +
           "\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n",
       413, error_text("Too large")},
      {"two Host headers, ours first",
       "POST /control HTTP/1.1\r\n" + host + "Host: evil.example\r\nAuthorization: Bearer " +
           server.token() + "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n",
       403, error_text("Forbidden host")},
  };
  for (const auto& c : cases) {
    RawConnection peer(server.port());
    peer.set_read_timeout(5s);
    ASSERT_TRUE(peer.send(c.head)) << c.what;
    const RawResponse answer = peer.read();
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    EXPECT_TRUE(peer.closed_by_peer()) << c.what;
    EXPECT_EQ(honest_status(server), 200) << c.what;
  }
  EXPECT_EQ(server.seen().size(), std::size(cases));  // the honest ones alone
}

TEST(ControlHostilePeers, AnOversizedHeadIsRefusedAndClosed) {
  ControlServerTest server;
  RawConnection peer(server.port());
  peer.set_read_timeout(5s);
  peer.send("POST /control HTTP/1.1\r\nHost: " + server.host() +
            "\r\nX-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(peer.read().status, 400);
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_EQ(honest_status(server), 200);
}

// A body framed any other way than by its length or by chunked alone cannot be told from the
// next request: refused, and the bytes after the head are never served as a request.
TEST(ControlHostilePeers, RefusesTransferEncodingsOtherThanChunked) {
  ControlServerTest server;
  const std::string smuggled = server.request("POST", "/control", kMessage);
  const std::string head = "POST /control HTTP/1.1\r\nHost: " + server.host() +
                           "\r\nAuthorization: Bearer " + server.token() +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"xchunked", head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"chunked, identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled},
      {"a malformed chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled},
      {"a second chunk size that is not hexadecimal",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nxyz\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection peer(server.port());
    peer.set_read_timeout(5s);
    ASSERT_TRUE(peer.send(c.bytes)) << c.what;
    EXPECT_EQ(peer.read().status, 400) << c.what;
    EXPECT_TRUE(peer.closed_by_peer()) << c.what;
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(honest_status(server), 200);
}

// 200 sockets from the same address trickle heads that never end, or announce a body they never
// send: the server closes those that have shown the least to make room for an honest request.
TEST(ControlHostilePeers, TricklingHeadsAndStalledBodiesDoNotLockThePortOut) {
  ControlServerTest server;
  struct Case {
    const char* what;
    std::string opening;
  };
  const Case cases[] = {
      {"heads that trickle", "POST /mcp HTTP/1.1\r\nHo"},
      {"bodies that never come, no token",
       "POST /mcp HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<RawConnection>> attackers;
    for (int i = 0; i < 200; ++i) {
      attackers.push_back(std::make_unique<RawConnection>(server.port()));
      attackers.back()->send(c.opening);
    }
    std::atomic<bool> attacking{true};
    std::thread trickle([&] {
      while (attacking) {
        for (auto& a : attackers) a->send("s");
        std::this_thread::sleep_for(200ms);
      }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(honest_status(server), 200) << c.what;
    attacking = false;
    trickle.join();
  }
}

TEST(ControlHostilePeers, AThousandConnectionsAtOnce) {
  ControlServerTest server;
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 1000; ++i) crowd.push_back(std::make_unique<RawConnection>(server.port()));
  EXPECT_EQ(honest_status(server), 200);
  crowd.clear();
  EXPECT_EQ(honest_status(server), 200);
}

// Token holders that ask for large answers and never read them hold their own connections only.
TEST(ControlHostilePeers, ClientsThatNeverReadTheirAnswers) {
  ControlServerTest server;
  std::vector<std::unique_ptr<RawConnection>> never_read;
  for (int i = 0; i < 16; ++i) {
    never_read.push_back(std::make_unique<RawConnection>(server.port()));
    const std::string big = server.request("POST", "/control", R"({"id":1,"method":"big"})");
    for (int j = 0; j < 4; ++j) never_read.back()->send(big);
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(honest_status(server), 200);
}

TEST(ControlHostilePeers, StopClosesThePortAndEveryConnection) {
  ControlServerTest server;
  const std::uint16_t port = server.port();
  RawConnection kept_alive(port);
  ASSERT_TRUE(kept_alive.send(server.request("POST", "/control", kMessage)));
  EXPECT_EQ(kept_alive.read().status, 200);
  RawConnection half_head(port);
  half_head.send("POST /control HTTP/1.1\r\n");
  RawConnection waiting(port);
  waiting.set_read_timeout(5s);
  ASSERT_TRUE(waiting.send(server.request("POST", "/control", R"({"id":1,"method":"silent"})")));
  std::this_thread::sleep_for(100ms);

  server.control().stop();
  RawConnection after(port);
  EXPECT_FALSE(after.connected());
  kept_alive.set_read_timeout(5s);
  half_head.set_read_timeout(5s);
  EXPECT_TRUE(kept_alive.closed_by_peer());
  EXPECT_TRUE(half_head.closed_by_peer());
  EXPECT_EQ(waiting.read().status, 0);
  EXPECT_EQ(server.control().replies()->waiting(), 0u);
}

// "/control" names and MCP session ids are two kinds that never stand for each other, and each
// kind is capped on its own.
TEST(ControlHostilePeers, ControlNamesAreKeptApartFromMcpSessions) {
  ControlServerTest server;
  ASSERT_EQ(honest_status(server), 200);  // makes "control:control"
  const std::string as_mcp = "Mcp-Session-Id: control:control\r\n";
  const auto on_mcp = testing_support::raw_exchange(
      server.port(), server.request("POST", "/mcp", kMessage, as_mcp));
  EXPECT_EQ(on_mcp.status, 404);
  const auto deleted =
      testing_support::raw_exchange(server.port(), server.request("DELETE", "/mcp", "", as_mcp));
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(server.seen().size(), 1u);

  std::vector<std::string> mcp;
  for (int i = 0; i < 32; ++i) mcp.push_back(server.initialize());
  for (int i = 0; i < 40; ++i) {
    const auto r = testing_support::raw_exchange(
        server.port(), server.request("POST", "/control", kMessage,
                                      "X-Quillmar-Session: n" + std::to_string(i) + "\r\n"));
    EXPECT_EQ(r.status, 200);
  }
  // The oldest names went to make room for the newest; every MCP session is still there.
  EXPECT_FALSE(server.control().drop_session("control:n0"));
  EXPECT_TRUE(server.control().drop_session("control:n39"));
  for (const auto& id : mcp) {
    const auto r = testing_support::raw_exchange(
        server.port(), server.request("POST", "/mcp", kMessage, "Mcp-Session-Id: " + id + "\r\n"));
    EXPECT_EQ(r.status, 200) << id;
  }
}

// ---- A full server closes what it has already refused first ----

// Heads without the token that announce a body are answered 401 and kept a moment so the answer
// is read: they hold nothing, so a full server closes them before an honest connection whose head
// is still on its way.
TEST(ControlHostilePeers, RefusedHeadsGoBeforeHonestRequestsWhenThePortIsFull) {
  ControlServerTest server;
  const std::string refused = "POST /mcp HTTP/1.1\r\nHost: " + server.host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  std::atomic<bool> attacking{true};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 8; ++t) {
    attackers.emplace_back([&] {
      // Each keeps its sockets open for a second, longer than they are kept after the answer,
      // and never reads what they are answered.
      std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<RawConnection>>>
          held;
      for (int i = 0; i < 2000 && attacking; ++i) {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && (held.size() >= 500 || now - held.front().first > 1s))
          held.pop_front();
        held.emplace_back(now, std::make_unique<RawConnection>(server.port()));
        held.back().second->send(refused);
        // About 500 a second in all: the port stays full, its thread is not swamped.
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  // Each honest client takes a moment between connecting and sending its request.
  constexpr int kAsked = 40;
  int answered = 0;
  for (int i = 0; i < kAsked; ++i) {
    RawConnection c(server.port());
    c.set_read_timeout(30s);
    std::this_thread::sleep_for(50ms);
    if (c.send(server.request("POST", "/control", kMessage)) && c.read().status == 200) ++answered;
  }
  attacking = false;
  for (auto& a : attackers) a.join();
  EXPECT_EQ(answered, kAsked);
}

}  // namespace
