// Edits through a whole hosted session: a sealed edit frame in, the engine's frame entry, the
// upkeep's tick, and the commit sealed once for every member. Run with 1, 20 and 100 sealed
// members to see how the cost of one edit grows with the fan-out. The members' own work (sealing
// their edits) is done ahead, outside the measured time, and their transports only count the
// bytes they are handed, so that what is measured is the host's.
//
// The fan-out alone (one commit broadcast, encoded and sealed for every member, handed to every
// transport) is measured beside the same number of the library's AEAD seals of the same bytes, in
// the same run: its counter ratio_to_aead says how the engine's fan-out compares with the bare
// library cipher (below 1 when the engine's own sealing is faster than the library's AEAD call).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/action_executor.h"
#include "live/session/codes.h"
#include "live/session/edits.h"
#include "live/session/frames.h"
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

struct Member {
  ConnectionId id = 0;
  std::optional<FrameKeys> keys;  // the joiner's side
  std::deque<Outbound> inbox;
  std::size_t bytes = 0;
  // Once set up, the member's transport only counts what it is given, as a socket writer that
  // takes the bytes at once would: the measure is the engine's, not a queue's in the bench.
  bool counting = false;
};

// The next plain envelope queued for a member that holds no keys yet.
Envelope next_plain(Member& m) {
  while (!m.inbox.empty()) {
    Outbound item = std::move(m.inbox.front());
    m.inbox.pop_front();
    if (auto* data = std::get_if<outbound::Data>(&item)) {
      auto e = decode_envelope(data->bytes);
      if (!e) fail("undecodable reply");
      return *e;
    }
    fail("closed during setup");
  }
  fail("no reply");
}

// A hosted session whose members all joined with an invite code and the key exchange.
class SealedSession {
 public:
  explicit SealedSession(std::size_t members) : session_(config()), executor_(session_) {
    host_ = add_member(kViaLocal, true);
    send_plain(*host_, message(kKindHello, hello({{"role", Value("host")}})));
    host_->inbox.clear();
    send_plain(*host_, message(kKindInvite, map_of({})));
    const Envelope code = next_plain(*host_);
    const auto parsed = parse_code(map_get_str(code.b, "code").value_or(""));
    if (!parsed) fail("no invite code");
    for (std::size_t i = 0; i < members; ++i) joiners_.push_back(join(*parsed));
    drain();
    for (auto& m : members_) m->counting = true;
  }

  // The members' own side: the sealed edit frames of the next `count` edits, from `n` on, each
  // by the next member in turn. Made ahead, outside the measured time, since building, encoding
  // and sealing an edit is the joiner's work, not the host's.
  void prepare_edits(std::uint64_t n, std::size_t count) {
    edit_frames_.resize(count);
    for (std::size_t i = 0; i < count; ++i, ++n) {
      Member& author = *joiners_[n % joiners_.size()];
      edit_.n = n + 1;
      Array& ops = *edit_.b.as_map()->at(1).second.as_array();
      ops[1] = Value(n);
      ops[2] = Value(n + 1);
      edit_bytes_.clear();
      encode_envelope_into(edit_, edit_bytes_);
      if (!seal_frame_into(*author.keys, FrameKind::data, edit_bytes_, edit_frames_[i]))
        fail("seal");
    }
    next_frame_ = 0;
  }
  std::size_t prepared() const { return edit_frames_.size() - next_frame_; }

  // The next prepared edit (edit n) arrives, then the upkeep runs.
  void edit_round(std::uint64_t n) {
    Member& author = *joiners_[n % joiners_.size()];
    now_ += 10;  // 100 edits a second in all: always within every member's rate
    executor_.frame(author.id, edit_frames_[next_frame_++], now_);
    executor_.tick(now_);
  }

  // One commit to every member: the broadcast, encoded once and sealed for each member.
  void fan_out(const Envelope& commit) {
    SessionActions actions;
    broadcast(session_, commit, std::nullopt, actions);
    executor_.execute(std::move(actions));
  }

  // Joiners whose frames are sealed (the host page's stay plain).
  std::size_t sealed_members() const { return joiners_.size(); }

  std::uint64_t seq() const { return session_.seq; }
  std::size_t delivered() const {
    std::size_t total = 0;
    for (const auto& m : members_) total += m->bytes;
    return total;
  }

 private:
  static SessionConfig config() {
    SessionConfig c;
    c.app = "board";
    c.auto_admit = true;
    c.max_clients = 1000;
    return c;
  }

