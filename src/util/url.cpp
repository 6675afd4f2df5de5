/*
 * Parses and resolves URLs with Boost.URL, giving back owned strings that do not point into the
 * caller's text.
 */
#include "util/url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace util {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // A scheme is required, so a relative reference such as "/a" gives none.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(parsed->scheme());
  url.has_host = parsed->has_authority();
  // Still percent-encoded: "LOCAL%48ost" becomes "local%48ost", which does not compare equal to
  // "localhost".
  if (url.has_host) url.host = lower(parsed->encoded_host());
  url.path = std::string(parsed->encoded_path());
  return url;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!base_url || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base_url, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace util
