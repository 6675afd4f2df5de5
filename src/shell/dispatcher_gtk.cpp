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
    add_window_commands(m);
    add_launch_commands(m);
    std::ranges::sort(m, {}, &CommandMap::value_type::first);
    return m;
  }();
  return map;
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
    (*fn)(app, request);
    return true;
  }
  boost::asio::post(platform::shared_runtime(),
                    [&app, fn, request = std::move(request)]() mutable { (*fn)(app, request); });
  return true;
}

}  // namespace shell
