// A small driver of the live mDNS code, run inside a network namespace by the netns tests. It
// reads one command per line on standard input and answers one line on standard output:
//   start                     "ok", or the daemon's "mdns: …" text
//   addrs                     the LAN IPv4 addresses as a JSON array
//   adv <tag> <port> <app>    "ok <full name>" or the advertise error
//   unadv <tag>               "ok"
//   browse <tag> <ms>         the browse command's steps: its rows, or its error
//   host                      hosts a session of the app "board" on every address: "ok <port>"
//   hostadv <tag>             the advertise command's steps for that session: "ok" or its error
//   get <addr> <port>         GET / of a session's LAN port: "meta" when the page carries the tag
//   join <addr> <port> <n>    a WebSocket to the session sends one n-byte frame; how it ended
// It ends at the end of its input.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "live/net/lan_files.h"
#include "live/net/lan_listener.h"
#include "live/net/live_socket.h"
#include "live/net/mdns_daemon.h"
#include "live/page/discovery.h"
#include "live/page/page_connections.h"

namespace {

namespace asio = boost::asio;
constexpr std::string_view kWindow = "app-board-1";

// The live registry as the shell has it, with its mDNS slot, and a runtime thread of its own for
// the window's session once "host" starts it.
class Host {
 public:
  Host()
      : root_(std::filesystem::temp_directory_path() /
              ("qm-netns-site-" + std::to_string(getpid()))),
        registry_(root_.string(), true) {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "index.html") << "<!doctype html><html><head><title>t</title></head>"
                                        << "<body>board</body></html>";
    registry_.accept_lan = live::net::lan_acceptor();
  }
  ~Host() {
    live::page::cleanup_window_live(registry_, std::string(kWindow));
    work_.reset();
    runtime_.join();
    std::filesystem::remove_all(root_);
  }
  std::string start_session() {
    auto id = live::page::open_connection(
        registry_, kWindow, live::page::OpenArgs{"local", "", "board", {}}, io_.get_executor());
    if (!id) return id.error();
    return "ok " +
           std::to_string(live::page::window_session_info(registry_, std::string(kWindow)).port);
  }
  live::page::LiveRegistry& registry() { return registry_; }

 private:
  std::filesystem::path root_;
  live::page::LiveRegistry registry_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread runtime_{[this] { io_.run(); }};
};

// GET / over plain HTTP, the whole answer (bounded).
std::string get_index(const std::string& addr, unsigned port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address(addr, error), static_cast<std::uint16_t>(port)}, error);
  if (error) return "connect: " + error.message();
  const std::string request = "GET / HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  std::string answer(1 << 16, '\0');
  const std::size_t got = asio::read(socket, asio::buffer(answer), error);
  answer.resize(got);
  return answer;
}

// Connects a WebSocket to the session, sends one frame of `size` zero bytes and reads until the
// server ends the connection: "closed <code> <reason>", or the error that ended it.
std::string join_and_send(const std::string& addr, unsigned port, std::size_t size) {
  asio::io_context io;
  std::string outcome = "<nothing>";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        live::net::ConnectOptions options;
        options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto socket = co_await live::net::connect_live_socket(
            "ws://" + addr + ":" + std::to_string(port) + "/live", options);
        if (!socket) {
          outcome = "connect: " + socket.error();
          co_return;
        }
        const live::Bytes frame(size, 0);
        if (auto error = co_await socket->write_binary(frame)) {
          outcome = "write: " + error.message();
          co_return;
        }
        for (;;) {
          boost::beast::flat_buffer buffer;
          const auto error = co_await socket->read(buffer);
          if (!error) continue;
          if (error == boost::beast::websocket::error::closed) {
            const auto reason = socket->close_reason();
            outcome = "closed " + std::to_string(reason.code) + " " +
                      std::string(reason.reason.data(), reason.reason.size());
          } else {
            outcome = "read: " + error.message();
          }
          co_return;
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(15));
  return outcome;
}

std::array<std::uint8_t, 4> random_bytes() {
  std::array<std::uint8_t, 4> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string run(Host& host, const std::string& line) {
  live::net::MdnsSlot& slot = host.registry().mdns;
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "start") {
    auto daemon = slot.get_or_start();
    return daemon ? "ok" : daemon.error();
  }
  if (verb == "addrs") {
    nlohmann::json list = live::net::lan_ipv4_addresses();
    return list.dump();
  }
  if (verb == "adv") {
    std::string tag, app;
    unsigned port = 0;
    in >> tag >> port >> app;
    auto canonical = live::net::canonical_tag(tag, std::nullopt);
    if (!canonical) return std::string(canonical.error());
    auto done = live::net::announce(slot, {*canonical, static_cast<std::uint16_t>(port), app},
                                    live::net::lan_ipv4_addresses(), random_bytes());
    return done ? "ok " + *done : done.error();
  }
  if (verb == "unadv") {
    std::string tag;
    in >> tag;
    auto canonical = live::net::canonical_tag(tag, std::nullopt);
    if (!canonical) return std::string(canonical.error());
    if (auto daemon = slot.existing()) daemon->unregister(live::net::full_name_of_tag(*canonical));
    return "ok";
  }
  if (verb == "browse") {
    std::string tag;
    std::uint64_t ms = 0;
    in >> tag >> ms;
    auto rows = live::page::browse(host.registry(), live::page::AdArgs{tag, std::nullopt, "", ms});
    return rows ? *rows : rows.error();
  }
  if (verb == "host") return host.start_session();
  if (verb == "hostadv") {
    std::string tag;
    in >> tag;
    auto done = live::page::advertise(host.registry(), std::string(kWindow),
                                      live::page::AdArgs{tag, std::nullopt, "", std::nullopt});
    return done ? "ok" : done.error();
  }
  if (verb == "get") {
    std::string addr;
    unsigned port = 0;
    in >> addr >> port;
    const std::string answer = get_index(addr, port);
    return answer.find(live::net::kLiveMetaTag) != std::string::npos
               ? "meta"
               : "no meta: " + answer.substr(0, answer.find('\r'));
  }
  if (verb == "join") {
    std::string addr;
    unsigned port = 0;
    std::size_t size = 0;
    in >> addr >> port >> size;
    return join_and_send(addr, port, size);
  }
  return "unknown command";
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  Host host;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(host, line) << std::endl;
  return 0;
}
