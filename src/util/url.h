#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The parts of an absolute URL that the shell's policies look at. Scheme and host are lower-cased
// as URL parsers do; `has_host` tells "http:foo" from "http://foo".
struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;
  std::string path;
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// Resolves a relative reference against an absolute base (URL standard reference resolution).
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace util
