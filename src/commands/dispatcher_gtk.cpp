#include <algorithm>

#include <boost/asio/post.hpp>

#include "commands/registry.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace commands {
namespace {

// Runs a command; one that fails inside still answers its page, and nothing unwinds into the event
// loop or a runtime thread.
void run_guarded(const CommandFn& fn, platform::App& app, platform::CommandRequest& request) {
  try {
    fn(app, request);
  } catch (const std::exception& e) {
    if (!request.responder.answered()) request.responder.error(std::string("error: ") + e.what());
  } catch (...) {
    if (!request.responder.answered()) request.responder.error("error: internal failure");
  }
}

}  // namespace

Dispatcher::Dispatcher(std::span<const CommandEntry> table, CommandMap functions)
    : table_(table), functions_(std::move(functions)) {
  std::ranges::sort(functions_, {}, &CommandMap::value_type::first);
}

const CommandFn* Dispatcher::find_fn(std::string_view name) const {
  auto it = std::ranges::lower_bound(functions_, name, {}, &CommandMap::value_type::first);
  return it != functions_.end() && it->first == name ? &it->second : nullptr;
}

bool Dispatcher::dispatch(platform::App& app, platform::CommandRequest&& request) const {
  const CommandEntry* entry = find_in_table(table_, request.name);
  if (!entry) return false;
  const CommandFn* fn = find_fn(entry->name);
  if (!fn) return false;

  if (entry->runs == Runs::event_loop) {
    run_guarded(*fn, app, request);
    return true;
  }
  boost::asio::post(platform::shared_runtime(), [&app, fn, request = std::move(request)]() mutable {
    run_guarded(*fn, app, request);
  });
  return true;
}

}  // namespace commands
