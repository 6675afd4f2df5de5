#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace util {

// Items for the hub page: they wait until the hub first takes the list, and afterwards go straight
// to its hook. One lock covers both the list and the ready flag, so a take can never empty the
// list between a delivery's look at the flag and its append: no item is left waiting unseen.
class HubQueue {
 public:
  // Not ready yet: appends the items and answers none. Ready: answers the items, to be handed to
  // the hook now.
  std::optional<std::vector<std::string>> queue_unless_ready(std::vector<std::string> items);

  // Marks the hub ready for the rest of the process and answers what waited, oldest first.
  std::vector<std::string> take_and_mark_ready();

 private:
  std::mutex mutex_;
  std::vector<std::string> pending_;
  bool hub_ready_ = false;
};

}  // namespace util
