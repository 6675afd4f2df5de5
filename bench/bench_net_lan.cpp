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
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/lan_listener.h"
#include "live/session/session_texts.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Times a session's LAN port with one WebSocket client and two plain HTTP loads. Each benchmark
// starts its own session thread on loopback with port 0, takes the port the system chose from the
// returned handle, and sends Stop at the end. The WebSocket client must send its hello and see the
// welcome before pings are timed. The file benchmarks write their pages into a fresh temporary
// folder before the server starts with it as root, and remove the folder after sending Stop.
live::net::SessionThreadHandle start_server(const std::string& root) {
  live::net::SessionThreadOptions options;
  options.config.app = "board";
  options.config.open_gate = true;
  options.config.auto_admit = true;
  options.root = root;
  options.bind = {asio::ip::address_v4::loopback(), 0};
  options.accept_lan = live::net::lan_acceptor();
  return *live::net::start_session_thread(std::move(options));
}

live::Bytes encoded(std::string_view kind, live::Value body, std::uint64_t n = 0) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  e.n = n;
  return live::encode_envelope(e);
}

void BM_LanPingRoundTrip(benchmark::State& state) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  // This benchmark asks for no file, so the root need not exist.
  auto server = start_server("/nonexistent");
  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.local_addr.port()});
  ws.handshake("127.0.0.1", "/live");
  // Beast sends text messages unless told otherwise, and an encoded envelope is binary.
  ws.binary(true);
  ws.write(asio::buffer(encoded(live::kKindHello, live::BodyBuilder()
                                                      .add("v", live::Value(1))
                                                      .add("app", live::Value("board"))
                                                      .add("schema", live::Value(1))
                                                      .add("name", live::Value("B"))
                                                      .done())));
  boost::beast::flat_buffer buffer;
  auto next_kind = [&] {
    // read appends to the buffer, so without this the decoder would see the earlier messages again
    // in front of the new one.
    buffer.clear();
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto e = live::decode_envelope(
        live::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    // An undecodable message yields an empty kind, which the waiting loops pass over like any
    // other kind they do not want.
    return e ? e->t : std::string();
  };
  while (next_kind() != live::kKindWelcome) {
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    ws.write(asio::buffer(encoded(live::kKindPing, {}, ++n)));
    // The pong's n is not compared. Only one ping is outstanding at a time, so the next pong ends
    // the round trip.
    while (next_kind() != live::kKindPong) {
    }
  }
  ws.close(boost::beast::websocket::close_code::normal);
  server.commands.send(live::net::command::Stop{});
}
BENCHMARK(BM_LanPingRoundTrip)->UseRealTime();

void BM_LanFileAnswer(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "qm-bench-lan-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so from here on root holds the real folder
  // name.
  if (::mkdtemp(root.data()) == nullptr) return state.SkipWithError("temp folder");
  const std::string page = "<html><head></head><body>" +
                           std::string(static_cast<std::size_t>(state.range(0)), 'x') +
                           "</body></html>";
  // The temporary stream closes at the end of the statement, so the page is fully written before
  // the server starts.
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
    // Reads until the connection ends. The end of the stream is reported as an error, so the
    // overload with ec is used; the other one would throw.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    benchmark::DoNotOptimize(answer.data());
  }
  // Counts the filler only. The tags add 39 bytes, so a 1024-byte argument gives a page of 1063
  // bytes, and the answer's head is left out as well.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  server.commands.send(live::net::command::Stop{});
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LanFileAnswer)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

// The process's peak resident memory so far, in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the field name; strtod then passes the blanks and stops at the
    // unit, so 32768 kB gives 32.
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// A page's request from another address while 120 peers on 8 addresses have asked for a 32 MiB
// file and never read (fewer than the port's places, so none is closed to make room): the latency
// of the honest request, and the process's peak memory (the port's own included, as it runs in
// this process).
void BM_LanFileUnderPeersThatNeverRead(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "qm-bench-lan-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return state.SkipWithError("temp folder");
  std::ofstream(std::filesystem::path(root) / "index.html", std::ios::binary)
      << "<html><head></head><body>page</body></html>";
  std::ofstream(std::filesystem::path(root) / "big.bin", std::ios::binary)
      << std::string(32 << 20, 'b');
  // Taken after the 32 MiB string for the file has been built and freed, so that string is already
  // in the peak. The peak is not reset here, so the growth shows only what rises above everything
  // the process did before.
  const double before = peak_rss_mib();
  auto server = start_server(root);
  const auto port = server.local_addr.port();
  asio::io_context io;
  std::vector<tcp::socket> hogs;
  for (int i = 0; i < 120; ++i) {
    tcp::socket& hog = hogs.emplace_back(io);
    // Opened by hand because the small receive buffer and the local address have to be set before
    // connecting; the buffer limits how much of the file the kernel takes in for a peer that never
    // reads.
    hog.open(tcp::v4());
    hog.set_option(asio::socket_base::receive_buffer_size(4096));
    hog.bind({asio::ip::make_address("127.0.0." + std::to_string(1 + i % 8)), 0});
    hog.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(hog, asio::buffer(std::string_view("GET /big.bin HTTP/1.1\r\n\r\n")));
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // Outside the eight addresses above, so this client shares its address with none of the idle
    // peers.
    socket.bind({asio::ip::make_address("127.0.0.99"), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["peak_rss_growth_mib"] = peak_rss_mib() - before;
  hogs.clear();
  server.commands.send(live::net::command::Stop{});
  std::filesystem::remove_all(root);
}
// A fixed count keeps the library from repeating the costly set-up while it searches for an
// iteration count.
BENCHMARK(BM_LanFileUnderPeersThatNeverRead)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
