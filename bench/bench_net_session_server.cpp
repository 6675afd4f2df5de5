// A hosted session on its own server thread with 20 joined clients: how many commits per second
// the server carries out, and how long a commit takes from the author's frame entering the
// server's command channel to each member's outbound queue (p50 and p99), at 20 clients × 60
// edits a second. The clients are in this process and plug into the server's connection sinks
// directly, as a transport does; the sockets of the LAN listener are not in the measured path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/session_thread.h"
#include "live/session/codes.h"
#include "live/session/pake.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "live_bench_support.h"

namespace {

using namespace live;
using bench::fail;
using bench::hello;
using bench::map_of;
using bench::message;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 20;
constexpr int kEditsPerClientPerSecond = 60;

// One member's transport: what the server queued for it, stamped when the server handed it over.
struct Member {
  ConnectionId id = 0;
  std::optional<FrameKeys> keys;  // the joiner's side
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<Clock::time_point, Outbound>> inbox;

  OutboundSink sink() {
    return [this](Outbound item) {
      const auto at = Clock::now();
      const std::lock_guard lock(mutex);
      inbox.emplace_back(at, std::move(item));
      arrived.notify_all();
    };
  }
  Envelope next_plain() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !inbox.empty(); }))
      fail("no reply");
    Outbound item = std::move(inbox.front().second);
    inbox.pop_front();
    auto* data = std::get_if<outbound::Data>(&item);
    if (data == nullptr) fail("closed during setup");
    auto e = decode_envelope(data->bytes);
    if (!e) fail("undecodable reply");
    return *e;
  }
  std::deque<std::pair<Clock::time_point, Outbound>> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(inbox, {});
  }
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class HostedSession {
 public:
  HostedSession() {
    net::SessionThreadOptions options;
    options.config.app = "board";
    options.config.auto_admit = true;
    options.config.max_clients = kClients;
    options.bind = {boost::asio::ip::address_v4::loopback(), 0};
    auto started = net::start_session_thread(std::move(options));
    if (!started) fail("server start");
    server_ = std::move(*started);

    host_ = add_member(kViaLocal, true);
    send_plain(*host_, message(kKindHello, hello({{"role", Value("host")}})));
    host_->next_plain();  // welcome
    send_plain(*host_, message(kKindInvite, map_of({})));
    std::optional<ParsedCode> code;
    while (!code) {
      const Envelope e = host_->next_plain();
      if (e.t == kKindCode) code = parse_code(map_get_str(e.b, "code").value_or(""));
    }
    const std::size_t before = resident_bytes();
    for (std::size_t i = 0; i < kClients; ++i) joiners_.push_back(join(*code));
    bytes_per_client_ = static_cast<double>(resident_bytes() - before) / kClients;
    settle();
  }
  ~HostedSession() { server_.commands.send(net::command::Stop{}); }

  double bytes_per_client() const { return bytes_per_client_; }

  // An edit of member `author`, numbered `n` (unique across the whole run).
  void send_edit(std::size_t author, std::uint64_t n) {
    Member& m = *joiners_[author];
    Envelope e = message(
        kKindEdit,
        map_of({{"label", Value("move")},
                {"ops", Value::array({Value("mv"), Value(n), Value(n + 1)})},
                {"touched", Value::array({map_of({{"k", Value("shape")}, {"m", Value("s")}})})}}));
    e.n = n;
    auto sealed = seal_frame(*m.keys, FrameKind::data, encode_envelope(e));
    if (!sealed) fail("seal");
    sent_[n] = Clock::now();
    server_.commands.send(net::command::Frame{std::move(*sealed), m.id});
  }

  // Waits until every member holds a commit of every edit sent, then turns the arrival stamps
  // into latencies: one per member and commit, and the last member's per commit.
  struct Latencies {
    std::vector<double> each_ms;
    std::vector<double> last_ms;
  };
  Latencies collect() {
    std::unordered_map<std::uint64_t, Clock::time_point> last;
    Latencies out;
    for (Member* m : members()) {
      std::size_t commits = 0;
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (commits < sent_.size()) {
        if (Clock::now() > give_up) fail("commits missing");
        for (auto& [at, item] : m->take()) {
          auto e = open(*m, item);
          if (!e || e->t != kKindCommit) continue;
          const auto sent = sent_.find(e->n);
          if (sent == sent_.end()) continue;
          ++commits;
          out.each_ms.push_back(
              std::chrono::duration<double, std::milli>(at - sent->second).count());
          auto& latest = last[e->n];
          latest = std::max(latest, at);
        }
        if (commits < sent_.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    for (const auto& [n, at] : last)
      out.last_ms.push_back(std::chrono::duration<double, std::milli>(at - sent_.at(n)).count());
    sent_.clear();
    return out;
  }

 private:
  std::vector<Member*> members() {
    std::vector<Member*> out = joiners_;
    out.push_back(host_);
    return out;
  }

  // The member's view of one item: opened with its keys (moving them on past rekeys).
  static std::optional<Envelope> open(Member& m, const Outbound& item) {
    const auto* data = std::get_if<outbound::Data>(&item);
    if (data == nullptr) fail("a member was closed");
    if (!m.keys) {
      auto e = decode_envelope(data->bytes);
      return e ? std::optional(*e) : std::nullopt;
    }
    auto opened = open_frame(*m.keys, data->bytes);
    if (!opened) fail("a frame did not open");
    if (opened->kind == FrameKind::rekey) return std::nullopt;
    auto e = decode_envelope(opened->payload);
    return e ? std::optional(*e) : std::nullopt;
  }

  Member* add_member(std::string_view via, bool local) {
    members_.push_back(std::make_unique<Member>());
    Member* m = members_.back().get();
    m->id = server_.new_connection_id();
    server_.commands.send(net::command::Open{m->sink(), std::string(via), m->id, local});
    return m;
  }

  void send_plain(Member& m, const Envelope& e) {
    server_.commands.send(net::command::Frame{encode_envelope(e), m.id});
  }

  Member* join(const ParsedCode& code) {
    Member* m = add_member(kViaLan, false);
    m->keys = bench::join_with_code(
        code, [&](const Envelope& e) { send_plain(*m, e); }, [&] { return m->next_plain(); });
    auto hello_frame =
        seal_frame(*m->keys, FrameKind::data, encode_envelope(message(kKindHello, hello())));
    if (!hello_frame) fail("seal hello");
    server_.commands.send(net::command::Frame{std::move(*hello_frame), m->id});
    return m;
  }

  // Lets the joins' welcomes and catch-up go by, opening each frame so the keys stay in step.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (Member* m : members())
      for (auto& [at, item] : m->take()) open(*m, item);
  }

  net::SessionThreadHandle server_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Member*> joiners_;
  Member* host_ = nullptr;
  std::unordered_map<std::uint64_t, Clock::time_point> sent_;
  double bytes_per_client_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Every client edits 60 times a second, spread evenly; each iteration is one second of that load.
void bench_net_fanout_latency(benchmark::State& state) {
  HostedSession session;
  std::uint64_t n = 1;
  std::vector<double> each, last;
  const auto step =
      std::chrono::nanoseconds(std::chrono::seconds(1)) / (kClients * kEditsPerClientPerSecond);
  for (auto _ : state) {
    auto due = Clock::now();
    for (std::size_t i = 0; i < kClients * kEditsPerClientPerSecond; ++i) {
      std::this_thread::sleep_until(due);
      session.send_edit(i % kClients, n++);
      due += step;
    }
    state.PauseTiming();
    auto got = session.collect();
    each.insert(each.end(), got.each_ms.begin(), got.each_ms.end());
    last.insert(last.end(), got.last_ms.begin(), got.last_ms.end());
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(each, 0.50);
  state.counters["p99_ms"] = percentile(each, 0.99);
  state.counters["last_member_p99_ms"] = percentile(last, 0.99);
  state.counters["bytes_per_client"] = session.bytes_per_client();
}
BENCHMARK(bench_net_fanout_latency)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// As fast as the clients' edit allowance lets them: each sends a burst of 50, round robin; the
// rate is of commits carried out, each delivered to all 21 members.
void bench_net_commits(benchmark::State& state) {
  HostedSession session;
  std::uint64_t n = 1;
  constexpr std::size_t kBurst = 50;
  std::int64_t commits = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kClients * kBurst; ++i) session.send_edit(i % kClients, n++);
    session.collect();
    commits += static_cast<std::int64_t>(kClients * kBurst);
    state.PauseTiming();
    // The allowance refills at 100 edits a second: wait out what the burst used.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    state.ResumeTiming();
  }
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
}
BENCHMARK(bench_net_commits)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
