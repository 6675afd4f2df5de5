// Every socket the shell connects is close-on-exec from its first moment, whoever connects it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "../../support/descriptors.h"
#include "../../support/fake_site.h"
#include "live/net/live_socket.h"
#include "net/http_client.h"
#include "net/sockets.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using testing_support::close_on_exec;

// Connects through net::connect on a loop of its own and answers the error and the stream.
std::pair<beast::error_code, tcp::endpoint> connect_to(
    asio::io_context& io, beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints) {
  tcp::resolver::results_type results;
  std::vector<tcp::endpoint> copy = endpoints;
  results = tcp::resolver::results_type::create(copy.begin(), copy.end(), "127.0.0.1", "");
  std::pair<beast::error_code, tcp::endpoint> outcome;
  asio::co_spawn(io, net::connect(stream, results),
                 [&](std::exception_ptr, std::tuple<beast::error_code, tcp::endpoint> r) {
                   outcome = {std::get<0>(r), std::get<1>(r)};
                 });
  io.run();
  io.restart();
  return outcome;
}

TEST(Sockets, ConnectsTheFirstEndpointThatTakesItWithACloseOnExecSocket) {
  asio::io_context io;
  tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A port that was free a moment ago refuses.
  tcp::endpoint refused;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = gone.local_endpoint();
  }

  beast::tcp_stream stream(io);
  const auto [ec, endpoint] = connect_to(io, stream, {refused, open.local_endpoint()});
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(endpoint, open.local_endpoint());
  EXPECT_TRUE(close_on_exec(stream.socket().native_handle()));

  beast::tcp_stream failed(io);
  const auto [none, nowhere] = connect_to(io, failed, {refused});
  EXPECT_EQ(none, asio::error::connection_refused);
  EXPECT_FALSE(failed.socket().is_open());
}

TEST(Sockets, TheHttpClientsConnectionIsCloseOnExec) {
  std::uint16_t port = 0;
  std::vector<bool> seen;
  fake_site::Server server([&](const fake_site::Seen&) {
    // The client's end of this very request is open in this process now.
    for (int fd : testing_support::sockets_connected_to(port)) seen.push_back(close_on_exec(fd));
    return fake_site::Reply{204, {}, ""};
  });
  port = static_cast<std::uint16_t>(
      std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)));
  const auto answer = net::perform({"GET", server.base_url() + "/"}, {});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen, std::vector<bool>(seen.size(), true));
}

TEST(Sockets, ALiveSocketsConnectionIsCloseOnExec) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<bool> seen;
  // The peer takes the connection and, while the client waits for its handshake, looks at the
  // client's end, then hangs up.
  acceptor.async_accept([&](beast::error_code ec, tcp::socket peer) {
    if (ec) return;
    for (int fd : testing_support::sockets_connected_to(port)) seen.push_back(close_on_exec(fd));
    peer.close(ec);
  });
  live::net::ConnectOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/live";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await live::net::connect_live_socket(url, options);
      },
      asio::detached);
  io.run();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen, std::vector<bool>(seen.size(), true));
}

}  // namespace
