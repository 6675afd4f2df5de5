#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "live/msg/bytes.h"

namespace live {

// A fixed-size secret (a key, a shared secret, a confirmation) that is wiped when it goes, compared
// in constant time and never printed.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(ByteView bytes) {
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { sodium_memzero(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return {bytes_.data(), N}; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }
  // Test frameworks print values of failed checks; a secret shows only that it is one.
  friend void PrintTo(const SecretArray&, std::ostream* os) { *os << "<secret>"; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Key32 = SecretArray<32>;

// True when `bytes` equals `secret`, in time that depends only on the lengths.
template <std::size_t N>
bool secret_equals(const SecretArray<N>& secret, ByteView bytes) {
  return bytes.size() == N && sodium_memcmp(secret.data(), bytes.data(), N) == 0;
}

}  // namespace live
