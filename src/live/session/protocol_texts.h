#pragma once

#include <cstddef>
#include <string_view>

#include "live/msg/bytes.h"

namespace live {

// The fixed texts of the live wire protocol. The pages' own live client carries the same values;
// changing any of them breaks every handshake with a client built from the old ones.
struct ProtocolTexts {
  std::string_view salt;                    // extract salt of every hkdf_sha256
  std::string_view joiner_identity_prefix;  // SPAKE2 identity A = prefix + key context
  std::string_view host_identity_prefix;    // SPAKE2 identity B = prefix + key context
  std::string_view joiner_confirmation_label;
  std::string_view host_confirmation_label;
  std::string_view joiner_role_word;  // first bytes of the joiner's confirmation message
  std::string_view host_role_word;
  std::string_view joiner_to_host_frame_label;
  std::string_view host_to_joiner_frame_label;
  std::string_view resume_label;
  std::string_view audience_label;
  std::string_view ticket_label;
  std::string_view ratchet_label;
};

inline constexpr ProtocolTexts kProtocolTexts{
    .salt = "quillmar-live/1",
    .joiner_identity_prefix = "quillmar-live/1 joiner ",
    .host_identity_prefix = "quillmar-live/1 host ",
    .joiner_confirmation_label = "confirm joiner",
    .host_confirmation_label = "confirm host",
    .joiner_role_word = "joiner",
    .host_role_word = "host",
    .joiner_to_host_frame_label = "frames j2h",
    .host_to_joiner_frame_label = "frames h2j",
    .resume_label = "resume",
    .audience_label = "audiences",
    .ticket_label = "ticket",
    .ratchet_label = "next",
};

static_assert(kProtocolTexts.salt.size() == 15);
static_assert(kProtocolTexts.joiner_identity_prefix.size() == 23);
static_assert(kProtocolTexts.host_identity_prefix.size() == 21);
static_assert(kProtocolTexts.joiner_confirmation_label.size() == 14);
static_assert(kProtocolTexts.host_confirmation_label.size() == 12);
static_assert(kProtocolTexts.joiner_role_word.size() == 6);
static_assert(kProtocolTexts.host_role_word.size() == 4);
static_assert(kProtocolTexts.joiner_to_host_frame_label.size() == 10);
static_assert(kProtocolTexts.host_to_joiner_frame_label.size() == 10);
static_assert(kProtocolTexts.resume_label.size() == 6);
static_assert(kProtocolTexts.audience_label.size() == 9);
static_assert(kProtocolTexts.ticket_label.size() == 6);
static_assert(kProtocolTexts.ratchet_label.size() == 4);
// Both identity prefixes open with the salt and close with a blank, so that an identity never runs
// into the context that follows it.
static_assert(kProtocolTexts.joiner_identity_prefix.starts_with(kProtocolTexts.salt));
static_assert(kProtocolTexts.host_identity_prefix.starts_with(kProtocolTexts.salt));
static_assert(kProtocolTexts.joiner_identity_prefix.ends_with(' '));
static_assert(kProtocolTexts.host_identity_prefix.ends_with(' '));

// The bytes of a text, for the byte-oriented primitives.
inline ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace live
