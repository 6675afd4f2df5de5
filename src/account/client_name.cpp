/*
 * Builds the name this client goes by from the display name and a filtered host name, as in "App
 * (desk-01)". The host name is taken raw from the first source that has one, and filtering happens
 * only when the two are joined.
 */
#include "account/client_name.h"

#include <cstdlib>

#include "util/strict_json.h"
#include "util/utf8.h"

namespace account {
namespace {

constexpr std::size_t kMaxHostNameChars = 40;

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

HostNameSources system_host_name_sources() {
  return {
      .env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
      },
      .hostname_file = [] { return util::read_small_file("/etc/hostname"); },
  };
}

std::optional<std::string> host_name(const HostNameSources& sources) {
  // A variable that is set but empty ends the search, and `client_name` then falls back to the
  // display name.
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = sources.env(name);
    if (value && util::is_valid_utf8(*value)) return value;
  }
  auto file = sources.hostname_file();
  if (file && util::is_valid_utf8(*file)) return file;
  return std::nullopt;
}

std::string filter_host_name(std::string_view host) {
  // Trimming white space first would change nothing: no white space survives the filter.
  std::string kept;
  for (char c : host) {
    // Counts kept characters only, so dropped ones don't use up the limit.
    if (kept.size() == kMaxHostNameChars) break;
    // Also drops the line end of "/etc/hostname" and every byte of a non-ASCII character:
    // "büro-1\n" becomes "bro-1".
    if (allowed(c)) kept.push_back(c);
  }
  return kept;
}

std::string client_name(std::string_view display_name, const std::optional<std::string>& host) {
  const std::string filtered = host ? filter_host_name(*host) : std::string();
  if (filtered.empty()) return std::string(display_name);
  return std::string(display_name) + " (" + filtered + ")";
}

}  // namespace account
