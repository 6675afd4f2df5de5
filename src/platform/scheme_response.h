#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// Response headers in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of the app's scheme server.
struct SchemeResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

}  // namespace platform
