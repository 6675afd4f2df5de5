#pragma once

// How the LAN port reads what a request head asks for, once Beast's parser has taken the head.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "net/server.h"

namespace live::net {

using RequestHeader = boost::beast::http::request<boost::beast::http::empty_body>;

// What the LAN port takes from one request head.
struct RequestHead {
  std::string method;    // as sent
  std::string path;      // the target cut at its first "?" or "#"
  bool upgrade = false;  // some header is "upgrade: websocket" (ASCII case ignored)
};

// None when the head is not UTF-8 or names a version other than HTTP/1.0 and 1.1: such a
// connection is closed without a reply.
std::optional<RequestHead> classify_request(const RequestHeader& request);

// Whether a request goes to the live WebSocket rather than to the file server.
inline bool is_live_upgrade(const RequestHead& head) {
  return head.upgrade && head.path == "/live";
}

}  // namespace live::net
