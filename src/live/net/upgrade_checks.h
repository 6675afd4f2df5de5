#pragma once

// What the LAN port asks of a WebSocket upgrade beyond what the WebSocket layer checks itself.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string_view>

namespace live::net {

// A Sec-WebSocket-Key is sixteen bytes in canonical base64 (RFC 6455 §4.1).
bool is_websocket_key(std::string_view key);

// The upgrade names exactly one key, and a valid one.
bool has_one_valid_key(const boost::beast::http::fields& headers);

// A browser names the page that opens a socket in `Origin`. Only the site's own pages, served
// from this very port, may open one from a browser: the origin must then be "http://" and the
// `Host` the request was sent to. Clients that are not browsers send no origin.
bool origin_allowed(const boost::beast::http::fields& headers);

// Whether a received close code may be answered in kind. RFC 6455 defines none from 5000 up.
inline bool is_defined_close_code(std::uint16_t code) {
  return code < 5000;
}

}  // namespace live::net
