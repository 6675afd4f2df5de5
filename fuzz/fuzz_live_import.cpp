// Hostile bytes as a stored session state: decoded and imported. Whatever the import accepts keeps
// its counters ahead of what it holds, has an id, a saved point that existed, a log in strictly
// increasing order within its limit, and its export imports again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/msg/msgpack.h"
#include "live/session/state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Fixed draws keep runs reproducible; the import's own secrets are of no interest here.
class ZeroEntropy final : public live::Entropy {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = 0;
  }
};

live::SessionConfig config() {
  live::SessionConfig c;
  c.app = "board";
  c.log_limit = 4;  // small, so that inputs reach the trimming
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace live;
  static ZeroEntropy entropy;
  const auto value = msgpack::decode(ByteView(data, size));
  if (!value) return 0;
  const auto first = import_state(config(), *value, 0, entropy);
  if (!first) {
    check(!first.error().text.empty());
    return 0;
  }
  for (const auto& [id, client] : first->clients) {
    check(id != 0);
    check(id < first->next_client);
  }
  std::uint64_t previous = 0;
  for (const LogEntry& entry : first->log) {
    check(entry.q > previous);
    previous = entry.q;
  }
  check(previous <= first->seq);
  check(first->log.size() <= first->config.log_limit);
  check(first->seq <= kMaxImportedSeq);
  check(first->saved.q <= first->seq);
  check(!first->id.empty());
  for (const auto& [kid, key] : first->keys)
    if (key.kind == KeyKind::rejoin) check(key.context == "rejoin:" + first->id);

  const Bytes once = encode_state(export_state(*first));
  const auto decoded = msgpack::decode(once);
  check(decoded.has_value());
  const auto second = import_state(config(), *decoded, 0, entropy);
  check(second.has_value());
  check(encode_state(export_state(*second)) == once);
  return 0;
}
