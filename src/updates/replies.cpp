/*
 * Builds the update commands' answers; a choice is recorded before the status is read, so the
 * reply already reflects it.
 */
#include "updates/replies.h"

namespace updates {

std::string set_auto_reply(Updates& updates, bool on) {
  updates.set_choice(on);
  return updates_status_reply(updates);
}

std::optional<std::expected<std::string, std::string>> check_reply(
    const std::expected<Outcome, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  if (*result == Outcome::installed) return std::nullopt;
  // Nothing is escaped here, so outcome texts must need no JSON escaping.
  return "\"" + std::string(outcome_text(*result)) + "\"";
}

}  // namespace updates
