// Request heads of the LAN port on arbitrary bytes, fed to Beast's parser in reads of varying size
// as the server skeleton does: the parser refuses a head before the buffer passes the head limit
// by more than one read, and a head that is taken is consistent with its bytes.
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "live/net/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  if (size == 0) return 0;
  // The first byte picks the read size, as a slow or fast peer would split the head.
  constexpr std::size_t kLargestRead = 2048;
  const std::size_t step = 1 + data[0] % kLargestRead;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(net::kMaxHeadBytes);
  std::string buffer;
  while (!rest.empty() && !parser.is_header_done()) {
    const auto chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    buffer += chunk;
    boost::beast::error_code ec;
    buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
    if (ec == http::error::need_more) {
      if (buffer.size() > net::kMaxHeadBytes + kLargestRead) __builtin_trap();
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.is_header_done()) return 0;
  if (auto head = live::net::classify_request(parser.get())) {
    if (head->path.find_first_of("?#") != std::string::npos) __builtin_trap();
    if (head->path.size() > size) __builtin_trap();
    (void)live::net::is_live_upgrade(*head);
  }
  return 0;
}
