#pragma once

// Many binary WebSocket messages from the server's side, laid out for one gathered write: each a
// single final frame, unmasked as a server's frames are, without extensions. The headers and the
// small payloads are copied into one block, so that a batch of small messages is one buffer;
// large payloads are referenced where they lie.
//
//   FrameBatch batch;
//   for (const auto& message : messages) batch.add(message);   // each must outlive the write
//   co_await async_write(stream, batch.buffers());

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "live/msg/bytes.h"

namespace live::net {

class FrameBatch {
 public:
  // Payloads up to this size are copied beside their headers; larger ones are not copied.
  static constexpr std::size_t kCopiedPayloadLimit = 16 * 1024;

  void add(ByteView payload);
  bool empty() const { return pieces_.empty(); }
  // Valid until the next `add` or `clear`, and while every added payload lives.
  std::vector<boost::asio::const_buffer> buffers() const;
  void clear();

 private:
  // A run of the block (data null) or an outside payload.
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  void append_to_block(const std::uint8_t* data, std::size_t size);

  std::vector<std::uint8_t> block_;
  std::vector<Piece> pieces_;
};

}  // namespace live::net
