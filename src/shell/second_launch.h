#pragma once

#include <string>
#include <vector>

namespace platform {
class App;
}

namespace shell {

// Hands a command line's invite links, app slugs and files to the hub (queued until it asks):
// at start-up and for every later launch.
void deliver_command_line(platform::App& app, const std::vector<std::string>& args,
                          const std::string& cwd);

// A later start of the program handed its command line (without the program path) and working
// folder to this one: deliver what it names, then bring the hub forward.
void handle_second_instance(platform::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace shell
