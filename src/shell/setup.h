#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {
class App;
}

namespace shell {

// Finds the site, reads the configuration, creates every managed state in order and opens the hub.
std::expected<void, std::string> setup_shell(platform::App& app,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd);

}  // namespace shell
