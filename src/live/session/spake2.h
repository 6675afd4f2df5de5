#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "live/msg/bytes.h"
#include "live/session/entropy.h"
#include "live/session/secret.h"

namespace live {

inline constexpr std::size_t kPakeElementSize = 32;
inline constexpr std::size_t kPakeMessageSize = 1 + kPakeElementSize;  // side byte + element
inline constexpr std::uint8_t kPakeSideA = 0x41;                       // 'A', the joiner
inline constexpr std::uint8_t kPakeSideB = 0x42;                       // 'B', the host

enum class PakeSide { joiner, host };

// Every refusal of a SPAKE2 message: the engine closes the connection with "bad handshake".
enum class PakeError { bad_handshake };

// One side of an asymmetric SPAKE2 exchange over the Ed25519 group: the joiner is side A (blinded
// by M), the host side B (blinded by N). Constants, password scalar, element encoding and the
// transcript hash follow the widely deployed python-spake2 Ed25519 parameters, so that any client
// built on that library's scheme agrees with us.
class Spake2 {
 public:
  // Draws this side's secret scalar and computes its outbound message.
  static Spake2 start(PakeSide side, ByteView password, ByteView identity_a, ByteView identity_b,
                      Entropy& entropy);

  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  Spake2(Spake2&&) = default;
  Spake2& operator=(Spake2&&) = default;

  // The side byte followed by this side's element.
  ByteView message() const { return {message_.data(), message_.size()}; }

  // The shared key K from the other side's message. Refuses a message from the same side, a
  // malformed, small-order or out-of-subgroup element, our own element reflected back, and any
  // second call.
  std::expected<Key32, PakeError> finish(ByteView peer_message);

 private:
  Spake2() = default;

  PakeSide side_ = PakeSide::joiner;
  bool finished_ = false;
  Key32 scalar_;           // x or y
  Key32 password_scalar_;  // the password reduced into the group's scalars
  Key32 password_hash_;    // SHA-256 of the password, for the transcript
  std::array<std::uint8_t, 32> identity_a_hash_{};
  std::array<std::uint8_t, 32> identity_b_hash_{};
  std::array<std::uint8_t, kPakeMessageSize> message_{};
};

}  // namespace live
