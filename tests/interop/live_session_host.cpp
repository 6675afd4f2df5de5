// A whole hosted session driven line by line over stdin and stdout, so that an independent joiner
// can join it through the same executor a session server uses:
//   host: "code <display code>"                 (an invite made by the host page)
//   joiner: "in <hex>"                          one message on the joiner's connection
//   host: "out <hex>" ... then "close <reason>" when the connection was closed, then "done"
//   joiner: "end"
// The host page is the window's own connection and approves every joiner that waits.
#include <sodium.h>

#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "hex.h"
#include "live/msg/envelope.h"
#include "live/session/action_executor.h"
#include "live/session/session.h"

namespace {

constexpr live::ConnectionId kHostPage = 1;
constexpr live::ConnectionId kJoiner = 2;

using interop::from_hex;
using interop::to_hex;

live::Envelope message(std::string_view kind, live::Value body = {}) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  return e;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 2;
  live::SessionConfig config;
  config.app = "board";
  live::LiveSession session(config);
  live::ActionExecutor executor(session);
  std::deque<live::Outbound> page;
  std::deque<live::Outbound> joiner;
  live::Millis now = 0;
  executor.open(
      kHostPage, "local", true, [&](live::Outbound o) { page.push_back(std::move(o)); }, now);
  executor.open(
      kJoiner, "lan", false, [&](live::Outbound o) { joiner.push_back(std::move(o)); }, now);

  // The page speaks plain envelopes on its own connection.
  auto page_send = [&](const live::Envelope& e) {
    executor.frame(kHostPage, live::encode_envelope(e), ++now);
  };
  auto page_take = [&] {
    std::vector<live::Envelope> out;
    for (auto& item : page)
      if (auto* data = std::get_if<live::outbound::Data>(&item))
        if (auto e = live::decode_envelope(data->bytes)) out.push_back(std::move(*e));
    page.clear();
    return out;
  };
  page_send(message("hello", live::BodyBuilder()
                                 .add("v", live::Value(1))
                                 .add("app", live::Value("board"))
                                 .add("schema", live::Value(1))
                                 .add("role", live::Value("host"))
                                 .done()));
  page_take();
  page_send(message("invite", live::BodyBuilder().add("one_time", live::Value(true)).done()));
  std::string code;
  for (const auto& e : page_take())
    if (e.t == "code") code = std::string(live::map_get_str(e.b, "code").value_or(""));
  if (code.empty()) return 2;
  std::cout << "code " << code << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "end") return 0;
    if (line.rfind("in ", 0) != 0) return 3;
    const auto bytes = from_hex(line.substr(3));
    if (!bytes) return 3;
    executor.frame(kJoiner, *bytes, ++now);
    for (const auto& e : page_take()) {
      if (e.t != "join") continue;
      page_send(message("approve", live::BodyBuilder().add("c", *live::map_get(e.b, "c")).done()));
      page_take();
    }
    for (auto& item : joiner) {
      if (auto* data = std::get_if<live::outbound::Data>(&item))
        std::cout << "out " << to_hex(data->bytes) << "\n";
      else
        std::cout << "close " << std::get<live::outbound::Close>(item).reason << "\n";
    }
    joiner.clear();
    std::cout << "done" << std::endl;
  }
  return 0;
}
