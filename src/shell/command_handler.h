#pragma once

#include "commands/dispatcher.h"

namespace platform {
class App;
struct CommandRequest;
}  // namespace platform

namespace shell {

// The command handler of every web view: the test commands of a test build, then every command of
// the table (shell/command_table) that this build carries a function for.
bool dispatch_command(platform::App& app, platform::CommandRequest&& request);

// The shell's own commands' functions (shell_commands.cpp).
void add_shell_commands(commands::CommandMap& map);

}  // namespace shell
