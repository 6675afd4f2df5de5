/*
 * Checks the control server's own state: starting and stopping, its port range, its token and its
 * sessions. Some tests drive a bare Control with a hub that is never there; those that need
 * sessions or HTTP answers use ControlServerTest, whose hub replies.
 */
#include "control/control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_fixture.h"

namespace {

using control_test::ControlServerTest;
using control_test::free_port;
using nlohmann::json;

// Reports itself gone at once, so a request reaching it would not have to wait for a reply.
const control::Hub kNoHub = [](const control::HubRequest&, std::function<void()> unavailable) {
  unavailable();
};

TEST(ControlState, StartsOnceAndKeepsTheTokenAcrossStops) {
  const std::uint16_t first = free_port();
  control::Control control(control::ControlOptions{first});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(control.server(), (json{{"running", false}}));
  const auto started = control.start(kNoHub);
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = (*started)["port"];
  // The first port may have been taken since free_port looked, so any port of the range counts.
  EXPECT_GE(port, first);
  EXPECT_LT(port, first + control::kPortCount);
  EXPECT_EQ((*started)["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ((*started)["running"], true);
  const std::string token = (*started)["token"];
  // 43 is the length of 32 bytes in unpadded base64: 256 bits at 6 per character, rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Keys in byte order.
  EXPECT_EQ(started->dump().substr(0, 8), R"({"port":)");

  // Starting a running server changes nothing and answers the same port and token.
  EXPECT_EQ(control.start(kNoHub), started);
  EXPECT_EQ(control.server(), *started);

  // The second stop finds nothing running and must do no harm.
  control.stop();
  control.stop();
  EXPECT_EQ(control.server(), (json{{"running", false}}));
  const auto again = control.start(kNoHub);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["token"], token);
}

TEST(ControlState, NoFreePortLeavesItStopped) {
  const std::uint16_t first = free_port();
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> taken;
  // A port that someone else holds is skipped, as it is taken anyway. The vector keeps the others
  // bound until the test ends.
  for (int i = 0; i < control::kPortCount; ++i)
    if (auto l = control_test::listen_on(io, static_cast<std::uint16_t>(first + i)))
      taken.push_back(std::move(*l));
  control::Control control(control::ControlOptions{first});
  EXPECT_EQ(control.start(kNoHub), std::unexpected(std::string("no free port near 47615")));
  EXPECT_EQ(control.server(), (json{{"running", false}}));
}

TEST(ControlState, NewTokenReplacesTheRunningCopyAndEndsEverySession) {
  ControlServerTest server;
  const std::string session = server.initialize();
  ASSERT_EQ(session.size(), 32u);
  const std::string old_token = server.token();

  const std::string token = server.control().new_token();
  EXPECT_NE(token, old_token);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(server.control().server()["token"], token);
  // The old token is refused from now on.
  EXPECT_EQ(server.post("/control", {{"id", 1}, {"method", "a"}}).status, 401);

  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // Written out by hand because the fixture's request() still sends the token it got at the start.
  std::string request = "POST /mcp HTTP/1.1\r\nHost: " + server.host() +
                        "\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
                        "\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list;
  // 404 and not 401: the new token is accepted, but the session went with the old one.
  EXPECT_EQ(testing_support::raw_exchange(server.port(), request).status, 404);
}

TEST(ControlState, NewTokenWhileStoppedIsTheNextStartsToken) {
  control::Control control(control::ControlOptions{free_port()});
  const std::string token = control.new_token();
  const auto started = control.start(kNoHub);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["token"], token);
}

TEST(ControlState, DropSessionRemovesOnlyAnExistingOne) {
  control::Control stopped(control::ControlOptions{free_port()});
  EXPECT_FALSE(stopped.drop_session("control:control"));

  ControlServerTest server;
  const std::string session = server.initialize();
  EXPECT_FALSE(server.control().drop_session("nobody"));
  // An id short of its first character must not match; only the whole id does.
  EXPECT_FALSE(server.control().drop_session(session.substr(1)));
  EXPECT_TRUE(server.control().drop_session(session));
  EXPECT_FALSE(server.control().drop_session(session));

  // A "/control" name can be dropped too, and its next request makes it again.
  server.post("/control", {{"id", 1}, {"method", "a"}});
  // Dropping takes the full name with its "control:" prefix, the form in which the hub sees it.
  EXPECT_TRUE(server.control().drop_session("control:control"));
  EXPECT_EQ(server.post("/control", {{"id", 1}, {"method", "a"}}).status, 200);
}

}  // namespace
