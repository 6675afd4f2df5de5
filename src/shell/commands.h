#pragma once

#include <functional>
#include <string_view>

#include "platform/channel.h"

namespace shell {

// A command's own work, given the request; it answers through the request's responder exactly once.
using CommandFn = std::function<void(platform::App&, platform::CommandRequest&)>;

// The commands this build carries, by name. A name of the command table without an entry here is
// not in this build and answers like an unknown name.
const CommandFn* find_command_fn(std::string_view name);

// The command handler of every web view: matches the name, checks the caller's rule, then runs the
// command on the event loop or as a task on the shared runtime, as the command table says.
bool dispatch_command(platform::App& app, platform::CommandRequest&& request);

// Registration of each subsystem's commands.
using CommandMap = std::vector<std::pair<std::string_view, CommandFn>>;
void add_shell_commands(CommandMap& map);
void add_file_commands(CommandMap& map);
void add_dialog_commands(CommandMap& map);
void add_window_commands(CommandMap& map);
void add_launch_commands(CommandMap& map);

}  // namespace shell
