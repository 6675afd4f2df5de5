#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/table.h"

namespace platform {
class App;
struct CommandRequest;
}  // namespace platform

namespace commands {

// A command's own work, given the request; it answers through the request's responder exactly
// once. It takes the states it needs from `app.states()`.
using CommandFn = std::function<void(platform::App&, platform::CommandRequest&)>;

// The functions of the commands this build carries, by name. Each feature adds its own with
// `map.emplace_back("qm_...", fn)`; a name of the command table without a function here is not
// in this build and answers like an unknown name.
using CommandMap = std::vector<std::pair<std::string_view, CommandFn>>;

// The command handler of every web view: matches the name against the table, then runs the
// command on the event loop or as a task on the shared runtime, as its row says. A command that
// throws still answers its page; nothing unwinds into the event loop or a runtime thread.
class Dispatcher {
 public:
  // `table` in the table's order (see `sorted_table`), living as long as the dispatcher.
  Dispatcher(std::span<const CommandEntry> table, CommandMap functions);

  const CommandFn* find_fn(std::string_view name) const;

  // False for a name it does not carry; the channel then answers "Command <name> not found".
  bool dispatch(platform::App& app, platform::CommandRequest&& request) const;

 private:
  std::span<const CommandEntry> table_;
  CommandMap functions_;
};

}  // namespace commands
