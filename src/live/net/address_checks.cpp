#include "live/net/address_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>

#include "live/session/codes.h"

namespace live::net {
namespace {

constexpr std::string_view kLanScheme = "ws://";
constexpr std::string_view kLanPath = "/live";
constexpr std::size_t kMinLanUrl = 10;
constexpr std::size_t kMaxLanHost = 64;
constexpr std::size_t kRoomCodeLength = 8;

// Decimal digits with at most one leading "+", a value of 1 to 65535.
bool is_valid_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value small however long the text is, so it cannot
    // overflow and wrap back into range; leading zeros pass, as in "0080".
    if (value > 65535) return false;
  }
  return value != 0;
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool is_bracketed_ipv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  // inet_pton needs a null-terminated string, which a view into the URL is not.
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr addr{};
  return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

// The ws://host:port/live form. None when the relay check is to decide.
std::optional<bool> check_lan_url(std::string_view url) {
  // The scheme and path are 5 characters each, so the minimum of 10 keeps the subtraction below
  // from wrapping.
  if (url.size() < kMinLanUrl || !url.ends_with(kLanPath)) return false;
  const std::string_view authority =
      url.substr(kLanScheme.size(), url.size() - kLanScheme.size() - kLanPath.size());
  // The last colon starts the port, so "[::1]:8080" splits into "[::1]" and "8080" despite the
  // colons inside the brackets.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const bool port_ok = is_valid_port(authority.substr(colon + 1));
  if (host.empty() || host.size() > kMaxLanHost || !port_ok) return std::nullopt;
  if (std::ranges::all_of(host, is_host_name_char)) return true;
  if (is_bracketed_ipv6(host)) return true;
  return std::nullopt;
}

}  // namespace

bool is_room_code(std::string_view text) {
  return text.size() == kRoomCodeLength && std::ranges::all_of(text, [](char c) {
           return live::kCodeAlphabet.find(c) != std::string_view::npos;
         });
}

bool is_site_relay_url(std::string_view url, std::string_view site_base, std::string_view role) {
  std::string prefix;
  if (site_base.starts_with("https://")) {
    prefix = "wss://" + std::string(site_base.substr(8));
  } else if (site_base.starts_with("http://")) {
    prefix = "ws://" + std::string(site_base.substr(7));
  } else {
    return false;
  }
  prefix += "/live/relay/";
  prefix += role;
  prefix += '/';
  // The room code's exact length also rules out a query, a fragment or a further path segment.
  return url.starts_with(prefix) && is_room_code(url.substr(prefix.size()));
}

bool parse_join_url(std::string_view url, std::string_view site_base) {
  if (url.starts_with(kLanScheme)) {
    if (auto lan = check_lan_url(url)) return *lan;
  }
  return is_site_relay_url(url, site_base, "join");
}

}  // namespace live::net
