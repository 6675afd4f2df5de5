// The LAN fan-out: 20 members on real WebSocket clients over loopback, each sending 60 edits a
// second; every commit goes to every member. Measures the time from a member's send of an edit to
// each other member's receipt of its commit (p50, p99, max in milliseconds), and what the serving
// side spends on each delivery (a commit received by a member, its author included): the CPU time
// of the session thread, which the machine's load does not move, and the user and system time of
// every thread but the members' (the clients share the process).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/lan_listener.h"
#include "live/net/session_thread.h"
#include "live/session/session_texts.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kMembers = 20;
constexpr int kEditsPerSecond = 60;
constexpr auto kRun = std::chrono::seconds(5);
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr const char* kMemberThreadName = "fanout-member";

// CPU time of some of this process's threads, in seconds.
struct CpuTime {
  double total = 0;  // from the scheduler's own account, to the nanosecond
  double user = 0;   // user and system time, to the clock tick
  double system = 0;

  CpuTime operator-(const CpuTime& o) const {
    return {total - o.total, user - o.user, system - o.system};
  }
  CpuTime operator+(const CpuTime& o) const {
    return {total + o.total, user + o.user, system + o.system};
  }
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The threads whose name `wanted` accepts.
template <class Wanted>
CpuTime threads_cpu(Wanted wanted) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  CpuTime sum;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = read_all(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!wanted(name)) continue;
    std::istringstream schedstat(read_all(task.path() / "schedstat"));
    double on_cpu_ns = 0;
    schedstat >> on_cpu_ns;
    sum.total += on_cpu_ns / 1e9;
    // The fields after the name, which may itself hold spaces and parentheses: the state is the
    // first, utime the 12th, stime the 13th.
    const std::string stat = read_all(task.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    sum.user += utime / tick;
    sum.system += stime / tick;
  }
  return sum;
}

CpuTime session_thread_cpu() {
  return threads_cpu([](const std::string& name) { return name == live::net::kLiveThreadName; });
}
CpuTime serving_cpu() {
  return threads_cpu([](const std::string& name) { return name != kMemberThreadName; });
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

live::Bytes encoded(std::string_view kind, live::Value body, std::uint64_t n = 0) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  e.n = n;
  return live::encode_envelope(e);
}

std::optional<live::Envelope> decoded(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  auto e = live::decode_envelope(
      live::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!e) return std::nullopt;
  return std::move(*e);
}

// One member: its own runtime thread, a reader and a paced writer on its socket.
class Member {
 public:
  Member(int index, unsigned short port) : index_(index), ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/live");
    ws_.binary(true);
    ws_.write(asio::buffer(
        encoded(live::kKindHello, live::BodyBuilder()
                                      .add("v", live::Value(1))
                                      .add("app", live::Value("board"))
                                      .add("schema", live::Value(1))
                                      .add("name", live::Value("M" + std::to_string(index)))
                                      .done())));
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      ws_.read(buffer);
      const auto e = decoded(buffer);
      if (e && e->t == live::kKindWelcome) break;
    }
  }

  void start(Clock::time_point until) {
    asio::co_spawn(io_, read_loop(), asio::detached);
    asio::co_spawn(io_, send_loop(until), asio::detached);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), kMemberThreadName);
      io_.run();
    });
  }
  void stop() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
    });
    thread_.join();
  }
  const std::vector<double>& latencies_ms() const { return latencies_ms_; }
  std::uint64_t sent() const { return sent_; }
  // Commits received, this member's own included.
  std::uint64_t commits() const { return commits_; }

 private:
  asio::awaitable<void> read_loop() {
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) co_return;
      const auto received = now_ns();
      const auto e = decoded(buffer);
      if (!e || e->t != live::kKindCommit) continue;
      const live::Value* ops = live::map_get(e->b, "ops");
      const auto* items = ops != nullptr ? ops->as_array() : nullptr;
      if (items == nullptr || items->size() != 2) continue;
      const auto from = (*items)[0].as_u64();
      const auto sent_at = (*items)[1].as_u64();
      if (!from || !sent_at) continue;
      ++commits_;
      if (*from == static_cast<std::uint64_t>(index_)) continue;
      latencies_ms_.push_back(static_cast<double>(received - *sent_at) / 1e6);
    }
  }

  asio::awaitable<void> send_loop(Clock::time_point until) {
    asio::steady_timer pace(io_);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kEditsPerSecond);
    // Members start spread over one period, as people do.
    auto next = Clock::now() + period * index_ / kMembers;
    while (next < until) {
      pace.expires_at(next);
      co_await pace.async_wait(kTuple);
      const auto edit = encoded(
          live::kKindEdit,
          live::BodyBuilder()
              .add("label", live::Value(""))
              .add("ops", live::Value::array({live::Value(static_cast<std::uint64_t>(index_)),
                                              live::Value(now_ns())}))
              .add("touched", live::Value::array())
              .done(),
          ++sent_);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(edit), kTuple);
      if (ec) co_return;
      next += period;
    }
  }

  int index_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::thread thread_;
  std::vector<double> latencies_ms_;
  std::uint64_t sent_ = 0;
  std::uint64_t commits_ = 0;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void BM_LanFanOut(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  live::net::SessionThreadOptions options;
  options.config.app = "board";
  options.config.open_gate = true;  // plain frames: the load is on the fan-out, not the cipher
  options.config.auto_admit = true;
  options.config.max_clients = kMembers;
  options.root = "/nonexistent";
  options.bind = {asio::ip::address_v4::loopback(), 0};
  options.accept_lan = live::net::lan_acceptor();
  auto server = live::net::start_session_thread(std::move(options));
  if (!server) return state.SkipWithError(server.error().c_str());

  std::vector<double> all;
  std::uint64_t sent = 0;
  std::uint64_t commits = 0;
  CpuTime session;
  CpuTime serving;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < kMembers; ++i)
      members.push_back(std::make_unique<Member>(i, server->local_addr.port()));
    // The joins stay out of the account: only the edits and their commits are in it.
    const auto session_before = session_thread_cpu();
    const auto serving_before = serving_cpu();
    const auto until = Clock::now() + kRun;
    for (auto& m : members) m->start(until);
    std::this_thread::sleep_until(until + kSettle);
    session = session + (session_thread_cpu() - session_before);
    serving = serving + (serving_cpu() - serving_before);
    for (auto& m : members) {
      m->stop();
      all.insert(all.end(), m->latencies_ms().begin(), m->latencies_ms().end());
      sent += m->sent();
      commits += m->commits();
    }
  }
  const double expected = static_cast<double>(sent) * (kMembers - 1);
  const double per_delivery_us = commits > 0 ? 1e6 / static_cast<double>(commits) : 0;
  state.counters["edits_sent"] = static_cast<double>(sent);
  state.counters["deliveries"] = static_cast<double>(all.size());
  state.counters["delivered_share"] = expected > 0 ? static_cast<double>(all.size()) / expected : 0;
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  // Microseconds per delivery.
  state.counters["live_cpu_us"] = session.total * per_delivery_us;
  state.counters["live_user_us"] = session.user * per_delivery_us;
  state.counters["live_sys_us"] = session.system * per_delivery_us;
  state.counters["serving_user_us"] = serving.user * per_delivery_us;
  state.counters["serving_sys_us"] = serving.system * per_delivery_us;
  server->commands.send(live::net::command::Stop{});
}
BENCHMARK(BM_LanFanOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
