#include "live/session/frames.h"

#include <sodium.h>

#include "live/session/crypto_init.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "live/session/hkdf.h"
#include "live/session/protocol_texts.h"

namespace live {
namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kFrameTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == Key32::size());

using Header = std::array<std::uint8_t, kFrameHeaderSize>;
using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// In the byte order `order`, in one store or load (byte by byte, the stores stall the reads of the
// whole header that follow).
template <std::endian order>
void put64(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native != order) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

void put_be64(std::uint8_t* out, std::uint64_t value) {
  put64<std::endian::big>(out, value);
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native != std::endian::big) value = std::byteswap(value);
  return value;
}

Header make_header(FrameKind kind, std::uint8_t generation, std::uint64_t counter) {
  Header header{kFrameVersion, static_cast<std::uint8_t>(kind), generation};
  put_be64(header.data() + 3, counter);
  return header;
}

Nonce make_nonce(std::uint8_t direction, std::uint8_t generation, std::uint64_t counter) {
  Nonce nonce{direction, generation, 0, 0};
  put_be64(nonce.data() + 4, counter);
  return nonce;
}

// Payloads up to this size are sealed by seal_small below; longer ones by the library's AEAD,
// whose fixed cost no longer matters next to the cipher's work.
constexpr std::size_t kSmallPayload = 1024;

void put_le64(std::uint8_t* out, std::uint64_t value) {
  put64<std::endian::little>(out, value);
}

// The key stream of a small frame is asked for in whole runs of this many bytes. The library's
// vector cipher makes 4 blocks (or 8) side by side, but a shorter output one block at a time, and
// one block alone waits on every step of its rounds: on this kind of processor 4 blocks cost less
// than 2 made one by one. The blocks past the message are made and wiped unused.
constexpr std::size_t kStreamRun = 256;
constexpr std::size_t kStreamMax = (64 + kSmallPayload + kStreamRun - 1) / kStreamRun * kStreamRun;

// ChaCha20-Poly1305 (RFC 8439, section 2.8) of small payloads, from the library's stream cipher
// and one-time authenticator; the output is the library AEAD's, byte for byte. The library's AEAD
// makes the authenticator's key (block 0) and the message's key stream (blocks 1 on) in two
// calls, each short enough to go one block at a time, and hands the authenticator the header, the
// padding, the ciphertext and the lengths one by one, which its vector code copies byte by byte
// when a piece does not fill its 32-byte block. Here the key stream comes from one call of whole
// runs, and the authenticated bytes are laid out once and go in one call: for the ~100-byte
// messages of a session that takes a seal from about 600 to about 400 ns.
class SmallStream {
 public:
  SmallStream(const Nonce& nonce, const Key32& key, std::size_t payload_size)
      : size_((64 + payload_size + kStreamRun - 1) / kStreamRun * kStreamRun) {
    crypto_stream_chacha20_ietf(bytes_, size_, nonce.data(), key.data());
  }
  ~SmallStream() { sodium_memzero(bytes_, size_); }
  SmallStream(const SmallStream&) = delete;
  SmallStream& operator=(const SmallStream&) = delete;

  const std::uint8_t* one_time_key() const { return bytes_; }  // the first 32 bytes of block 0
  void apply(const std::uint8_t* in, std::size_t size, std::uint8_t* out) const {
    // Eight bytes a step: byte by byte, this loop cost as much as a fifth of the seal.
    const std::uint8_t* stream = bytes_ + 64;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word = 0;
      std::uint64_t key_word = 0;
      std::memcpy(&word, in + i, 8);
      std::memcpy(&key_word, stream + i, 8);
      word ^= key_word;
      std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i) out[i] = in[i] ^ stream[i];
  }

 private:
  std::uint8_t bytes_[kStreamMax];
  std::size_t size_;
};

