/*
 * Routes a page's command to the function that does its work. The name is looked up first in the
 * command table, which says where it runs, then in a sorted map of functions; a miss in either
 * returns false with the request not yet moved. The work runs in place or as a posted task,
 * guarded against exceptions both ways.
 */
#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/app.h"
#include "platform/runtime.h"
#include "shell/commands.h"
#include "shell/dispatcher_table.h"
#include "shell/test_commands.h"

namespace shell {
namespace {

const CommandMap& command_map() {
  static const CommandMap map = [] {
    CommandMap m;
    add_shell_commands(m);
    add_file_commands(m);
    add_dialog_commands(m);
    add_window_commands(m);
    add_launch_commands(m);
    // The binary search in find_command_fn relies on this order.
    std::ranges::sort(m, {}, &CommandMap::value_type::first);
    return m;
  }();
  return map;
}

// Runs a command; one that fails inside still answers its page, and nothing unwinds into the event
// loop or a runtime thread.
void run_guarded(const CommandFn& fn, platform::App& app, platform::CommandRequest& request) {
  try {
    fn(app, request);
  } catch (const std::exception& e) {
    // A command may throw after answering; this check prevents a second answer.
    if (!request.responder.answered()) request.responder.error(std::string("error: ") + e.what());
  } catch (...) {
    if (!request.responder.answered()) request.responder.error("error: internal failure");
  }
}

}  // namespace

const CommandFn* find_command_fn(std::string_view name) {
  const auto& map = command_map();
  auto it = std::ranges::lower_bound(map, name, {}, &CommandMap::value_type::first);
  return it != map.end() && it->first == name ? &it->second : nullptr;
}

bool dispatch_command(platform::App& app, platform::CommandRequest&& request) {
#ifdef QM_TEST_BUILD
  if (run_test_command(app, request)) return true;
#endif
  const CommandEntry* entry = find_command(request.name);
  if (!entry) return false;
  const CommandFn* fn = find_command_fn(entry->name);
  if (!fn) return false;

  if (entry->runs == Runs::event_loop) {
    run_guarded(*fn, app, request);
    return true;
  }
  // The task owns the request because dispatch_command may return first; app is only referenced
  // and must outlive the task.
  boost::asio::post(platform::shared_runtime(),
                    [&app, fn, request = std::move(request)]() mutable { run_guarded(*fn, app, request); });
  return true;
}

}  // namespace shell
