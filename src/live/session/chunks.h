#pragma once

// Large payloads (a snapshot, a handed-over state) travel as numbered pieces of a fixed size, so
// that no single live message grows with the document.

#include <algorithm>
#include <cstddef>

#include "live/msg/bytes.h"
#include "live/session/session_texts.h"

namespace live {

// How many pieces `length` bytes take; empty data still takes one (empty) piece.
constexpr std::size_t chunk_count(std::size_t length) {
  return length == 0 ? 1 : (length - 1) / kChunkBytes + 1;
}

// Piece `index` of `data`: up to kChunkBytes from index × kChunkBytes on.
inline ByteView chunk_at(ByteView data, std::size_t index) {
  const std::size_t begin = std::min(index * kChunkBytes, data.size());
  const std::size_t end = std::min(begin + kChunkBytes, data.size());
  return data.subspan(begin, end - begin);
}

}  // namespace live
