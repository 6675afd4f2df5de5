#pragma once

#include <expected>
#include <optional>
#include <string>

#include "updates/check.h"
#include "updates/updates.h"

namespace updates {

// qm_updates_set_auto: records the choice (and writes updates.json), then answers as the status.
std::string set_auto_reply(Updates& updates, bool on);

// What qm_updates_check answers for a check's result: the outcome as a JSON string, or the error
// text; nothing once an update is installed, since the program is restarting.
std::optional<std::expected<std::string, std::string>> check_reply(
    const std::expected<Outcome, std::string>& result);

}  // namespace updates