  Member* add_member(std::string_view via, bool local) {
    members_.push_back(std::make_unique<Member>());
    Member* m = members_.back().get();
    m->id = next_id_++;
    executor_.open(
        m->id, via, local,
        [m](Outbound item) {
          if (!m->counting) {
            m->inbox.push_back(std::move(item));
          } else if (const auto* data = std::get_if<outbound::Data>(&item)) {
            m->bytes += data->bytes.size();
          }
        },
        now_);
    return m;
  }

  void send_plain(Member& m, const Envelope& e) { executor_.frame(m.id, encode_envelope(e), now_); }

  Member* join(const ParsedCode& code) {
    Member* m = add_member(kViaLan, false);
    m->keys = bench::join_with_code(
        code, [&](const Envelope& e) { send_plain(*m, e); }, [&] { return next_plain(*m); });
    auto hello_frame =
        seal_frame(*m->keys, FrameKind::data, encode_envelope(message(kKindHello, hello())));
    if (!hello_frame) fail("seal hello");
    executor_.frame(m->id, *hello_frame, now_);
    if (!executor_.keyed(m->id)) fail("not keyed");
    return m;
  }

  // Empties what was queued during the set-up; the bytes are counted, not opened.
  void drain() {
    for (auto& m : members_) {
      for (Outbound& item : m->inbox)
        if (auto* data = std::get_if<outbound::Data>(&item)) m->bytes += data->bytes.size();
      m->inbox.clear();
    }
  }

  Envelope edit_ = message(
      kKindEdit,
      map_of({{"label", Value("move")},
              {"ops", Value::array({Value("mv"), Value(0), Value(1)})},
              {"touched", Value::array({map_of({{"k", Value("shape")}, {"m", Value("s")}})})}}));
  Bytes edit_bytes_;
  std::vector<Bytes> edit_frames_;
  std::size_t next_frame_ = 0;
  LiveSession session_;
  ActionExecutor executor_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Member*> joiners_;
  Member* host_ = nullptr;
  ConnectionId next_id_ = 1;
  Millis now_ = 0;
};

void bench_live_session_edits(benchmark::State& state) {
  SealedSession session(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 0;
  const std::uint64_t seq_before = session.seq();
  const std::size_t bytes_before = session.delivered();
  for (auto _ : state) {
    if (session.prepared() == 0) {
      state.PauseTiming();
      session.prepare_edits(n, 256);
      state.ResumeTiming();
    }
    session.edit_round(n++);
  }
  if (session.seq() - seq_before != n) state.SkipWithError("an edit was not committed");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  // Every member's sealed copy plus the host page's plain one.
  state.counters["commits_out"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.range(0) + 1),
                         benchmark::Counter::kIsRate);
  state.counters["bytes_out"] = benchmark::Counter(
      static_cast<double>(session.delivered() - bytes_before), benchmark::Counter::kIsRate);
}
BENCHMARK(bench_live_session_edits)->ArgName("members")->Arg(1)->Arg(20)->Arg(100);

// A commit as the pipeline sends it.
Envelope sample_commit(std::uint64_t q) {
  LogEntry entry{"move",
                 Value::array({Value("mv"), Value(q), Value(q + 1)}),
                 Value::array({map_of({{"k", Value("shape")}, {"m", Value("s")}})}),
                 q,
                 q,
                 2};
  return commit_message(entry);
}

void bench_live_fanout(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  SealedSession session(static_cast<std::size_t>(state.range(0)));
  const Envelope commit = sample_commit(1);
  std::uint64_t rounds = 0;
  Clock::duration fanout{};
  for (auto _ : state) {
    const auto start = Clock::now();
    session.fan_out(commit);
    fanout += Clock::now() - start;
    ++rounds;
  }

  // The cipher's own work on the same bytes: one seal per sealed member per round, into a buffer
  // that is already there.
  const Bytes payload = encode_envelope(commit);
  Bytes frame(kFrameHeaderSize + payload.size() + kFrameTagSize);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  const std::uint64_t seals = rounds * session.sealed_members();
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < seals; ++i) {
    nonce[4] = static_cast<std::uint8_t>(i);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        frame.data() + kFrameHeaderSize, frame.data() + kFrameHeaderSize + payload.size(), nullptr,
        payload.data(), payload.size(), frame.data(), kFrameHeaderSize, nullptr, nonce.data(),
        key.data());
    benchmark::DoNotOptimize(frame.data());
  }
  const auto aead = Clock::now() - start;

  const auto ns = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds));
  state.counters["fanout_ns"] = ns(fanout) / static_cast<double>(rounds);
  state.counters["aead_ns"] = ns(aead) / static_cast<double>(rounds);
  state.counters["ratio_to_aead"] = ns(fanout) / std::max(1.0, ns(aead));
}
BENCHMARK(bench_live_fanout)->ArgName("members")->Arg(1)->Arg(20)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
