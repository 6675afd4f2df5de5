#include "control/connection.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "control/endpoint.h"
#include "control/server.h"
#include "util/ascii.h"

namespace control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Response = http::response<http::string_body>;

Response to_beast(const HttpResponse& answer, unsigned version) {
  Response response{static_cast<http::status>(answer.status), version};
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

// The server's own answer to a request it could not take: the given status, no body, and the
// connection closes.
Response bare(http::status status, unsigned version = 11) {
  Response response{status, version};
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

// Errors of the request's own bytes (as opposed to a connection that broke off or stalled).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::body_limit;
}

// A body is framed by its length or by chunked alone. Any other transfer coding ("gzip",
// "chunked, identity") would leave its bytes to be read as the next request.
bool framing_is_sound(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  bool seen = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (seen) return false;
    seen = true;
    if (!util::equals_ignoring_ascii_case(field.value(), "chunked")) return false;
  }
  return !seen || parser.chunked();
}

bool expects_continue(const http::request<http::string_body>& head) {
  return util::equals_ignoring_ascii_case(head[http::field::expect], "100-continue");
}

// A HEAD request gets the head alone, length included. True when it was written.
asio::awaitable<bool> send(net::Connection& c, Response& response, bool head_only) {
  if (head_only) {
    http::response_serializer<http::string_body> serializer(response);
    co_return !co_await c.write_header(serializer);
  }
  co_return !co_await c.write(response);
}

// Only after a final answer: the connection holds nothing more, so a full server closes it first.
asio::awaitable<void> linger(net::Connection& c, bool token_shown) {
  c.refuse();
  if (token_shown)
    co_await c.linger_close(kLingerWithToken, kMaxBodyBytes + 1);
  else
    co_await c.linger_close(kLingerWithoutToken, kLingerBytesWithoutToken);
}

}  // namespace

asio::awaitable<void> serve_control(net::Connection& c, ControlServer& server) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    if (const auto ec = co_await c.read_head(parser)) {
      // The announced length alone is over the limit: that answer comes before any other.
      if (ec == http::error::body_limit) {
        auto refused = to_beast(too_large_response(), parser.get().version());
        refused.keep_alive(false);
        if (co_await send(c, refused, false)) co_await linger(c, false);
      } else if (is_malformed(ec)) {
        auto refused = bare(http::status::bad_request);
        co_await send(c, refused, false);
      }
      co_return;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool head_only = head.method() == http::verb::head;
    if (!framing_is_sound(parser)) {
      auto refused = bare(http::status::bad_request, version);
      if (co_await send(c, refused, head_only)) co_await linger(c, false);
      co_return;
    }
    const bool chunked = parser.chunked();
    const std::uint64_t length = chunked ? 0 : parser.content_length().value_or(0);
    const bool has_body = chunked || length > 0;

    HeadVerdict verdict =
        check_request_head(head, chunked ? std::nullopt : std::optional(length), server);
    if (verdict.token_shown) c.show(net::Shown::token);
    if (verdict.answer) {
      // Only a token holder with nothing left unread keeps its connection.
      const bool keep = verdict.token_shown && !has_body && head.keep_alive();
      auto response = to_beast(*verdict.answer, version);
      response.keep_alive(keep);
      if (!co_await send(c, response, head_only)) co_return;
      if (keep) continue;
      if (has_body) co_await linger(c, verdict.token_shown);
      co_return;
    }

    // Many large bodies at once wait their turn rather than adding up; a small one is counted
    // without waiting, so a queue of large ones never holds up an ordinary request.
    const std::size_t share = chunked ? kMaxBodyBytes + 1 : length;
    std::optional<net::AwaitedByteBudget::Hold> hold;
    if (share <= kSmallBodyBytes)
      hold = server.budget().take(share);
    else
      hold = co_await server.budget().acquire(share, net::Clock::now() + kControlPolicy.body_time);
    if (!hold) {
      auto refused = bare(http::status::internal_server_error, version);
      co_await send(c, refused, head_only);
      co_return;
    }
    if (expects_continue(head)) {
      http::response<http::empty_body> interim{http::status::continue_, version};
      if (co_await c.write(interim)) co_return;
    }
    if (const auto ec = co_await c.read_body(parser)) {
      Response refused;
      if (ec == http::error::body_limit) {
        refused = to_beast(too_large_response(), version);
      } else {
        // A body that breaks the framing is the client's fault; one that breaks off or stalls
        // gets the server's default.
        refused =
            bare(is_malformed(ec) ? http::status::bad_request : http::status::internal_server_error,
                 version);
      }
      if (co_await send(c, refused, head_only) && ec == http::error::body_limit)
        co_await linger(c, true);
      co_return;
    }

    const bool keep_alive = parser.get().keep_alive();
    auto taken = take_message(parser.get(), server);
    std::string().swap(parser.get().body());
    HttpResponse answer;
    if (auto* refused = std::get_if<HttpResponse>(&taken)) {
      answer = std::move(*refused);
    } else {
      auto& message = std::get<HubMessage>(taken);
      HubOutcome outcome =
          co_await forward_to_hub(server.replies(), server.hub(), std::move(message.message),
                                  message.session, server.hub_wait(), [&hold] { hold->release(); });
      answer = answer_from_hub(message, std::move(outcome), server);
    }
    auto response = to_beast(answer, version);
    response.keep_alive(keep_alive);
    // The answer is already made: it is counted, not waited for.
    hold->release();
    auto answer_hold = server.budget().take(response.body().size());
    if (!co_await send(c, response, head_only) || !keep_alive) co_return;
  }
}

}  // namespace control
