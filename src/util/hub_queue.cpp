/*
 * Holds items under one mutex until the first take; from then on a delivery gets its items handed
 * straight back.
 */
#include "util/hub_queue.h"

#include <iterator>
#include <utility>

namespace util {

std::optional<std::vector<std::string>> HubQueue::queue_unless_ready(
    std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  if (hub_ready_) return items;
  pending_.insert(pending_.end(), std::make_move_iterator(items.begin()),
                  std::make_move_iterator(items.end()));
  return std::nullopt;
}

std::vector<std::string> HubQueue::take_and_mark_ready() {
  const std::lock_guard lock(mutex_);
  hub_ready_ = true;
  // Leaves the list empty, and as the flag is never cleared, a later take answers an empty list.
  return std::exchange(pending_, {});
}

}  // namespace util
