/*
 * Reads a page's send: the connection id from its header text, and the batch as frames handed on
 * as views into it, without copying.
 */
#include "live/page/send_batch.h"

#include <charconv>

namespace live::page {

std::optional<std::uint64_t> parse_live_id_header(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view digits = *header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Since one plus at most was dropped, "++7" fails here.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone can still overflow: 18446744073709551616 gives no id.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::expected<void, std::string_view> for_each_frame(ByteView batch,
                                                     const std::function<void(ByteView)>& frame) {
  std::size_t at = 0;
  while (batch.size() - at >= 4) {
    const std::uint64_t length = (std::uint64_t{batch[at]} << 24) |
                                 (std::uint64_t{batch[at + 1]} << 16) |
                                 (std::uint64_t{batch[at + 2]} << 8) | std::uint64_t{batch[at + 3]};
    // Subtracting avoids a sum that could wrap. For 00 00 00 02 AA BB 00, length 2 fits the 3
    // bytes left, then one stray byte ends the loop.
    if (length > batch.size() - at - 4) return std::unexpected(kTruncatedBatchError);
    frame(batch.subspan(at + 4, static_cast<std::size_t>(length)));
    at += 4 + static_cast<std::size_t>(length);
  }
  return {};
}

}  // namespace live::page
