#include "live/session/spake2.h"

#include <sodium.h>

#include <algorithm>

#include "live/session/crypto_init.h"
#include "live/session/hkdf.h"
#include "live/session/protocol_texts.h"

namespace live {
namespace {

static_assert(crypto_core_ed25519_BYTES == kPakeElementSize);
static_assert(crypto_core_ed25519_SCALARBYTES == 32);

using Element = std::array<std::uint8_t, kPakeElementSize>;

// The blinding points: hashes of the seeds "M" and "N" onto the prime-order subgroup, so that
// nobody knows their discrete logarithms.
constexpr Element kPointM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                             0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                             0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kPointN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                             0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                             0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 16 bytes beyond the scalar size make the reduction of a uniform password hash nearly uniform.
constexpr std::size_t kPasswordExpansion = 32 + 16;

// Reduces a big-endian number of up to 64 bytes modulo the group order.
Key32 reduce_big_endian(ByteView big_endian) {
  SecretArray<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide;
  std::reverse_copy(big_endian.begin(), big_endian.end(), wide.data());
  Key32 scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

Key32 password_to_scalar(ByteView password) {
  const Key32 prk = hkdf_extract({}, password);
  SecretArray<kPasswordExpansion> oversized;
  hkdf_expand(prk, text_bytes(kPasswordInfo), {oversized.data(), oversized.size()});
  return reduce_big_endian(oversized.view());
}

std::array<std::uint8_t, 32> sha256(ByteView bytes) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

bool is_zero(const Key32& scalar) {
  return sodium_is_zero(scalar.data(), scalar.size()) != 0;
}

}  // namespace

Spake2 Spake2::start(PakeSide side, ByteView password, ByteView identity_a, ByteView identity_b,
                     Entropy& entropy) {
  require_crypto();
  Spake2 self;
  self.side_ = side;
  self.password_scalar_ = password_to_scalar(password);
  crypto_hash_sha256(self.password_hash_.data(), password.data(), password.size());
  self.identity_a_hash_ = sha256(identity_a);
  self.identity_b_hash_ = sha256(identity_b);

  // A zero scalar (chance 2^-252) would make the message the bare blinding; draw again.
  SecretArray<crypto_core_ed25519_NONREDUCEDSCALARBYTES> draw;
  do {
    entropy.fill({draw.data(), draw.size()});
    self.scalar_ = reduce_big_endian(draw.view());
  } while (is_zero(self.scalar_));

  const Element& blinding = side == PakeSide::joiner ? kPointM : kPointN;
  Element public_part{};
  Element password_part{};
  crypto_scalarmult_ed25519_base_noclamp(public_part.data(), self.scalar_.data());
  // A password scalar of zero leaves the blinding out (the identity element).
  if (is_zero(self.password_scalar_) ||
      crypto_scalarmult_ed25519_noclamp(password_part.data(), self.password_scalar_.data(),
                                        blinding.data()) != 0) {
    std::copy(public_part.begin(), public_part.end(), self.message_.begin() + 1);
  } else {
    crypto_core_ed25519_add(self.message_.data() + 1, public_part.data(), password_part.data());
  }
  self.message_[0] = side == PakeSide::joiner ? kPakeSideA : kPakeSideB;
  return self;
}

std::expected<Key32, PakeError> Spake2::finish(ByteView peer_message) {
  require_crypto();
  if (finished_) return std::unexpected(PakeError::bad_handshake);
  finished_ = true;
  const std::uint8_t peer_side = side_ == PakeSide::joiner ? kPakeSideB : kPakeSideA;
  if (peer_message.size() != kPakeMessageSize || peer_message[0] != peer_side)
    return std::unexpected(PakeError::bad_handshake);
  const std::uint8_t* peer_element = peer_message.data() + 1;
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(peer_element) != 1)
    return std::unexpected(PakeError::bad_handshake);
  if (std::equal(peer_element, peer_element + kPakeElementSize, message_.begin() + 1))
    return std::unexpected(PakeError::bad_handshake);

  // K = x * (peer element - password * the peer's blinding)
  const Element& unblinding = side_ == PakeSide::joiner ? kPointN : kPointM;
  Element password_part{};
  Element unblinded{};
  if (is_zero(password_scalar_)) {
    std::copy_n(peer_element, kPakeElementSize, unblinded.begin());
  } else {
    if (crypto_scalarmult_ed25519_noclamp(password_part.data(), password_scalar_.data(),
                                          unblinding.data()) != 0)
      return std::unexpected(PakeError::bad_handshake);
    crypto_core_ed25519_sub(unblinded.data(), peer_element, password_part.data());
  }
  Key32 shared_point;
  // Fails when the unblinded element is the identity: the peer's element was exactly the password
  // blinding, which no honest side sends.
  if (crypto_scalarmult_ed25519_noclamp(shared_point.data(), scalar_.data(), unblinded.data()) != 0)
    return std::unexpected(PakeError::bad_handshake);

  const std::uint8_t* x_message = side_ == PakeSide::joiner ? message_.data() + 1 : peer_element;
  const std::uint8_t* y_message = side_ == PakeSide::joiner ? peer_element : message_.data() + 1;
  crypto_hash_sha256_state transcript;
  crypto_hash_sha256_init(&transcript);
  crypto_hash_sha256_update(&transcript, password_hash_.data(), password_hash_.size());
  crypto_hash_sha256_update(&transcript, identity_a_hash_.data(), identity_a_hash_.size());
  crypto_hash_sha256_update(&transcript, identity_b_hash_.data(), identity_b_hash_.size());
  crypto_hash_sha256_update(&transcript, x_message, kPakeElementSize);
  crypto_hash_sha256_update(&transcript, y_message, kPakeElementSize);
  crypto_hash_sha256_update(&transcript, shared_point.data(), shared_point.size());
  Key32 key;
  crypto_hash_sha256_final(&transcript, key.data());
  sodium_memzero(&transcript, sizeof transcript);
  // The scalar has done its work; wipe it now rather than when the object goes.
  scalar_ = Key32{};
  return key;
}

}  // namespace live
