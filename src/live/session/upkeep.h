#pragma once

// The work that time passing does: edits flow at their rate, presence goes out in batches,
// members are pinged, silent members and stalled connections go, holds, keys and away clients
// expire.

#include <vector>

#include "live/session/session.h"

namespace live {

// One pass of the upkeep at `now`; the session's `now` is already set and it has not ended.
void upkeep_pass(LiveSession& session, Millis now, SessionActions& actions);

// The members (waiting or in) on a connection that is not the window's own page and that have
// sent nothing for more than 6,000 ms, in ascending id order.
std::vector<ClientId> silent_clients(const LiveSession& session, Millis now);

}  // namespace live
