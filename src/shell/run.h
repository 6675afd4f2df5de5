#pragma once

#include <functional>
#include <string>

#include "shell/config.h"
#include "shell/setup.h"

namespace platform {
class App;
}

namespace shell {

struct RunOptions {
  std::string app_id{kAppId};
  // Tests drive the running shell from here, on the event-loop thread, once setup is done.
  std::function<void(platform::App&)> after_setup;
  SetupOptions setup;
};

// Process-wide preparations that must come before anything else runs: broken pipes become errors
// instead of signals, and the three standard descriptors exist.
void prepare_process();

// Assembles the shell and runs its event loop until the last window closes.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace shell
