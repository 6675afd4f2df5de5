/*
 * Holds command-line items until the hub first takes them, then sends later ones to the queue's
 * hook.
 */
#include "links/links.h"

#include "commands/labels.h"

namespace links {

void deliver_pending(PendingQueue& queue, bool suite, std::vector<std::string> items,
                     const util::HubHook& hub_hook) {
  if (items.empty() || !suite) return;
  if (auto now = queue.items.queue_unless_ready(std::move(items)))
    hub_hook(queue.hook, nlohmann::json(*now));
}

std::expected<std::vector<std::string>, std::string> take_pending(PendingQueue& queue,
                                                                  std::string_view caller) {
  // Checked before the queue is touched, so a refused caller neither empties it nor marks it
  // ready.
  if (caller != commands::kHubLabel) return std::unexpected(std::string(kOnlyTheHubTakesThese));
  return queue.items.take_and_mark_ready();
}

}  // namespace links
