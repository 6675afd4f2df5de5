// A hosted session on a real session server with its LAN port, for an independent joiner that
// comes in over the network:
//   host: "lan <port> <display code>"   (the port on 127.0.0.1 and an invite made by the host page)
//   joiner: "end"                        (the host stops its server and exits)
// The host page is the window's own connection; it approves every joiner that waits.
#include <sodium.h>

#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <variant>

#include "live/msg/envelope.h"
#include "live/net/lan_listener.h"
#include "live/net/session_thread.h"
#include "live/session/session_texts.h"

namespace {

live::Envelope message(std::string_view kind, live::Value body = {}) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  return e;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 2;
  live::net::SessionThreadOptions options;
  options.config.app = "board";
  options.root = "/nonexistent";
  options.bind = {boost::asio::ip::address_v4::loopback(), 0};
  options.accept_lan = live::net::lan_acceptor();
  auto server = live::net::start_session_thread(std::move(options));
  if (!server) {
    std::cerr << "host: " << server.error() << "\n";
    return 2;
  }
  const auto commands = server->commands;
  const live::ConnectionId page = server->new_connection_id();
  std::promise<std::string> code;
  std::once_flag code_once;

  // The page's side, on the server's thread: it keeps the invite code and approves joiners.
  auto page_sink = [&, commands, page](live::Outbound item) {
    auto* data = std::get_if<live::outbound::Data>(&item);
    if (data == nullptr) return;
    auto e = live::decode_envelope(data->bytes);
    if (!e) return;
    if (e->t == "code") {
      std::string text(live::map_get_str(e->b, "code").value_or(""));
      std::call_once(code_once, [&] { code.set_value(std::move(text)); });
    } else if (e->t == "join") {
      commands.send(live::net::command::Frame{
          live::encode_envelope(
              message("approve", live::BodyBuilder().add("c", *live::map_get(e->b, "c")).done())),
          page});
    }
  };
  commands.send(live::net::command::Open{page_sink, std::string(live::kViaLocal), page, true});
  auto page_send = [&](const live::Envelope& e) {
    commands.send(live::net::command::Frame{live::encode_envelope(e), page});
  };
  page_send(message("hello", live::BodyBuilder()
                                 .add("v", live::Value(1))
                                 .add("app", live::Value("board"))
                                 .add("schema", live::Value(1))
                                 .add("role", live::Value("host"))
                                 .done()));
  page_send(message("invite", live::BodyBuilder().add("one_time", live::Value(false)).done()));
  auto invite = code.get_future();
  if (invite.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 2;
  std::cout << "lan " << server->local_addr.port() << " " << invite.get() << std::endl;

  std::string line;
  while (std::getline(std::cin, line) && line != "end") {
  }
  commands.send(live::net::command::Stop{});
  return 0;
}
