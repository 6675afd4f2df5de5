#pragma once

// The page's send batch: records of a big-endian u32 length and that many bytes, end to end.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "live/msg/bytes.h"

namespace live::page {

inline constexpr std::string_view kMissingIdError = "missing id";
inline constexpr std::string_view kTruncatedBatchError = "error: truncated batch";

// The connection id of the "x-qm-live" header: decimal digits after an optional "+", within u64.
// None for anything else (then the command answers "missing id").
std::optional<std::uint64_t> parse_live_id_header(std::optional<std::string_view> header);

// Calls `frame` for each record in order. A record that claims more bytes than remain stops the
// walk with "error: truncated batch" (the records before it were passed on); one to three bytes
// left at the end are ignored. No length from the batch is trusted before it is checked against
// what remains.
std::expected<void, std::string_view> for_each_frame(ByteView batch,
                                                     const std::function<void(ByteView)>& frame);

}  // namespace live::page
