#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace files {

// Files the program was started with, waiting for the hub page. One lock covers both fields so a
// path is never stranded between "queued" and "hub ready".
struct Launch {
  std::mutex mutex;
  std::vector<std::string> queue;
  bool hub_ready = false;
};

}  // namespace files
