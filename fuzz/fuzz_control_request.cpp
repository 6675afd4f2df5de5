// The control endpoint's checks on arbitrary requests. Every request must get exactly one
// well-formed answer, whatever the hub says back. The token is "fuzz-token".
//
// The first byte chooses how the rest becomes a request:
//   high bit set: all of it is taken from the bytes: method, target, headers and body (a line
//     each, headers up to an empty line, the rest the body; a Host of "@" stands for the right
//     one), so the checks before the body are fuzzed too;
//   otherwise: a POST that passes those checks (the right Host, the token, a JSON content type),
//     to "/control" when bit 0 is set, else to "/mcp"; bit 1 adds the Mcp-Session-Id of a live
//     session, bit 2 an "X-Quillmar-Session" taken from the first line; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "control/endpoint.h"
#include "control/hand_over.h"
#include "control/server.h"
#include "net/io_thread.h"
#include "net/server.h"

namespace {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

control::ControlServer& server() {
  // The checks are called directly below; the server's own loop only holds its port.
  static auto instance = [] {
    auto io = std::make_unique<net::IoThread>("qm-fuzz");
    auto acceptor =
        net::open_acceptor(io->executor(), {boost::asio::ip::address_v4::loopback(), 0});
    if (!acceptor) __builtin_trap();
    return std::make_unique<control::ControlServer>(
        std::move(io), std::move(*acceptor), "fuzz-token",
        [](control::HubRequest, std::function<void()>) {}, std::make_shared<control::Replies>(),
        std::chrono::milliseconds(1));
  }();
  return *instance;
}

// One well-formed answer, as the connection would send it.
void check_answer(const control::HttpResponse& answer) {
  if (answer.status < 200 || answer.status > 599) __builtin_trap();
  if (!answer.body && answer.status != 202 && answer.status != 204) __builtin_trap();
  if (answer.body)
    (void)answer.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string our_host(const control::ControlServer& s) {
  return "127.0.0.1:" + std::to_string(s.port());
}

// No head the server takes holds a longer line, and Beast's fields hold no longer name or value.
std::string_view within_a_head(std::string_view line) {
  return line.substr(0, net::kMaxHeadBytes);
}

Request taken_whole(std::string_view text, const control::ControlServer& s) {
  const std::string host = our_host(s);
  Request request;
  request.method_string(within_a_head(take_line(text)));
  request.target(within_a_head(take_line(text)));
  for (std::string_view line = take_line(text); !line.empty() && !text.empty();
       line = take_line(text)) {
    line = within_a_head(line);
    const auto colon = line.find(':');
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    request.insert(line.substr(0, colon), value == "@" ? std::string_view(host) : value);
  }
  request.body() = text;
  return request;
}

Request past_the_checks(std::uint8_t form, std::string_view text, control::ControlServer& s) {
  Request request;
  request.method(boost::beast::http::verb::post);
  request.target((form & 1) ? "/control" : "/mcp");
  request.insert("Host", our_host(s));
  request.insert("Authorization", "Bearer fuzz-token");
  request.insert("Content-Type", "application/json");
  if (form & 2) request.insert("Mcp-Session-Id", s.begin_mcp_session());
  if (form & 4) request.insert("X-Quillmar-Session", within_a_head(take_line(text)));
  request.body() = text;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  control::ControlServer& s = server();
  s.clear_sessions();
  const Request request =
      (data[0] & 0x80) ? taken_whole(text, s) : past_the_checks(data[0], text, s);
  // The same steps a connection takes: the head alone, then the body, then the hub, which echoes
  // the message back or answers null when the message asks for it.
  const auto verdict = control::check_request_head(request, request.body().size(), s);
  if (verdict.answer) {
    check_answer(*verdict.answer);
    return 0;
  }
  auto taken = control::take_message(request, s);
  if (const auto* answer = std::get_if<control::HttpResponse>(&taken)) {
    check_answer(*answer);
    return 0;
  }
  const auto& message = std::get<control::HubMessage>(taken);
  const auto outcome = message.message.contains("null") ? control::HubOutcome::null()
                                                        : control::HubOutcome::of(message.message);
  check_answer(control::answer_from_hub(message, outcome, s));
  return 0;
}
