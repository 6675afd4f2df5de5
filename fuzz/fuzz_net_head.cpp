// Request heads of the LAN port on arbitrary bytes, fed in reads of varying size: the buffer never
// grows past one read beyond the limit, and a head that parses is consistent with its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "live/net/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, as a slow or fast peer would split the head.
  const std::size_t step = 1 + data[0] % live::net::kHeadReadChunk;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  live::net::HeadReader reader;
  std::size_t total = 0;
  while (!rest.empty()) {
    const auto chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    total += chunk.size();
    const auto progress = reader.append(chunk);
    if (progress == live::net::HeadReader::Progress::too_large) {
      if (total <= live::net::kMaxHeadBytes) __builtin_trap();
      return 0;
    }
    if (progress == live::net::HeadReader::Progress::complete) {
      if (reader.head().find("\r\n\r\n") != std::string_view::npos) __builtin_trap();
      if (auto head = live::net::parse_request_head(reader.head())) {
        if (head->path.find_first_of("?#") != std::string::npos) __builtin_trap();
        if (head->path.size() > reader.head().size()) __builtin_trap();
        (void)live::net::is_live_upgrade(*head);
      }
      return 0;
    }
  }
  return 0;
}
