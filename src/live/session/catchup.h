#pragma once

// Catch-up by snapshot for joiners whose welcome said "snapshot".

#include "live/session/session.h"

namespace live {

// Serves the front of the snapshot queue. The request to a snapshot source and its relay to the
// joiner come with the snapshot exchange; until then joiners stay queued.
void serve_next_snapshot(LiveSession& session, SessionActions& actions);

}  // namespace live
