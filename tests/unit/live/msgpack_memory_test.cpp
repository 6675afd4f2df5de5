// What decoding asks of the allocator. The binary's operator new counts the bytes requested while
// a test measures, so the test sees every reservation, including ones never touched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "live/msg/msgpack.h"

// The replacement pairs malloc with free on purpose; the compiler sees only the inlined halves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_requested{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed))
    g_requested.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace live::msgpack {
namespace {

// Bytes requested from operator new while `decode` ran.
std::size_t requested_by_decode(ByteView input) {
  g_requested = 0;
  g_counting = true;
  const auto decoded = decode(input);
  g_counting = false;
  EXPECT_FALSE(decoded.has_value());
  return g_requested;
}

// 1024 nested array32 headers, each claiming as many items as bytes are left, then one-byte items
// that the innermost array takes: every claim passes the check against the input that is left,
// and only the outer arrays turn out short.
Bytes forged_nesting(std::size_t size) {
  Bytes input;
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    const auto claim = static_cast<std::uint32_t>(size - input.size() - 5);
    input.push_back(0xdd);
    for (int shift = 24; shift >= 0; shift -= 8)
      input.push_back(static_cast<std::uint8_t>(claim >> shift));
  }
  input.resize(size, 0x00);
  return input;
}

TEST(MsgpackMemory, ForgedCountsReserveNoMoreThanTheItemsThatArrive) {
  const std::size_t size = 64 * 1024;
  const Bytes input = forged_nesting(size);
  // The items that did arrive (each an owned value, grown into place) cost what they cost; the
  // thousand claims on top of them reserve nothing beyond the input's own size.
  const std::size_t items = size - kMaxDepth * 5;
  EXPECT_LT(requested_by_decode(input), size + 4 * items * sizeof(Value));
}

}  // namespace
}  // namespace live::msgpack