// The tag over the header and `size` bytes of ciphertext.
void small_tag(const std::uint8_t* header, const std::uint8_t* ciphertext, std::size_t size,
               const SmallStream& stream, std::uint8_t* tag) {
  static_assert(kFrameHeaderSize <= 16);
  // header, zeros to 16; ciphertext, zeros to a multiple of 16; both lengths, little-endian.
  std::uint8_t mac_input[16 + kSmallPayload + 16 + 16];
  std::copy_n(header, kFrameHeaderSize, mac_input);
  std::fill(mac_input + kFrameHeaderSize, mac_input + 16, std::uint8_t{0});
  std::copy_n(ciphertext, size, mac_input + 16);
  const std::size_t lengths_at = 16 + (size + 15) / 16 * 16;
  std::fill(mac_input + 16 + size, mac_input + lengths_at, std::uint8_t{0});
  put_le64(mac_input + lengths_at, kFrameHeaderSize);
  put_le64(mac_input + lengths_at + 8, size);
  crypto_onetimeauth_poly1305(tag, mac_input, lengths_at + 16, stream.one_time_key());
}

// `frame` holds the header and room for the rest.
void seal_small(std::uint8_t* frame, ByteView payload, const Nonce& nonce, const Key32& key) {
  const SmallStream stream(nonce, key, payload.size());
  std::uint8_t* ciphertext = frame + kFrameHeaderSize;
  stream.apply(payload.data(), payload.size(), ciphertext);
  small_tag(frame, ciphertext, payload.size(), stream, ciphertext + payload.size());
}

// Checks the tag of a whole frame and only then decrypts its payload into `payload`, sized to it.
bool open_small(ByteView frame, const Nonce& nonce, const Key32& key, std::uint8_t* payload) {
  const std::size_t size = frame.size() - kMinFrameSize;
  const std::uint8_t* ciphertext = frame.data() + kFrameHeaderSize;
  const SmallStream stream(nonce, key, size);
  std::uint8_t tag[kFrameTagSize];
  small_tag(frame.data(), ciphertext, size, stream, tag);
  if (crypto_verify_16(tag, ciphertext + size) != 0) return false;
  stream.apply(ciphertext, size, payload);
  return true;
}

}  // namespace

std::string_view frame_error_text(FrameError error) {
  switch (error) {
    case FrameError::bad_frame:
      return "bad_frame";
    case FrameError::order:
      return "order";
    case FrameError::role:
      return "role";
    case FrameError::exhausted:
      return "exhausted";
  }
  return "bad_frame";
}

namespace {

FrameKeys frame_keys_for(bool host, const Key32& resume, const Key32& host_to_joiner,
                         const Key32& joiner_to_host) {
  FrameKeys keys;
  keys.resume = resume;
  FrameDirection to_joiner{host_to_joiner, 0, kHostDirection, 0};
  FrameDirection to_host{joiner_to_host, 0, kJoinerDirection, 0};
  keys.send = host ? to_joiner : to_host;
  keys.recv = host ? to_host : to_joiner;
  keys.max_recv_generation = 0;
  keys.host = host;
  return keys;
}

}  // namespace

FrameKeys host_frame_keys(const Key32& resume, const Key32& host_to_joiner,
                          const Key32& joiner_to_host) {
  return frame_keys_for(true, resume, host_to_joiner, joiner_to_host);
}

FrameKeys joiner_frame_keys(const Key32& resume, const Key32& host_to_joiner,
                            const Key32& joiner_to_host) {
  return frame_keys_for(false, resume, host_to_joiner, joiner_to_host);
}

std::expected<void, FrameError> ratchet_direction(FrameDirection& direction) {
  if (direction.generation == kMaxFrameGeneration) return std::unexpected(FrameError::exhausted);
  direction.key = hkdf_sha256(direction.key.view(), text_bytes(kProtocolTexts.ratchet_label));
  direction.generation += 1;
  direction.counter = 0;
  return {};
}

std::expected<Bytes, FrameError> seal_frame(FrameKeys& keys, FrameKind kind, ByteView payload) {
  Bytes frame;
  if (auto sealed = seal_frame_into(keys, kind, payload, frame); !sealed)
    return std::unexpected(sealed.error());
  return frame;
}

