#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/launch.h"
#include "windows/suite.h"

namespace windows {

// qm_launch_files: the hub takes the launch files (and is ready from then on); an app window takes
// the paths it was opened with. Each path is answered once.
std::vector<std::string> take_launch_files(files::Launch& launch, Suite& suite,
                                           std::string_view caller);

}  // namespace windows
