#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/session/entropy.h"

namespace live::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  std::size_t written = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr);
  out.resize(written);
  return out;
}

inline std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The deterministic byte stream of python-spake2's own test suite: SHA-256 blocks of
// "prng-<counter>-<seed>", so that its published exchange can be replayed byte for byte.
class PrgEntropy final : public Entropy {
 public:
  explicit PrgEntropy(std::string seed) : seed_(std::move(seed)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (used_ == sizeof block_) next_block();
      byte = block_[used_++];
    }
  }

 private:
  void next_block() {
    const std::string input = "prng-" + std::to_string(counter_++) + "-" + seed_;
    crypto_hash_sha256(block_, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    used_ = 0;
  }
  std::string seed_;
  std::uint64_t counter_ = 0;
  std::uint8_t block_[32]{};
  std::size_t used_ = sizeof block_;
};

// Hands out fixed bytes in a loop: lets a test choose exactly what a draw gives.
class FixedEntropy final : public Entropy {
 public:
  explicit FixedEntropy(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = bytes_[next_++ % bytes_.size()];
  }

 private:
  Bytes bytes_;
  std::size_t next_ = 0;
};

}  // namespace live::testing
