/*
 * Builds the frames as a list of pieces, each a run of the shared block or a reference to a
 * payload left in place. Piece order is wire order, and neighbouring copied bytes merge into one
 * piece.
 */
#include "live/net/frame_batch.h"

#include <array>

namespace live::net {
namespace {

constexpr std::uint8_t kFinalBinary = 0x82;  // FIN, no reserved bits, opcode 2
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kLargestHeader = 10;

// The header of a final, unmasked binary frame of `size` payload bytes; its length in `header`.
std::size_t write_header(std::size_t size, std::array<std::uint8_t, kLargestHeader>& header) {
  header[0] = kFinalBinary;
  if (size < kLength16) {
    header[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  // Lengths go out high byte first: 300 becomes 126, 0x01, 0x2C.
  if (size <= 0xFFFF) {
    header[1] = kLength16;
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  header[1] = kLength64;
  const auto length = static_cast<std::uint64_t>(size);
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
  return kLargestHeader;
}

}  // namespace

void FrameBatch::append_to_block(const std::uint8_t* data, std::size_t size) {
  // After an outside payload a new run must start, or later bytes would be sent ahead of it. The
  // run keeps an offset because the block may move as it grows.
  if (pieces_.empty() || pieces_.back().data != nullptr) {
    pieces_.push_back({nullptr, block_.size(), 0});
  }
  block_.insert(block_.end(), data, data + size);
  pieces_.back().size += size;
}

void FrameBatch::add(ByteView payload) {
  std::array<std::uint8_t, kLargestHeader> header{};
  append_to_block(header.data(), write_header(payload.size(), header));
  // A payload of exactly the limit is still copied; one byte more and only its address is kept.
  if (payload.size() <= kCopiedPayloadLimit) {
    append_to_block(payload.data(), payload.size());
  } else {
    pieces_.push_back({payload.data(), 0, payload.size()});
  }
}

std::vector<boost::asio::const_buffer> FrameBatch::buffers() const {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    // Offsets become addresses only here, once the block has stopped growing.
    const std::uint8_t* start = piece.data != nullptr ? piece.data : block_.data() + piece.offset;
    out.emplace_back(start, piece.size);
  }
  return out;
}

void FrameBatch::clear() {
  block_.clear();
  pieces_.clear();
}

}  // namespace live::net
