#pragma once

#include <string>
#include <utility>
#include <vector>

namespace net {

// An HTTP message's header fields as name and value, in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace net
