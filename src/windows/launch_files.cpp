/*
 * Picks the source of a window's paths by the caller's label; an app window with nothing waiting
 * gets an empty list.
 */
#include "windows/launch_files.h"

#include "commands/labels.h"

namespace windows {

std::vector<std::string> take_launch_files(files::Launch& launch, Suite& suite,
                                           std::string_view caller) {
  if (caller == commands::kHubLabel) return launch.items.take_and_mark_ready();
  return suite.take_paths(caller).value_or(std::vector<std::string>{});
}

}  // namespace windows
