/*
 * Flattens the buffers a FrameBatch hands out and compares them with the exact bytes of binary
 * WebSocket frames. One test walks payload sizes across the three length forms; the other mixes
 * small and large messages to see which bytes are gathered and which are only pointed at.
 */
#include "live/net/frame_batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using live::ByteView;
using live::net::FrameBatch;

std::vector<std::uint8_t> written(const FrameBatch& batch) {
  std::vector<std::uint8_t> out;
  for (const auto& buffer : batch.buffers()) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    out.insert(out.end(), data, data + buffer.size());
  }
  return out;
}

struct HeaderCase {
  std::size_t size;
  std::vector<std::uint8_t> header;
};

// The unmasked single-frame examples of the WebSocket protocol (a 5-byte message, 256 bytes,
// 64 KiB) and the edges of each length form.
TEST(FrameBatch, HeadersFollowTheProtocolsExamplesAndEdges) {
  // Up to 125 the second byte is the length itself; 0x7E there announces two length bytes and 0x7F
  // eight, high byte first. So 300000, which is 0x493E0, ends in 04 93 E0.
  const std::vector<HeaderCase> cases = {
      {0, {0x82, 0x00}},
      {5, {0x82, 0x05}},
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {256, {0x82, 0x7E, 0x01, 0x00}},
      {65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {300000, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x93, 0xE0}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> payload(c.size, 0xA5);
    FrameBatch batch;
    batch.add(payload);
    auto expected = c.header;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(written(batch), expected) << c.size;
  }
}

// Small messages go out as one buffer; a large one is referenced, not copied, between them.
TEST(FrameBatch, SmallMessagesShareOneBufferAndALargeOneIsReferenced) {
  const std::vector<std::uint8_t> a = {1, 2, 3};
  const std::vector<std::uint8_t> b = {4};
  const std::vector<std::uint8_t> large(FrameBatch::kCopiedPayloadLimit + 1, 7);
  FrameBatch batch;
  batch.add(a);
  batch.add(b);
  batch.add(large);
  batch.add(a);
  const auto buffers = batch.buffers();
  // The first buffer holds both small frames and the header of the large one, the second its
  // payload, the third the last small frame.
  ASSERT_EQ(buffers.size(), 3u);
  // Equal bytes would also pass for a copy; only the same address shows a reference.
  EXPECT_EQ(buffers[1].data(), large.data());
  // The length 0x4001 is 16385, one byte past the copy limit.
  std::vector<std::uint8_t> expected = {0x82, 3, 1, 2, 3, 0x82, 1, 4, 0x82, 0x7E, 0x40, 0x01};
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), {0x82, 3, 1, 2, 3});
  EXPECT_EQ(written(batch), expected);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.buffers().empty());
}

}  // namespace
