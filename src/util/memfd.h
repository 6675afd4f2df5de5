#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace util {

// The most bytes one call or one answer carries through the command channel, either way. Checked
// by the sender and again by the receiver before anything is allocated.
inline constexpr std::uint64_t kTransferLimit = std::uint64_t{1} << 31;

inline bool within_transfer_limit(std::uint64_t size) {
  return size <= kTransferLimit;
}

// The refusal of a transfer past the limit.
std::string transfer_too_large_text(std::uint64_t size);

// A memfd holding `bytes`, sealed against growing, shrinking, writing and further sealing, so the
// receiver may trust its size and contents.
std::expected<UniqueFd, std::string> sealed_memfd(std::span<const std::uint8_t> bytes);

// A sealed memfd holding what is left to read of `fd` (a regular file), moved by the kernel without
// passing through this process's memory; with its size, which is what was there to read. A file
// past the transfer limit is refused.
std::expected<std::pair<UniqueFd, std::uint64_t>, std::string> sealed_memfd_from_file(int fd);

// Reads a sealed memfd whose sender announced `size`. Refuses a size past the transfer limit before
// allocating, a descriptor that is not a memfd sealed that way or whose size differs, and never
// reads past the size.
std::expected<std::vector<std::uint8_t>, std::string> read_sealed_memfd(int fd, std::uint64_t size);

// Whether `fd` is sealed as above and exactly `size` bytes long.
bool is_sealed_of_size(int fd, std::uint64_t size);

// Whether `fd` is a memfd, sealed or not, at least `size` bytes long now. Its sender may still
// change it: its bytes are fit only to be copied on, and may turn out short while they are.
bool is_memfd_of_at_least(int fd, std::uint64_t size);

// The first `size` bytes of such a memfd, read once. Refuses a size past the transfer limit or
// past the memfd's end before allocating, and fails if the memfd shrinks while it is read.
std::expected<std::vector<std::uint8_t>, std::string> read_memfd_prefix(int fd, std::uint64_t size);

}  // namespace util
