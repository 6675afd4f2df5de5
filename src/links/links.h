#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace links {

// Items from the command line waiting for the hub page to take them.
struct PendingQueue {
  explicit PendingQueue(std::string_view hook) : hook(hook) {}

  const std::string hook;
  std::mutex mutex;
  std::vector<std::string> queue;
  bool hub_ready = false;
};

// Invite links for "__qmDesktopLink".
struct Links : PendingQueue {
  Links() : PendingQueue("__qmDesktopLink") {}
};

// App slugs for "__qmDesktopApp".
struct LaunchApps : PendingQueue {
  LaunchApps() : PendingQueue("__qmDesktopApp") {}
};

}  // namespace links
