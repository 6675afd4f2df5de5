/*
 * Compares the parsed scheme with a fixed list; unparsable addresses and http(s) ones without a
 * host are refused.
 */
#include "protocol/outside_links.h"

#include "util/url.h"

namespace protocol {

bool may_open_outside(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed) return false;
  const auto& s = parsed->scheme;
  if (s == "http" || s == "https") return parsed->has_host && !parsed->host.empty();
  return s == "mailto" || s == "qmorvane";
}

}  // namespace protocol
