#include "links/links.h"

namespace links {

void deliver_pending(PendingQueue& queue, bool suite, std::vector<std::string> items,
                     const util::HubHook& hub_hook) {
  if (items.empty() || !suite) return;
  if (auto now = queue.items.queue_unless_ready(std::move(items)))
    hub_hook(queue.hook, nlohmann::json(*now));
}

std::vector<std::string> take_pending(PendingQueue& queue) {
  return queue.items.take_and_mark_ready();
}

}  // namespace links
