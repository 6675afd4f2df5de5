#pragma once

#include <string>

namespace updates {

// shell.json "updates": where the update feed lives and whether checks run on their own.
struct UpdateConfig {
  std::string endpoint;
  bool auto_check = false;
  std::string pubkey;

  bool operator==(const UpdateConfig&) const = default;
};

}  // namespace updates
