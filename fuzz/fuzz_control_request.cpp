// The control endpoint's checks on arbitrary requests: method, target, headers and body taken from
// the bytes (a line each, headers up to an empty line, the rest the body; the token is
// "fuzz-token"). Every request must get
// exactly one well-formed answer, whatever the hub says back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "control/endpoint.h"
#include "control/server.h"

namespace {

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

control::ControlServer& server() {
  // The hub echoes the message back, or answers null when the message asks for it.
  static auto instance = std::make_unique<control::ControlServer>(
      std::move(*control::Listener::bind(0)), "fuzz-token",
      [](const nlohmann::json& message, const std::string&) {
        if (message.contains("null")) return control::HubOutcome::null();
        return control::HubOutcome::of(message);
      });
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  control::HttpRequest request;
  request.method = take_line(text);
  request.target = take_line(text);
  for (std::string_view line = take_line(text); !line.empty() && !text.empty();
       line = take_line(text)) {
    const auto colon = line.find(':');
    request.headers.emplace_back(
        std::string(line.substr(0, colon)),
        colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1)));
  }
  request.body = text;

  control::ControlServer& s = server();
  s.clear_sessions();
  // The port is the system's choice: a Host of "@" stands for the right one, so inputs get past
  // the host check.
  for (auto& [name, value] : request.headers)
    if (value == "@") value = "127.0.0.1:" + std::to_string(s.port());
  const control::HttpResponse answer = control::handle_control_request(request, s);
  if (answer.status < 200 || answer.status > 599) __builtin_trap();
  if (!answer.body && answer.status != 202 && answer.status != 204) __builtin_trap();
  if (answer.body)
    (void)answer.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
