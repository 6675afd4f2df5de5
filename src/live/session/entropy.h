#pragma once

#include <cstdint>
#include <span>

namespace live {

// The one source of randomness of the live code. Production code draws from the operating system;
// tests give a deterministic source so that codes, handshakes and ids can be replayed.
class Entropy {
 public:
  virtual ~Entropy() = default;
  // Fills `out` completely. There is no failure result: a source that cannot deliver stops the
  // process, because no live secret may ever be made from less than full randomness.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom). On failure the process stops with
// "os randomness".
class OsEntropy final : public Entropy {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide operating-system source.
Entropy& os_entropy();

inline constexpr const char* kOsRandomnessFailure = "os randomness";

}  // namespace live
