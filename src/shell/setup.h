#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace platform {
class App;
}

namespace shell {

// What a caller may set of setup; the shell's own start takes the defaults.
struct SetupOptions {
  // How long the hub's window state waits after its last move or resize before it is saved.
  std::chrono::milliseconds hub_state_save_delay{700};
};

// Finds the site, reads the configuration, creates every managed state in order and opens the hub.
std::expected<void, std::string> setup_shell(platform::App& app,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd,
                                             const SetupOptions& options = {});

}  // namespace shell
