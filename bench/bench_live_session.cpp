// Edits through a whole hosted session: a sealed edit frame in, the engine's frame entry, the
// upkeep's tick, and the commit sealed once for every member. Run with 1, 20 and 100 sealed
// members to see how the cost of one edit grows with the fan-out.
#include <benchmark/benchmark.h>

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
#include "live/session/pake.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"

namespace {

using namespace live;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench setup: %s\n", what);
  std::abort();
}

struct Member {
  ConnectionId id = 0;
  std::optional<FrameKeys> keys;  // the joiner's side
  std::deque<Outbound> inbox;
  std::size_t bytes = 0;
};

Value map_of(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  BodyBuilder b;
  for (const auto& [k, v] : entries) b.add(k, v);
  return b.done();
}

Envelope message(std::string_view kind, Value body = {}) {
  Envelope e = new_envelope(kind);
  e.b = std::move(body);
  return e;
}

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
  }

  // One edit of the next member in turn, then the upkeep; every queued byte is consumed.
  void edit_round(std::uint64_t n) {
    Member& author = *joiners_[n % joiners_.size()];
    now_ += 10;  // 100 edits a second in all: always within every member's rate
    Envelope e = message(
        kKindEdit,
        map_of({{"label", Value("move")},
                {"ops", Value::array({Value("mv"), Value(n), Value(n + 1)})},
                {"touched", Value::array({map_of({{"k", Value("shape")}, {"m", Value("s")}})})}}));
    e.n = n + 1;
    auto sealed = seal_frame(*author.keys, FrameKind::data, encode_envelope(e));
    if (!sealed) fail("seal");
    executor_.frame(author.id, *sealed, now_);
    executor_.tick(now_);
    drain();
  }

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

  static Value hello(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    BodyBuilder b;
    b.add("v", Value(1)).add("app", Value("board")).add("schema", Value(1));
    for (const auto& [k, v] : extra) b.add(k, v);
    return b.done();
  }

  Member* add_member(std::string_view via, bool local) {
    members_.push_back(std::make_unique<Member>());
    Member* m = members_.back().get();
    m->id = next_id_++;
    executor_.open(
        m->id, via, local, [m](Outbound item) { m->inbox.push_back(std::move(item)); }, now_);
    return m;
  }

  void send_plain(Member& m, const Envelope& e) { executor_.frame(m.id, encode_envelope(e), now_); }

  Member* join(const ParsedCode& code) {
    Member* m = add_member(kViaLan, false);
    JoinerPake joiner(
        ByteView(reinterpret_cast<const std::uint8_t*>(code.secret.data()), code.secret.size()),
        std::string(kInviteContextPrefix) + code.kid, os_entropy());
    send_plain(*m, message(kKindPake, map_of({{"kid", Value(code.kid)},
                                              {"m", Value::bin(joiner.message())}})));
    const Envelope reply = next_plain(*m);
    const Value* host_m = map_get(reply.b, "m");
    if (host_m == nullptr || !host_m->as_bin()) fail("no host message");
    auto state = joiner.finish(*host_m->as_bin());
    if (!state) fail("host message refused");
    const Key32 confirmation = key_confirmation(*state, PakeSide::joiner);
    send_plain(*m, message(kKindPake, map_of({{"m", Value::bin(confirmation.view())}})));
    const Envelope last = next_plain(*m);
    const Value* host_confirmation = map_get(last.b, "m");
    auto confirmed =
        confirm_peer(*state, PakeSide::joiner,
                     host_confirmation && host_confirmation->as_bin() ? *host_confirmation->as_bin()
                                                                      : ByteView{});
    if (!confirmed) fail("host confirmation differs");
    m->keys = confirmed->frame_keys;
    auto hello_frame =
        seal_frame(*m->keys, FrameKind::data, encode_envelope(message(kKindHello, hello())));
    if (!hello_frame) fail("seal hello");
    executor_.frame(m->id, *hello_frame, now_);
    if (!executor_.keyed(m->id)) fail("not keyed");
    return m;
  }

  // The members' transports take what was queued; the bytes are counted, not opened.
  void drain() {
    for (auto& m : members_) {
      for (Outbound& item : m->inbox)
        if (auto* data = std::get_if<outbound::Data>(&item)) m->bytes += data->bytes.size();
      m->inbox.clear();
    }
  }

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
  for (auto _ : state) session.edit_round(n++);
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

}  // namespace

BENCHMARK_MAIN();
