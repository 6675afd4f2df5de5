#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/hub_queue.h"
#include "util/page_hook.h"

namespace files {

class Grants;

inline constexpr std::string_view kOpenHook = "__qmDesktopOpen";

// Files the program was started with (or a later launch handed over), waiting for the hub page
// until it first asks for them.
struct Launch {
  util::HubQueue items;
};

// Grants every path (even before the hub is ready), then queues them for the hub or hands them
// straight to its "__qmDesktopOpen" hook. Paths reach the page as text.
void deliver_launch_files(Launch& launch, Grants& grants, const std::vector<std::string>& paths,
                          const util::HubHook& hub_hook);

}  // namespace files
