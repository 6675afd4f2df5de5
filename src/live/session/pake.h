#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/session/entropy.h"
#include "live/session/frames.h"
#include "live/session/secret.h"
#include "live/session/spake2.h"

namespace live {

inline constexpr std::string_view kBadHandshake = "bad handshake";
inline constexpr std::string_view kWrongCode = "wrong code";
inline constexpr std::size_t kPakeConfirmationSize = 32;
inline constexpr std::size_t kAudienceLength = 43;  // 32 bytes in base64url without padding

struct PakeIdentities {
  Bytes a;  // the joiner's
  Bytes b;  // the host's
};

// The SPAKE2 identities of a handshake with the key whose context is given.
PakeIdentities pake_identities(std::string_view context);

// The handshake state of a connection between the first message and the confirmation.
struct PakeState {
  Bytes joiner_message;  // as received or sent, 33 bytes
  Bytes host_message;    // 33 bytes
  Key32 shared_key;      // the SPAKE2 result K
};

// The confirmation value that `side` sends.
Key32 key_confirmation(const PakeState& state, PakeSide side);

// Everything a confirmed handshake gives one side.
struct PakeConfirmed {
  Key32 confirmation;    // this side's own confirmation (the host sends it as its last message)
  FrameKeys frame_keys;  // oriented for this side
  std::string audience;  // the connection's assertion audience, 43 characters of base64url
  Key32 ticket;
};

// The host's answer to the joiner's first message: runs side B with the key's secret and the
// identities of its context. The host sends `host_message` of the result and keeps the state
// until the joiner's confirmation arrives. A refusal closes the connection with "bad handshake".
std::expected<PakeState, PakeError> host_pake_reply(ByteView secret, std::string_view context,
                                                    ByteView joiner_message, Entropy& entropy);

// The joiner's side of the same exchange (the pages' live client mirrors it).
class JoinerPake {
 public:
  JoinerPake(ByteView secret, std::string_view context, Entropy& entropy);
  ByteView message() const { return spake_.message(); }
  std::expected<PakeState, PakeError> finish(ByteView host_message);

 private:
  Spake2 spake_;
};

// Checks the peer's confirmation against `state` and, when it matches, derives this side's keys.
// Nothing (for the host: "wrong code") when it does not match, whatever its length.
std::optional<PakeConfirmed> confirm_peer(const PakeState& state, PakeSide self,
                                          ByteView peer_confirmation);

}  // namespace live
