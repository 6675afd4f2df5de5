#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// Where this computer's name comes from; the real ones read the process environment and
// "/etc/hostname", tests give tables.
struct HostNameSources {
  std::function<std::optional<std::string>(const char* name)> env;  // the raw value, when set
  std::function<std::optional<std::string>()> hostname_file;        // the file's whole content
};

HostNameSources system_host_name_sources();

// COMPUTERNAME, else HOSTNAME (each only when set and valid UTF-8; an empty value counts), else
// the whole of "/etc/hostname" when it is valid UTF-8; none when nothing is there.
std::optional<std::string> host_name(const HostNameSources& sources);

// Only A-Z, a-z, 0-9, "-" and "." survive, at most 40 of them.
std::string filter_host_name(std::string_view host);

// "<display name> (<filtered host>)", or the display name alone without a usable host name.
std::string client_name(std::string_view display_name, const std::optional<std::string>& host);

}  // namespace account
