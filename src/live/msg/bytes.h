#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace live {

// Owned and borrowed byte strings, used across the wire, frame and session code.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace live