std::expected<void, FrameError> seal_frame_into(FrameKeys& keys, FrameKind kind, ByteView payload,
                                                Bytes& frame) {
  require_crypto();
  FrameDirection& send = keys.send;
  if (send.counter >= kFrameCounterLimit) return std::unexpected(FrameError::exhausted);
  if (payload.size() >= kMaxFramePayload) return std::unexpected(FrameError::bad_frame);
  if (kind != FrameKind::data && kind != FrameKind::rekey)
    return std::unexpected(FrameError::bad_frame);
  if (kind == FrameKind::rekey && !payload.empty()) return std::unexpected(FrameError::bad_frame);

  const Header header = make_header(kind, send.generation, send.counter);
  const Nonce nonce = make_nonce(send.direction, send.generation, send.counter);
  frame.resize(kFrameHeaderSize + payload.size() + kFrameTagSize);
  std::copy(header.begin(), header.end(), frame.begin());
  std::uint8_t* ciphertext = frame.data() + kFrameHeaderSize;
  if (payload.size() <= kSmallPayload) {
    seal_small(frame.data(), payload, nonce, send.key);
  } else {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        ciphertext, ciphertext + payload.size(), nullptr, payload.data(), payload.size(),
        header.data(), header.size(), nullptr, nonce.data(), send.key.data());
  }
  send.counter += 1;
  return {};
}

std::expected<OpenedFrame, FrameError> open_frame(FrameKeys& keys, ByteView frame) {
  require_crypto();
  if (frame.size() < kMinFrameSize || frame[0] != kFrameVersion || frame[1] > 1)
    return std::unexpected(FrameError::bad_frame);
  const auto kind = static_cast<FrameKind>(frame[1]);
  if (kind == FrameKind::rekey && keys.host) return std::unexpected(FrameError::role);

  const std::uint8_t generation = frame[2];
  const std::uint64_t counter = get_be64(frame.data() + 3);
  // All work happens on a copy of the receive direction, so that every refusal leaves the key
  // block as it was.
  FrameDirection candidate = keys.recv;
  if (generation < candidate.generation) return std::unexpected(FrameError::order);
  if (generation > candidate.generation) {
    if (generation > keys.max_recv_generation) return std::unexpected(FrameError::order);
    while (candidate.generation < generation) {
      if (!ratchet_direction(candidate)) return std::unexpected(FrameError::exhausted);
    }
  }
  if (counter != candidate.counter) return std::unexpected(FrameError::order);

  const std::size_t payload_size = frame.size() - kMinFrameSize;
  // A rekey marker carries nothing; refusing it before decryption keeps the key block untouched.
  if (kind == FrameKind::rekey && payload_size != 0) return std::unexpected(FrameError::bad_frame);

  const Nonce nonce = make_nonce(candidate.direction, generation, counter);
  OpenedFrame opened{kind, Bytes(payload_size)};
  const std::uint8_t* ciphertext = frame.data() + kFrameHeaderSize;
  const bool authentic =
      payload_size <= kSmallPayload
          ? open_small(frame, nonce, candidate.key, opened.payload.data())
          : crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                opened.payload.data(), nullptr, ciphertext, payload_size, ciphertext + payload_size,
                frame.data(), kFrameHeaderSize, nonce.data(), candidate.key.data()) == 0;
  if (!authentic) return std::unexpected(FrameError::bad_frame);
  candidate.counter = counter + 1;

  if (kind == FrameKind::data) {
    keys.recv = candidate;
    return opened;
  }
  // A rekey marker (only a joiner gets here): both directions move one generation on.
  FrameDirection send = keys.send;
  if (!ratchet_direction(candidate) || !ratchet_direction(send))
    return std::unexpected(FrameError::exhausted);
  keys.recv = candidate;
  keys.send = send;
  keys.max_recv_generation = keys.recv.generation;
  return opened;
}

std::expected<Bytes, FrameError> rekey_host(FrameKeys& keys) {
  if (!keys.host) return std::unexpected(FrameError::role);
  if (keys.max_recv_generation == kMaxFrameGeneration)
    return std::unexpected(FrameError::exhausted);
  FrameKeys next = keys;
  next.max_recv_generation += 1;
  auto marker = seal_frame(next, FrameKind::rekey, {});
  if (!marker) return marker;
  if (auto ratcheted = ratchet_direction(next.send); !ratcheted)
    return std::unexpected(ratcheted.error());
  keys = next;
  return marker;
}

}  // namespace live
