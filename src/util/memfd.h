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

// A memfd holding `bytes`, sealed against growing, shrinking, writing and further sealing, so the
// receiver may trust its size and contents.
std::expected<UniqueFd, std::string> sealed_memfd(std::span<const std::uint8_t> bytes);

// A sealed memfd holding what is left to read of `fd` (a regular file), moved by the kernel without
// passing through this process's memory; with its size, which is what was there to read.
std::expected<std::pair<UniqueFd, std::uint64_t>, std::string> sealed_memfd_from_file(int fd);

// Reads a sealed memfd whose sender announced `size`. Refuses a descriptor that is not a memfd
// sealed that way or whose size differs, and never reads past the size.
std::expected<std::vector<std::uint8_t>, std::string> read_sealed_memfd(int fd, std::uint64_t size);

// Whether `fd` is sealed as above and exactly `size` bytes long.
bool is_sealed_of_size(int fd, std::uint64_t size);

}  // namespace util
