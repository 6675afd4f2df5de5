#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "live/msg/bytes.h"
#include "live/session/secret.h"

namespace live {

inline constexpr std::size_t kSha256Size = 32;
// RFC 5869: expand produces at most 255 blocks of the hash's size.
inline constexpr std::size_t kHkdfMaxOutput = 255 * kSha256Size;

// HMAC-SHA256 (RFC 2104) of `message` under `key` (any length).
Key32 hmac_sha256(ByteView key, ByteView message);

// HKDF-SHA256 extract (RFC 5869): the pseudo-random key from a salt and input key material. An
// empty salt stands for 32 zero bytes, as the RFC says.
Key32 hkdf_extract(ByteView salt, ByteView input_key);

// HKDF-SHA256 expand (RFC 5869): fills `out` from the pseudo-random key and `info`. Returns false,
// leaving `out` untouched, when `out` is longer than kHkdfMaxOutput.
bool hkdf_expand(const Key32& prk, ByteView info, std::span<std::uint8_t> out);

// Every key of the live protocol: HKDF-SHA256 with the protocol's fixed salt, the label as info,
// one 32-byte block.
Key32 hkdf_sha256(ByteView input_key, ByteView label);

}  // namespace live
