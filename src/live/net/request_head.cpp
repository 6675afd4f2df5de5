/*
 * Reduces a parsed request head to its method, path and upgrade flag, giving up at the first
 * version or UTF-8 check that fails.
 */
#include "live/net/request_head.h"

#include "util/ascii.h"
#include "util/utf8.h"

namespace live::net {

namespace http = boost::beast::http;

std::optional<RequestHead> classify_request(const RequestHeader& request) {
  const auto text = [](boost::beast::string_view s) {
    return std::string_view(s.data(), s.size());
  };
  // The parser reads any two digits; this port speaks HTTP/1.0 and 1.1 only.
  if (request.version() != 10 && request.version() != 11) return std::nullopt;
  const std::string_view target = text(request.target());
  if (!util::is_valid_utf8(target)) return std::nullopt;
  RequestHead out;
  for (const auto& field : request) {
    const std::string_view value = text(field.value());
    // Every field is checked, so the loop must not stop once the upgrade is found.
    if (!util::is_valid_utf8(value)) return std::nullopt;
    if (field.name() == http::field::upgrade && util::ascii_lowercase(value) == "websocket") {
      out.upgrade = true;
    }
  }
  out.method = text(request.method_string());
  // "/live?x=1" gives "/live"; with neither mark, npos makes substr keep the whole target.
  out.path = target.substr(0, target.find_first_of("?#"));
  return out;
}

}  // namespace live::net
