/*
 * Opens a client WebSocket from a ws or wss URL and gives the later code one interface over both
 * kinds of stream. The URL is first split into its parts; connecting then resolves, dials, does
 * the TLS handshake for wss, and finally the WebSocket handshake, stopping with an error text at
 * the first step that fails. A connected socket holds either the plain or the TLS stream in one
 * variant, and its methods pick the branch on each call. No idle limit applies until one is set
 * after connecting.
 */
#include "live/net/live_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "net/sockets.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Failures come back as an error code in the tuple, not as exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNoAddress = "could not resolve to any address";

struct Target {
  bool secure = false;
  std::string host;           // for the resolver and the certificate check (no brackets)
  bool host_is_name = false;  // only names go out as the TLS server name
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string resource;     // path and query
};

// Every later step relies on this having filled host, port and resource. A wss URL without port or
// path gives port "443" and resource "/".
std::expected<Target, std::string> parse_target(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("URL error: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    t.secure = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return std::unexpected(std::string("URL error: URL scheme not supported"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(std::string("URL error: no host name in the URL"));
  }
  // Address literals are rewritten from their parsed form, so an IPv6 host loses the brackets that
  // the resolver and the certificate check must not see; `host_header` keeps them.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      t.host_is_name = true;
      break;
    default:
      return std::unexpected(std::string("URL error: unsupported host"));
  }
  if (u.has_port()) {
    // The parser reports 0 for an empty port and for one beyond 16 bits, so ":", ":0" and ":70000"
    // all end here.
    if (u.port_number() == 0) return std::unexpected(std::string("URL error: invalid port"));
    t.port = std::to_string(u.port_number());
  } else {
    t.port = t.secure ? "443" : "80";
  }
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  // A query without a path still gets the slash: "?a=1" becomes "/?a=1".
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// Must run before the handshake, since the decorator is applied while the upgrade request is
// built.
template <class Ws>
void apply_client_settings(Ws& ws) {
  // The opening handshake carries no header beyond what the protocol needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

// Called after the opening handshake. The TCP stream's own deadline must go, or the one set for
// connecting would cut off later reads; from here the handshake timeout bounds only the closing
// handshake.
template <class Ws>
void arm_close_limit(Ws& ws) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

// `f` must return the same type for both stream kinds.
template <class F>
decltype(auto) visit_ws(auto& variant, F&& f) {
  return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, variant);
}

}  // namespace

std::shared_ptr<asio::ssl::context> system_tls_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

void LiveSocket::set_no_delay() {
  error_code ignored;
  visit_ws(ws_, [&](auto& ws) {
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  });
}

// Reads one whole message and appends it to `buffer`, so the caller empties the buffer between
// messages.
asio::awaitable<error_code> LiveSocket::read(beast::flat_buffer& buffer) {
  if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&ws_)) {
    auto [ec, n] = co_await (*plain)->async_read(buffer, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await std::get<std::unique_ptr<Secure>>(ws_)->async_read(buffer, kTuple);
  co_return ec;
}

// Describes the message last read.
bool LiveSocket::binary() const {
  return visit_ws(ws_, [](auto& ws) { return ws.got_binary(); });
}

websocket::close_reason LiveSocket::close_reason() const {
  return visit_ws(ws_, [](auto& ws) { return ws.reason(); });
}

// The text or binary mode is a setting of the stream, so it is set before each write. One write
// must finish before the next starts, and the bytes must stay alive until then.
asio::awaitable<error_code> LiveSocket::write(asio::const_buffer buffer, bool binary) {
  if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&ws_)) {
    (*plain)->binary(binary);
    auto [ec, n] = co_await (*plain)->async_write(buffer, kTuple);
    co_return ec;
  }
  auto& secure = std::get<std::unique_ptr<Secure>>(ws_);
  secure->binary(binary);
  auto [ec, n] = co_await secure->async_write(buffer, kTuple);
  co_return ec;
}

