// Hostile bytes into the MessagePack reader: it must never crash, allocate beyond the input or
// disagree with itself; what it accepts must re-encode canonically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/msg/msgpack.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace live;
  const ByteView input(data, size);
  const auto prefix = msgpack::decode_prefix(input);
  const auto whole = msgpack::decode(input);

  // Skipping walks exactly as far as reading, and fails exactly where reading does.
  msgpack::Reader skipper(input);
  const auto skipped = skipper.skip();
  check(skipped.has_value() == prefix.has_value());

  if (!prefix) {
    check(!whole.has_value());
    check(skipped.error() == prefix.error());
    check(prefix.error().fault != msgpack::DecodeFault::trailing_bytes);
    return 0;
  }
  check(prefix->used >= 1 && prefix->used <= size);
  check(skipper.position() == prefix->used);
  check(whole.has_value() == (prefix->used == size));
  if (!whole) check(whole.error().fault == msgpack::DecodeFault::trailing_bytes);

  // The shortest forms are never longer than what was read, and writing is a fixed point.
  const Bytes once = msgpack::encode(prefix->value);
  check(once.size() <= prefix->used);
  const auto again = msgpack::decode(once);
  check(again.has_value());
  check(again->kind() == prefix->value.kind());
  check(msgpack::encode(*again) == once);
  return 0;
}
