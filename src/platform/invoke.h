#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/unique_fd.h"

// What a page's command call carries through the channel, and the framework's own refusals. No
// GTK here: the command conventions and their tests build on these types.
namespace platform {

using Bytes = std::vector<std::uint8_t>;

// A raw request body still in the sealed memfd it came in (checked sealed and of `size` bytes), so
// a command that stores it moves it on in the kernel. commands::body_bytes reads it for the others.
struct SealedBytes {
  std::shared_ptr<const util::UniqueFd> fd;
  std::uint64_t size = 0;
};

// A raw request body in a memfd its web process keeps and writes again for later calls (checked
// a memfd of at least `size` bytes, its first `size` the body). That process may still change or
// shrink it, so it is fit only to be copied on once: into a file, or by commands::body_bytes.
struct SharedBytes {
  std::shared_ptr<const util::UniqueFd> fd;
  std::uint64_t size = 0;
};

// What a page sends with a command: JSON (normally an object of named arguments) or the raw
// request body, when the page sent bytes instead of arguments (small bodies as Bytes, larger ones
// as SharedBytes, or SealedBytes from a sender that seals them).
using Payload = std::variant<nlohmann::json, Bytes, SealedBytes, SharedBytes>;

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
