/*
 * Judges a WebSocket upgrade by its request headers alone: has_one_valid_key counts the key header
 * before is_websocket_key decodes it, and origin_allowed compares the page's origin with the
 * request's own host.
 */
#include "live/net/upgrade_checks.h"

#include <sodium.h>

#include <array>
#include <string>

#include "util/ascii.h"

namespace live::net {

namespace http = boost::beast::http;

bool is_websocket_key(std::string_view key) {
  constexpr std::size_t kKeyBytes = 16;
  constexpr std::size_t kEncodedKey = 24;
  if (key.size() != kEncodedKey) return false;
  // Twenty-four characters can decode to 16, 17 or 18 bytes: 17 fit here and fail the length test
  // below, 18 make the decoder fail.
  std::array<unsigned char, kKeyBytes + 1> decoded{};
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium refuses stray bits in the last character and wrong padding, as a canonical
  // encoding requires.
  if (sodium_base642bin(decoded.data(), decoded.size(), key.data(), key.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, libsodium may succeed after stopping at a foreign character, so the
  // whole key must have been consumed too.
  return length == kKeyBytes && end == key.data() + key.size();
}

bool has_one_valid_key(const http::fields& headers) {
  if (headers.count(http::field::sec_websocket_key) != 1) return false;
  const auto key = headers[http::field::sec_websocket_key];
  return is_websocket_key(std::string_view(key.data(), key.size()));
}

bool origin_allowed(const http::fields& headers) {
  const auto origins = headers.count(http::field::origin);
  if (origins == 0) return true;
  // A repeated header is refused, since a lookup would compare just one of its values.
  if (origins != 1 || headers.count(http::field::host) != 1) return false;
  const auto origin = headers[http::field::origin];
  const auto host = headers[http::field::host];
  if (host.empty()) return false;
  const std::string own = "http://" + std::string(host.data(), host.size());
  return util::ascii_lowercase(std::string_view(origin.data(), origin.size())) ==
         util::ascii_lowercase(own);
}

}  // namespace live::net
