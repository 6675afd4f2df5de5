#include "live/net/lan_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "live/net/lan_file_answer.h"
#include "live/net/request_head.h"
#include "net/server.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> serve_lan_connection(::net::Connection& connection,
                                           const SessionThreadHandle& handle,
                                           const LanOptions& options) {
  http::request_parser<http::empty_body> parser;
  if (co_await connection.read_head(parser)) co_return;
  connection.stream().expires_never();
  const auto head = classify_request(parser.get());
  if (!head) co_return;
  if (is_live_upgrade(*head)) {
    co_await serve_live_socket(connection, parser.get(), handle, options);
  } else {
    co_await serve_lan_file(*head, connection.stream(), handle, options);
  }
}

}  // namespace

asio::awaitable<void> accept_lan_connections(tcp::acceptor acceptor, SessionThreadHandle handle,
                                             LanOptions options) {
  if (!options.readers) options.readers = std::make_shared<asio::thread_pool>(kLanReaderThreads);
  ::net::ServerPolicy policy;
  policy.max_connections = options.max_connections;
  policy.max_per_address = options.max_per_address;
  policy.head_time = options.head_total_limit;
  policy.head_read_time = options.head_read_limit;
  policy.accept_backoff = options.accept_backoff;
  // Anyone on the network can reach the port and there is no token: only the session's members
  // are kept when room is needed.
  policy.kept_from = ::net::Shown::admitted;
  auto shared = std::make_shared<const std::pair<SessionThreadHandle, LanOptions>>(
      std::move(handle), std::move(options));
  auto server =
      ::net::Server::make(std::move(acceptor), policy, [shared](::net::Connection& connection) {
        return serve_lan_connection(connection, shared->first, shared->second);
      });
  server->start();
  // The server lives as long as this task: the session server's runtime ends both.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  server->stop();
}

LanAcceptor lan_acceptor(LanOptions options) {
  // The readers are made when a port first listens, not at start-up: nothing reads files for the
  // network before a session is hosted.
  struct Readers {
    std::once_flag made;
    std::shared_ptr<asio::thread_pool> pool;
  };
  auto readers = std::make_shared<Readers>();
  return [options, readers](tcp::acceptor acceptor, SessionThreadHandle handle) {
    LanOptions lan = options;
    if (!lan.readers) {
      std::call_once(readers->made, [&readers] {
        readers->pool = std::make_shared<asio::thread_pool>(kLanReaderThreads);
      });
      lan.readers = readers->pool;
    }
    return accept_lan_connections(std::move(acceptor), std::move(handle), std::move(lan));
  };
}

}  // namespace live::net
