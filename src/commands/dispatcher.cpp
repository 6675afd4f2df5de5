/*
 * Matches a command name to its table row and function, and decides whether a call may run. The
 * functions are sorted at construction because find_fn searches them by halves. A route only
 * carries the caller refusal; admission_error reports it once the arguments have decoded.
 */
#include <algorithm>

#include "commands/args.h"
#include "commands/dispatcher.h"

namespace commands {

Dispatcher::Dispatcher(std::span<const CommandEntry> table, CommandMap functions, SuiteFlag suite)
    : table_(table), functions_(std::move(functions)), suite_(std::move(suite)) {
  std::ranges::sort(functions_, {}, &CommandMap::value_type::first);
}

const CommandFn* Dispatcher::find_fn(std::string_view name) const {
  auto it = std::ranges::lower_bound(functions_, name, {}, &CommandMap::value_type::first);
  return it != functions_.end() && it->first == name ? &it->second : nullptr;
}

Route Dispatcher::route(std::string_view name, std::string_view label, bool suite) const {
  Route to;
  to.entry = find_in_table(table_, name);
  if (!to.entry) return to;
  to.fn = find_fn(to.entry->name);
  if (!to.fn) return to;
  to.refusal = caller_refusal(*to.entry, label, suite);
  return to;
}

// Reads `to.entry` unchecked, so pass only a route whose `fn` is set.
std::optional<std::string> admission_error(const Route& to, const Args& args) {
  if (auto error = first_arg_error(to.entry->takes, args)) return error;
  if (to.refusal) return std::string(*to.refusal);
  return std::nullopt;
}

}  // namespace commands
