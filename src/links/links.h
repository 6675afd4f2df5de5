#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/hub_queue.h"
#include "util/page_hook.h"

namespace links {

inline constexpr std::string_view kLinkHook = "__qmDesktopLink";
inline constexpr std::string_view kAppHook = "__qmDesktopApp";
inline constexpr std::string_view kOnlyTheHubTakesThese = "not_allowed: only the hub takes these";

// Items from command lines waiting for the hub page, and the hook that takes them once it is
// ready.
struct PendingQueue {
  explicit PendingQueue(std::string_view hook) : hook(hook) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  const std::string hook;
  util::HubQueue items;
};

// Invite links, for "__qmDesktopLink". They hold a live session's secret: kept in memory only,
// never written to a file or a log.
struct Links : PendingQueue {
  Links() : PendingQueue(kLinkHook) {}
};

// App slugs from app shortcuts, for "__qmDesktopApp".
struct LaunchApps : PendingQueue {
  LaunchApps() : PendingQueue(kAppHook) {}
};

// Hands items to the hub: queued until it has taken a list once, then straight to its hook.
// Outside the suite the items are dropped.
void deliver_pending(PendingQueue& queue, bool suite, std::vector<std::string> items,
                     const util::HubHook& hub_hook);

// What waits; marks the queue ready. Only the hub calls it (the commands' rows say so).
std::vector<std::string> take_pending(PendingQueue& queue);

}  // namespace links
