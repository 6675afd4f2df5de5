#pragma once

// The client side of a live WebSocket (ws or wss), shared by join connections and the relay link.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "live/msg/bytes.h"

namespace live::net {

// How long the closing handshake may take before the socket is simply closed.
inline constexpr std::chrono::seconds kCloseHandshakeLimit{5};

struct ConnectOptions {
  // When the whole connect (resolve, TCP, TLS, WebSocket handshake) must have finished.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The roots a wss certificate must chain to; none means the system's trusted roots. Peer and
  // host-name verification are on either way.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// One connected client WebSocket. Reads and writes of one socket must come from one strand; one
// read and one write may be in flight at once.
class LiveSocket {
 public:
  using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  // Asio's TLS stream rather than Beast's wrapper: with the latter clang finds two equally good
  // teardown functions for the WebSocket's close.
  using Secure =
      boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  explicit LiveSocket(std::unique_ptr<Plain> ws) : ws_(std::move(ws)) {}
  LiveSocket(std::unique_ptr<Secure> ws, std::shared_ptr<boost::asio::ssl::context> tls)
      : ws_(std::move(ws)), tls_(std::move(tls)) {}

  bool secure() const { return std::holds_alternative<std::unique_ptr<Secure>>(ws_); }
  void set_no_delay();
  // A socket that receives nothing for `limit` (a ping goes out halfway) fails its read.
  void set_idle_limit(std::chrono::milliseconds limit);

  // One whole message into `buffer`; `binary` tells binary from text afterwards.
  boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer);
  bool binary() const;
  // The close frame's code (0 when it had none) and reason, after a read ended with `closed`.
  boost::beast::websocket::close_reason close_reason() const;

  boost::asio::awaitable<boost::system::error_code> write_binary(ByteView bytes);
  boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text);
  // Sends a close frame without a code and waits (boundedly) for the peer's answer.
  boost::asio::awaitable<void> close();
  // Closes the TCP socket at once; pending operations end with an error.
  void abort();

 private:
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer buffer,
                                                          bool binary);

  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // must outlive the TLS stream
};

// A TLS client context trusting the system's roots, with peer verification on.
std::shared_ptr<boost::asio::ssl::context> system_tls_context();

// Connects to a ws:// or wss:// URL. The error is a text describing the failure.
boost::asio::awaitable<std::expected<LiveSocket, std::string>> connect_live_socket(
    std::string url, ConnectOptions options = {});

}  // namespace live::net
