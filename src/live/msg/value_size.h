#pragma once

#include <cstddef>

#include "live/msg/value.h"

namespace live {

// About how many bytes of memory a value holds: its own record, each nested value's, and the
// payloads of its texts, byte strings and extensions. Bounds on what peers may make the host keep
// are counted in these bytes, which is what running out of memory is counted in; a value decoded
// from n bytes of input may hold dozens of times n.
std::size_t held_bytes(const Value& value);

}  // namespace live
