#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/session/secret.h"

namespace live {

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 11;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kFrameTagSize;  // empty payload
// Payloads must be shorter than this: the cipher's limit for one message under one nonce.
inline constexpr std::uint64_t kMaxFramePayload = (std::uint64_t{1} << 38) - 64;
// The largest inbound message, sealed frame or plain envelope, that is opened or decoded at all:
// the largest WebSocket message the LAN listener takes, from a peer on this machine (peers on
// other machines are held to kLargestRemoteMessage by the listener itself). Anything longer is
// refused before a byte of it is decrypted or decoded, since decoding may hold many times its size.
inline constexpr std::size_t kMaxInboundFrameBytes = 268'435'456;
// A send counter that reached this value is used up.
inline constexpr std::uint64_t kFrameCounterLimit = std::uint64_t{1} << 63;
inline constexpr std::uint8_t kMaxFrameGeneration = 255;

// Direction bytes of the nonce.
inline constexpr std::uint8_t kHostDirection = 0x48;    // 'H', frames the host sends
inline constexpr std::uint8_t kJoinerDirection = 0x4A;  // 'J', frames a joiner sends

enum class FrameKind : std::uint8_t { data = 0, rekey = 1 };

enum class FrameError : std::uint8_t { bad_frame = 2, order = 3, role = 4, exhausted = 5 };

// The close reason of a connection whose frame operation failed.
std::string_view frame_error_text(FrameError error);

// One direction of one connection.
struct FrameDirection {
  Key32 key;
  std::uint64_t counter = 0;  // the next frame's counter (sending: to use; receiving: expected)
  std::uint8_t direction = 0;
  std::uint8_t generation = 0;  // how many times `key` has been ratcheted
};

// The key block of one keyed connection.
struct FrameKeys {
  Key32 resume;
  FrameDirection send;
  FrameDirection recv;
  std::uint8_t max_recv_generation = 0;
  bool host = false;
};

// The key blocks that a completed handshake gives each side.
FrameKeys host_frame_keys(const Key32& resume, const Key32& host_to_joiner,
                          const Key32& joiner_to_host);
FrameKeys joiner_frame_keys(const Key32& resume, const Key32& host_to_joiner,
                            const Key32& joiner_to_host);

// Moves a direction to its next key. Fails with `exhausted`, changing nothing, at generation 255.
std::expected<void, FrameError> ratchet_direction(FrameDirection& direction);

// Seals one frame under the send direction. The key block changes only on success.
std::expected<Bytes, FrameError> seal_frame(FrameKeys& keys, FrameKind kind, ByteView payload);
// The same into `frame`, whose bytes are replaced by the sealed frame (its capacity is reused).
// The payload must not lie inside `frame`.
std::expected<void, FrameError> seal_frame_into(FrameKeys& keys, FrameKind kind, ByteView payload,
                                                Bytes& frame);

// What an accepted frame carries: the payload of a data frame, or the notice that a rekey marker
// moved both directions on.
struct OpenedFrame {
  FrameKind kind = FrameKind::data;
  Bytes payload;  // empty for a rekey marker
};

// Opens one frame under the receive direction. The key block changes only on success.
std::expected<OpenedFrame, FrameError> open_frame(FrameKeys& keys, ByteView frame);

// The host's rekey of one connection: allows the joiner's next generation, seals the rekey marker
// under the current send key and then ratchets the send key. Gives the marker to queue; the key
// block changes only on success.
std::expected<Bytes, FrameError> rekey_host(FrameKeys& keys);

}  // namespace live
