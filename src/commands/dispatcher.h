#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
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

// Whether the build is the suite (the suite-only rules refuse every caller otherwise).
using SuiteFlag = std::function<bool(platform::App&)>;

// Where a request goes: nowhere (`fn` null: not a command of this build), or to its command,
// with the refusal of the caller rule that follows the command's named arguments.
struct Route {
  const CommandEntry* entry = nullptr;
  const CommandFn* fn = nullptr;
  std::optional<std::string_view> refusal;
};

class Args;

// Why a routed call is answered without running its command: the first of the named arguments its
// row lists that does not decode, whoever calls, and only then its caller rule's refusal. None
// when the command may run.
std::optional<std::string> admission_error(const Route& to, const Args& args);

// The command handler of every web view, and the one place the caller rules are applied: matches
// the name against the table and sends the request straight to where its row says it runs (the
// event loop, the shared runtime or the blocking pool). There it reads the named arguments the
// row lists, then applies the row's caller rule, then runs the command; the first that fails
// answers. A command that throws still answers its page; nothing unwinds into the event loop, a
// runtime thread or a pool job.
class Dispatcher {
 public:
  // `table` in the table's order (see `sorted_table`), living as long as the dispatcher.
  Dispatcher(std::span<const CommandEntry> table, CommandMap functions, SuiteFlag suite);

  const CommandFn* find_fn(std::string_view name) const;

  // The route of a call named `name` from the window `label`.
  Route route(std::string_view name, std::string_view label, bool suite) const;

  // False for a name it does not carry; the channel then answers "Command <name> not found".
  bool dispatch(platform::App& app, platform::CommandRequest&& request) const;

 private:
  std::span<const CommandEntry> table_;
  CommandMap functions_;
  SuiteFlag suite_;
};

}  // namespace commands
