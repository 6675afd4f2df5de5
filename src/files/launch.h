#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/page_hook.h"
#include "windows/hub_queue.h"

namespace windows {
class Suite;
}

namespace files {

class Grants;

inline constexpr std::string_view kOpenHook = "__qmDesktopOpen";

// Files the program was started with (or a later launch handed over), waiting for the hub page
// until it first asks for them.
struct Launch {
  windows::HubQueue items;
};

// Grants every path (even before the hub is ready), then queues them for the hub or hands them
// straight to its "__qmDesktopOpen" hook. Paths reach the page as text.
void deliver_launch_files(Launch& launch, Grants& grants, const std::vector<std::string>& paths,
                          const util::HubHook& hub_hook);

// qm_launch_files: the hub takes the launch files (and is ready from then on); an app window takes
// the paths it was opened with. Each path is answered once.
std::vector<std::string> take_launch_files(Launch& launch, windows::Suite& suite,
                                           std::string_view caller);

}  // namespace files
