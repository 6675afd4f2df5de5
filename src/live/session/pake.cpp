#include "live/session/pake.h"

#include <sodium.h>

#include "live/session/crypto_init.h"
#include "live/session/hkdf.h"
#include "live/session/protocol_texts.h"

namespace live {
namespace {

Bytes concat(std::string_view prefix, std::string_view context) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), context.begin(), context.end());
  return out;
}

std::string base64url(const Key32& bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  char text[sodium_base64_ENCODED_LEN(Key32::size(), kVariant)];
  sodium_bin2base64(text, sizeof text, bytes.data(), bytes.size(), kVariant);
  return text;
}

}  // namespace

static_assert(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING) ==
              kAudienceLength + 1);

PakeIdentities pake_identities(std::string_view context) {
  return {concat(kProtocolTexts.joiner_identity_prefix, context),
          concat(kProtocolTexts.host_identity_prefix, context)};
}

Key32 key_confirmation(const PakeState& state, PakeSide side) {
  require_crypto();
  const bool joiner = side == PakeSide::joiner;
  const Key32 key = hkdf_sha256(state.shared_key.view(),
                                text_bytes(joiner ? kProtocolTexts.joiner_confirmation_label
                                                  : kProtocolTexts.host_confirmation_label));
  const ByteView role =
      text_bytes(joiner ? kProtocolTexts.joiner_role_word : kProtocolTexts.host_role_word);
  crypto_auth_hmacsha256_state mac;
  crypto_auth_hmacsha256_init(&mac, key.data(), key.size());
  crypto_auth_hmacsha256_update(&mac, role.data(), role.size());
  crypto_auth_hmacsha256_update(&mac, state.joiner_message.data(), state.joiner_message.size());
  crypto_auth_hmacsha256_update(&mac, state.host_message.data(), state.host_message.size());
  Key32 confirmation;
  crypto_auth_hmacsha256_final(&mac, confirmation.data());
  sodium_memzero(&mac, sizeof mac);
  return confirmation;
}

std::expected<PakeState, PakeError> host_pake_reply(ByteView secret, std::string_view context,
                                                    ByteView joiner_message, Entropy& entropy) {
  if (joiner_message.size() != kPakeMessageSize || joiner_message[0] != kPakeSideA)
    return std::unexpected(PakeError::bad_handshake);
  const PakeIdentities ids = pake_identities(context);
  Spake2 spake = Spake2::start(PakeSide::host, secret, ids.a, ids.b, entropy);
  auto shared = spake.finish(joiner_message);
  if (!shared) return std::unexpected(shared.error());
  const ByteView host_message = spake.message();
  return PakeState{Bytes(joiner_message.begin(), joiner_message.end()),
                   Bytes(host_message.begin(), host_message.end()), *shared};
}

JoinerPake::JoinerPake(ByteView secret, std::string_view context, Entropy& entropy)
    : spake_([&] {
        const PakeIdentities ids = pake_identities(context);
        return Spake2::start(PakeSide::joiner, secret, ids.a, ids.b, entropy);
      }()) {}

std::expected<PakeState, PakeError> JoinerPake::finish(ByteView host_message) {
  auto shared = spake_.finish(host_message);
  if (!shared) return std::unexpected(shared.error());
  const ByteView joiner_message = spake_.message();
  return PakeState{Bytes(joiner_message.begin(), joiner_message.end()),
                   Bytes(host_message.begin(), host_message.end()), *shared};
}

std::optional<PakeConfirmed> confirm_peer(const PakeState& state, PakeSide self,
                                          ByteView peer_confirmation) {
  const PakeSide peer = self == PakeSide::host ? PakeSide::joiner : PakeSide::host;
  if (!secret_equals(key_confirmation(state, peer), peer_confirmation)) return std::nullopt;

  const ByteView k = state.shared_key.view();
  const Key32 joiner_to_host =
      hkdf_sha256(k, text_bytes(kProtocolTexts.joiner_to_host_frame_label));
  const Key32 host_to_joiner =
      hkdf_sha256(k, text_bytes(kProtocolTexts.host_to_joiner_frame_label));
  const Key32 resume = hkdf_sha256(k, text_bytes(kProtocolTexts.resume_label));
  const Key32 audience_bytes =
      hkdf_sha256(resume.view(), text_bytes(kProtocolTexts.audience_label));
  PakeConfirmed confirmed{
      key_confirmation(state, self),
      self == PakeSide::host ? host_frame_keys(resume, host_to_joiner, joiner_to_host)
                             : joiner_frame_keys(resume, host_to_joiner, joiner_to_host),
      base64url(audience_bytes),
      hkdf_sha256(resume.view(), text_bytes(kProtocolTexts.ticket_label)),
  };
  return confirmed;
}

}  // namespace live
