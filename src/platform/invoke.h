#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ascii.h"

// What a page's command call carries through the channel, and the framework's own refusals. No
// GTK here: the command conventions and their tests build on these types.
namespace platform {

using Bytes = std::vector<std::uint8_t>;

// What a page sends with a command: JSON (normally an object of named arguments) or the raw
// request body, when the page sent bytes instead of arguments.
using Payload = std::variant<nlohmann::json, Bytes>;

// HTTP header names are case-insensitive; pages write them in lower case, but a name is one
// header however it is spelled.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return util::less_ignoring_ascii_case(a, b);
  }
};

using Headers = std::map<std::string, std::string, HeaderNameLess>;

// The framework's own refusals, with the name as the page sent it.
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

inline std::string not_allowed_by_acl_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace platform