asio::awaitable<error_code> LiveSocket::write_binary(ByteView bytes) {
  return write(asio::buffer(bytes.data(), bytes.size()), true);
}

asio::awaitable<error_code> LiveSocket::write_text(std::string_view text) {
  return write(asio::buffer(text.data(), text.size()), false);
}

// The close frame carries no code. The result is dropped; a peer that never answers is given up
// after the handshake timeout.
asio::awaitable<void> LiveSocket::close() {
  if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&ws_)) {
    co_await (*plain)->async_close(websocket::close_code::none, kTuple);
  } else {
    co_await std::get<std::unique_ptr<Secure>>(ws_)->async_close(websocket::close_code::none,
                                                                 kTuple);
  }
}

// The option replaces all three settings at once, so the close limit is repeated here. Pings go
// out at half the limit: with 20 s, after 10 s of silence.
void LiveSocket::set_idle_limit(std::chrono::milliseconds limit) {
  visit_ws(ws_, [&](auto& ws) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseHandshakeLimit;
    limits.idle_timeout = limit;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  });
}

// Closes the TCP socket without a close frame; pending reads and writes then fail.
void LiveSocket::abort() {
  error_code ignored;
  visit_ws(ws_, [&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
}

asio::awaitable<std::expected<LiveSocket, std::string>> connect_live_socket(
    std::string url, ConnectOptions options) {
  const auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  auto executor = co_await asio::this_coro::executor;

  // The resolver has no time limit of its own: a watchdog cancels it at the deadline.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer watchdog(executor);
  if (options.deadline) {
    watchdog.expires_at(*options.deadline);
    // A cancelled wait arrives with an error and does nothing. The handler shares ownership of the
    // resolver because it may run after this coroutine has ended.
    watchdog.async_wait([resolver](error_code ec) {
      if (!ec) resolver->cancel();
    });
  }
  auto [resolve_error, endpoints] =
      co_await resolver->async_resolve(target->host, target->port, kTuple);
  watchdog.cancel();
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  if (endpoints.empty()) co_return std::unexpected(std::string(kNoAddress));

  beast::tcp_stream tcp_stream(executor);
  // The same absolute time as for the resolver, so time spent resolving is taken from what is left
  // for connecting.
  if (options.deadline) tcp_stream.expires_at(*options.deadline);
  auto [connect_error, endpoint] = co_await ::net::connect(tcp_stream, endpoints);
  if (connect_error) co_return std::unexpected(connect_error.message());

  if (!target->secure) {
    auto ws = std::make_unique<LiveSocket::Plain>(std::move(tcp_stream));
    apply_client_settings(*ws);
    auto [ec] = co_await ws->async_handshake(target->host_header, target->resource, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    arm_close_limit(*ws);
    co_return LiveSocket(std::move(ws));
  }

  auto tls = options.tls ? options.tls : system_tls_context();
  auto ws = std::make_unique<LiveSocket::Secure>(std::move(tcp_stream), *tls);
  auto& ssl = ws->next_layer();
  if (target->host_is_name &&
      !SSL_set_tlsext_host_name(ssl.native_handle(), target->host.c_str())) {
    co_return std::unexpected(std::string("TLS error: cannot set the server name"));
  }
  // Set on the stream itself, so the peer's certificate is verified whatever mode a caller's
  // context has. Both settings must precede the handshake; the name check covers address literals
  // too.
  ssl.set_verify_mode(asio::ssl::verify_peer);
  ssl.set_verify_callback(asio::ssl::host_name_verification(target->host));
  if (auto [ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple); ec) {
    co_return std::unexpected(ec.message());
  }
  apply_client_settings(*ws);
  auto [ec] = co_await ws->async_handshake(target->host_header, target->resource, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  arm_close_limit(*ws);
  // The socket takes a share of the context along with the stream made from it.
  co_return LiveSocket(std::move(ws), std::move(tls));
}

}  // namespace live::net
