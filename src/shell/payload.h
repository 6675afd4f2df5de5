#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Bytes = std::vector<std::uint8_t>;

// What a page sends with a command: JSON (normally an object of named arguments) or the raw
// request body, when the page sent bytes instead of arguments.
using Payload = std::variant<nlohmann::json, Bytes>;

// HTTP header names are case-insensitive; pages write them in lower case, but a name is one
// header however it is spelled.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::map<std::string, std::string, HeaderNameLess>;

}  // namespace shell
