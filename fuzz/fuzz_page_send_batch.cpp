// The page's send batch and its connection-id header, on arbitrary bytes: every frame passed on
// lies inside the batch, and together with the length prefixes they never run past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "live/page/send_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const live::ByteView batch(data, size);
  std::size_t covered = 0;
  const auto walked = live::page::for_each_frame(batch, [&](live::ByteView frame) {
    if (frame.data() != data + covered + 4) __builtin_trap();
    covered += 4 + frame.size();
    if (covered > size) __builtin_trap();
  });
  if (walked && size - covered >= 4) __builtin_trap();
  (void)live::page::parse_live_id_header(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
