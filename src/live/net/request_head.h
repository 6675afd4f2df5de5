#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace live::net {

// Reads of a request head go through a fixed scratch area; a head that has not ended once more
// than kMaxHeadBytes are buffered is refused, so a peer cannot make the host buffer without bound.
inline constexpr std::size_t kHeadReadChunk = 2048;
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kHeadInitialCapacity = 1024;

// One HTTP request head as the LAN port reads it.
struct RequestHead {
  std::string method;           // the request line up to its first space, as sent (may be empty)
  std::string path;             // the target cut at its first "?" or "#"
  bool upgrade = false;         // some header is "upgrade: websocket" (ASCII case ignored)
  std::size_t head_length = 0;  // bytes of the head and its blank line at the start of `raw`
  std::string raw;              // everything read so far, head, blank line and what came after it
};

// Collects the bytes of one request head, read by read.
class HeadReader {
 public:
  enum class Progress { need_more, complete, too_large };

  HeadReader() { buffer_.reserve(kHeadInitialCapacity); }

  // What one read brought. After `complete` the head stands at the buffer's start.
  Progress append(std::string_view bytes);

  // The head without its blank line (valid after `complete`).
  std::string_view head() const { return std::string_view(buffer_).substr(0, head_end_); }
  std::size_t head_length_with_blank_line() const { return head_end_ + 4; }
  std::string take_buffer() { return std::move(buffer_); }

 private:
  std::string buffer_;
  std::size_t head_end_ = 0;
};

// Parses the head bytes (before the blank line): none when they are not UTF-8, the request line
// has no space, or it names a version other than HTTP/1.0 and HTTP/1.1; such a connection is
// closed without a reply.
std::optional<RequestHead> parse_request_head(std::string_view head);

// Whether a request goes to the live WebSocket rather than to the file server.
inline bool is_live_upgrade(const RequestHead& head) {
  return head.upgrade && head.path == "/live";
}

}  // namespace live::net
