#pragma once

// The parts of the edit pipeline that admission and catch-up use: the "commit" of a log entry,
// kept refusals sent again, and the pipeline's entry that the frame entry runs after every
// message.

#include <cstdint>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// "commit" with c = author, n, q and {"c", "n", "label", "ops", "touched"}.
Envelope commit_message(const LogEntry& entry);

// One "refuse" per kept refusal whose n is at least `from`, oldest first.
std::vector<Envelope> resend_refusals(const SessionClient& client, std::uint64_t from);

// Checks and commits queued edits. The session has no edit queue yet, so there is nothing to run.
void run_edit_pipeline(LiveSession& session, SessionActions& actions);

}  // namespace live
