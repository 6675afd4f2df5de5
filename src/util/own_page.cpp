#include "util/own_page.h"

#include <string>

#include "util/ascii.h"
#include "util/url.h"

namespace util {

bool is_own_page(std::string_view uri) {
  auto parsed = parse_url(uri);
  return parsed && parsed->scheme == kOwnScheme && parsed->has_host && parsed->host == kOwnHost;
}

bool is_own_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = ascii_lowercase(url.substr(0, colon));
  if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == kOwnScheme)
    return true;
  if (scheme != "http" && scheme != "https") return false;
  auto parsed = parse_url(url);
  return parsed && parsed->has_host && parsed->host == "quillmar.localhost";
}

}  // namespace util
