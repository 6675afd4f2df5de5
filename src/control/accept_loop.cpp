#include "control/accept_loop.h"

#include <array>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "control/endpoint.h"
#include "control/server.h"
#include "util/ascii.h"
#include "util/fatal.h"

namespace control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::chrono::seconds kLingerTime{2};

// Counts a connection for as long as it is served.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<int>& open) : open_(open) {}
  ~ConnectionSlot() { open_.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<int>& open_;
};

// One blocking connection: each step runs the connection's own io_context until it ends or its
// time runs out (Beast's time limits work on asynchronous operations only).
class Connection {
 public:
  explicit Connection(util::UniqueFd fd) : stream_(io_) {
    beast::error_code ec;
    stream_.socket().assign(tcp::v4(), fd.release(), ec);
    if (ec) throw beast::system_error(ec);
    // Small answers go out at once rather than waiting for the peer's acknowledgement.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  template <class Start>
  beast::error_code run(std::chrono::seconds limit, Start start) {
    beast::error_code result = asio::error::operation_aborted;
    stream_.expires_after(limit);
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

  // A HEAD request gets the head alone, length included.
  bool write(http::response<http::string_body>& response, bool head_only = false) {
    http::response_serializer<http::string_body> serializer(response);
    return !run(kWriteTime, [&](auto handler) {
      if (head_only)
        http::async_write_header(stream_, serializer, handler);
      else
        http::async_write(stream_, serializer, handler);
    });
  }

  bool write_continue(unsigned version) {
    http::response<http::empty_body> interim{http::status::continue_, version};
    return !run(kWriteTime, [&](auto handler) { http::async_write(stream_, interim, handler); });
  }

  // Closes after a refusal whose body was not read: the unread bytes are drained for a moment, so
  // the close does not reset the connection before the peer has read the answer.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    std::array<char, 16384> sink{};
    while (!ec && std::chrono::steady_clock::now() < until) {
      ec = run(kLingerTime,
               [&](auto handler) { stream_.async_read_some(asio::buffer(sink), handler); });
    }
    stream_.socket().close(ec);
  }

 private:
  asio::io_context io_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

http::response<http::string_body> to_beast(const HttpResponse& answer, unsigned version) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (answer.body) {
    response.set(http::field::content_type, "application/json");
    response.body() = answer.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    response.set(http::field::content_type, "text/plain; charset=UTF-8");
  }
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.prepare_payload();
  return response;
}

// The server's own answer to a request it could not read whole: the given status, no body.
http::response<http::string_body> bare(http::status status) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::connection, "close");
  response.prepare_payload();
  return response;
}

bool expects_continue(const http::request<http::string_body>& head) {
  return util::equals_ignoring_ascii_case(head[http::field::expect], "100-continue");
}

HttpRequest to_request(http::request<http::string_body>&& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

void serve(Connection& connection, ControlServer& server) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxBodyBytes);

    auto ec = connection.run(kHeadTime, [&](auto handler) {
      http::async_read_header(connection.stream(), connection.buffer(), parser, handler);
    });
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) return;
    // A stopped server hands out no further requests, not even on a connection kept open.
    if (server.listener().stopped()) return;
    if (!ec && !parser.is_done()) {
      if (expects_continue(parser.get()) && !connection.write_continue(parser.get().version()))
        return;
      ec = connection.run(kBodyTime, [&](auto handler) {
        http::async_read(connection.stream(), connection.buffer(), parser, handler);
      });
    }
    if (ec == http::error::body_limit) {
      auto response = to_beast(too_large_response(), parser.get().version());
      if (connection.write(response)) connection.linger_close();
      return;
    }
    if (ec) {
      // A head that is not HTTP gets 400; a body that breaks off or stalls, 500; both close.
      const bool head_done = parser.is_header_done();
      auto response =
          bare(head_done ? http::status::internal_server_error : http::status::bad_request);
      connection.write(response);
      return;
    }

    const bool keep_alive = parser.get().keep_alive();
    const unsigned version = parser.get().version();
    const bool head_only = parser.get().method() == http::verb::head;
    const HttpResponse answer = handle_control_request(to_request(parser.release()), server);
    auto response = to_beast(answer, version);
    response.keep_alive(keep_alive);
    if (!connection.write(response, head_only) || !keep_alive) return;
  }
}

}  // namespace

void serve_connection(util::UniqueFd socket, std::shared_ptr<ControlServer> server) {
  try {
    Connection connection(std::move(socket));
    serve(connection, *server);
  } catch (...) {
    // The connection closes as this unwinds; nothing may leave a thread body.
  }
}

void control_accept_loop(std::shared_ptr<ControlServer> server) {
  try {
    auto& open = server->listener().open_connections();
    while (auto accepted = server->listener().next()) {
      if (open.fetch_add(1) >= kMaxConnections) {
        open.fetch_sub(1);
        continue;  // closed at once: a slot frees when a connection ends
      }
      try {
        std::thread([socket = std::move(*accepted), server]() mutable {
          // The capture keeps the server, and so the counter, alive past the slot.
          ConnectionSlot slot(server->listener().open_connections());
          serve_connection(std::move(socket), server);
        }).detach();
      } catch (const std::system_error&) {
        util::stop_process("the control server cannot start a request thread");
      }
    }
  } catch (...) {
    // The loop ends; the server record goes with the last request thread.
  }
}

}  // namespace control
