// Hostile bytes into the envelope decoder: every refusal is a "bad frame: " text, and every
// accepted envelope encodes to bytes that decode to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/msg/envelope.h"
#include "live/msg/msgpack.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace live;
  const auto decoded = decode_envelope(ByteView(data, size));
  if (!decoded) {
    check(decoded.error().text.starts_with(kBadFramePrefix));
    check(decoded.error().text.size() > kBadFramePrefix.size());
    return 0;
  }
  const Bytes once = encode_envelope(*decoded);
  const auto again = decode_envelope(once);
  check(again.has_value());
  check(again->t == decoded->t && again->s == decoded->s && again->c == decoded->c &&
        again->n == decoded->n && again->q == decoded->q);
  // Bodies are compared as bytes: a NaN is not equal to itself.
  check(msgpack::encode(again->b) == msgpack::encode(decoded->b));
  check(encode_envelope(*again) == once);
  return 0;
}
