// open_frame on untrusted bytes: whatever arrives, a refusal must leave the key block as it was,
// and a frame sealed by the peer must be the library AEAD's bytes and open to its payload.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "live/session/frames.h"

namespace {

live::Key32 key_of(std::uint8_t fill) {
  live::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

bool same(const live::FrameDirection& a, const live::FrameDirection& b) {
  return a.key == b.key && a.counter == b.counter && a.direction == b.direction &&
         a.generation == b.generation;
}

bool same(const live::FrameKeys& a, const live::FrameKeys& b) {
  return a.resume == b.resume && same(a.send, b.send) && same(a.recv, b.recv) &&
         a.max_recv_generation == b.max_recv_generation && a.host == b.host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool host_side = data[0] & 1;
  const std::uint8_t allowed_generations = data[0] >> 5;
  const live::ByteView input(data + 1, size - 1);

  const live::Key32 resume = key_of(1), h2j = key_of(2), j2h = key_of(3);
  live::FrameKeys host = live::host_frame_keys(resume, h2j, j2h);
  live::FrameKeys joiner = live::joiner_frame_keys(resume, h2j, j2h);
  host.max_recv_generation = allowed_generations;
  live::FrameKeys& self = host_side ? host : joiner;
  live::FrameKeys& peer = host_side ? joiner : host;

  const live::FrameKeys before = self;
  if (!live::open_frame(self, input) && !same(self, before)) std::abort();

  // The same bytes as a payload: sealed by the peer, they must open unchanged.
  live::FrameKeys receiver = self;
  receiver.recv.counter = peer.send.counter;
  receiver.recv.generation = peer.send.generation;
  receiver.recv.key = peer.send.key;
  const live::FrameDirection sender = peer.send;
  const auto frame = live::seal_frame(peer, live::FrameKind::data, input);
  if (!frame) std::abort();

  // Small payloads are sealed from the cipher's primitives: the bytes must be the AEAD's.
  std::uint8_t nonce[12] = {sender.direction, sender.generation, 0, 0};
  for (int i = 0; i < 8; ++i)
    nonce[4 + i] = static_cast<std::uint8_t>(sender.counter >> (56 - 8 * i));
  live::Bytes expected(input.size() + live::kFrameTagSize);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      expected.data(), expected.data() + input.size(), nullptr, input.data(), input.size(),
      frame->data(), live::kFrameHeaderSize, nullptr, nonce, sender.key.data());
  if (std::memcmp(frame->data() + live::kFrameHeaderSize, expected.data(), expected.size()) != 0)
    std::abort();
  const auto opened = live::open_frame(receiver, *frame);
  if (!opened || opened->payload.size() != input.size() ||
      (!input.empty() && std::memcmp(opened->payload.data(), input.data(), input.size()) != 0))
    std::abort();
  return 0;
}
