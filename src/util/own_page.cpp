#include "util/own_page.h"

#include <string>

#include "util/ascii.h"
#include "util/url.h"

namespace util {

bool is_own_page(std::string_view uri) {
  auto parsed = parse_url(uri);
  return parsed && parsed->scheme == kOwnScheme && parsed->has_host && parsed->host == kOwnHost;
}

namespace {

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return ascii_lowercase(url.substr(0, colon));
}

// The suite's own web origins: its scheme, and http(s) on the host "quillmar.localhost".
bool is_own_web_origin(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == kOwnScheme) return true;
  if (scheme != "http" && scheme != "https") return false;
  auto parsed = parse_url(url);
  return parsed && parsed->has_host && parsed->host == "quillmar.localhost";
}

}  // namespace

bool is_own_origin(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "data" || scheme == "about") return true;
  // A blob belongs to the page that made it, whose origin its address carries:
  // "blob:https://evil.example/<id>" is that site's, wherever it is opened.
  if (scheme == "blob") return is_own_web_origin(url.substr(url.find(':') + 1));
  return is_own_web_origin(url);
}

std::string own_page_only(std::string_view script) {
  return "if(location.protocol===\"" + std::string(kOwnScheme) + ":\"&&location.hostname===\"" +
         std::string(kOwnHost) + "\"){" + std::string(script) + "\n}";
}

}  // namespace util
