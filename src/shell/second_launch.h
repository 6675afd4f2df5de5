#pragma once

#include <string>
#include <vector>

namespace platform {
class App;
}

namespace shell {

// A later start of the program handed its command line to this one: bring the hub forward.
void handle_second_instance(platform::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace shell
