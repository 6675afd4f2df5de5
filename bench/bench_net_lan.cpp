// The session's LAN port on loopback: a live frame's round trip (WebSocket in, channel, engine,
// writer, WebSocket out) and a file answer (head read, worker read, marker, two writes).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "live/msg/envelope.h"
#include "live/net/lan_listener.h"
#include "live/session/session_texts.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

live::net::ServerHandle start_server(const std::string& root) {
  live::net::ServerOptions options;
  options.config.app = "board";
  options.config.open_gate = true;
  options.config.auto_admit = true;
  options.root = root;
  options.bind = {asio::ip::address_v4::loopback(), 0};
  options.accept_lan = live::net::lan_acceptor();
  return *live::net::start_session_server(std::move(options));
}

live::Bytes encoded(std::string_view kind, live::Value body, std::uint64_t n = 0) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  e.n = n;
  return live::encode_envelope(e);
}

void BM_LanPingRoundTrip(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  auto server = start_server("/nonexistent");
  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.local_addr.port()});
  ws.handshake("127.0.0.1", "/live");
  ws.binary(true);
  ws.write(asio::buffer(encoded(live::kKindHello, live::BodyBuilder()
                                                      .add("v", live::Value(1))
                                                      .add("app", live::Value("board"))
                                                      .add("schema", live::Value(1))
                                                      .add("name", live::Value("B"))
                                                      .done())));
  boost::beast::flat_buffer buffer;
  auto next_kind = [&] {
    buffer.clear();
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto e = live::decode_envelope(
        live::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    return e ? e->t : std::string();
  };
  while (next_kind() != live::kKindWelcome) {
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    ws.write(asio::buffer(encoded(live::kKindPing, {}, ++n)));
    while (next_kind() != live::kKindPong) {
    }
  }
  ws.close(boost::beast::websocket::close_code::normal);
  server.commands.send(live::net::command::Stop{});
}
BENCHMARK(BM_LanPingRoundTrip)->UseRealTime();

void BM_LanFileAnswer(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "qm-bench-lan-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return state.SkipWithError("temp folder");
  const std::string page = "<html><head></head><body>" +
                           std::string(static_cast<std::size_t>(state.range(0)), 'x') +
                           "</body></html>";
  std::ofstream(std::filesystem::path(root) / "index.html", std::ios::binary) << page;
  auto server = start_server(root);
  const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.local_addr.port()});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  server.commands.send(live::net::command::Stop{});
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LanFileAnswer)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
