#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace platform {

// Response headers in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A file served as it stands: its bytes are read as the web view asks for them, never held whole.
struct FileBody {
  util::UniqueFd fd;
  std::uint64_t length = 0;  // from fstat of the opened file
};

// One answer of the app's scheme server: `body`, or the file's bytes when `file` is set.
struct SchemeResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<FileBody> file;
};

}  // namespace platform
